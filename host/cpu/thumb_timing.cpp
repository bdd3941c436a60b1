// Cycle costs of single instructions and of a block's first instructions, on the Cortex-M3
// with zero wait states (TRM r1p1 18.2).
#include <algorithm>
#include <bit>

#include "cpu/thumb.h"

namespace sim::thumb {

Timing timing(std::uint16_t first, std::uint16_t second) {
  Timing t;
  const auto words = [](unsigned list) { return static_cast<std::uint32_t>(std::popcount(list)); };
  const auto single = [&](bool load, bool literal) {
    t.cycles = 2;
    t.memory_single = true;
    t.literal = literal;
    t.address_registers = address_registers(first, second);
    if (load) t.loaded = written_registers(first, second);
  };
  if (!is_32bit(first)) {
    if ((first & 0xF800) == 0x4800) {
      single(true, true);
    } else if (first >= 0x5000 && first < 0xA000) {
      const bool load =
          (first & 0xF000) == 0x5000 ? ((first >> 9) & 7) >= 3 : (first & 0x0800) != 0;
      single(load, false);
    } else if ((first & 0xF600) == 0xB400) {
      t.cycles = 1 + words(first & 0x1FFu);  // PUSH, POP: 1 + N
    } else if ((first & 0xF000) == 0xC000) {
      t.cycles = 1 + words(first & 0xFFu);  // LDMIA, STMIA
    }
    return t;
  }
  if ((first & 0xFE40) == 0xE800) {
    t.cycles = 1 + words(second);
  } else if ((first & 0xFE40) == 0xE840) {
    // LDRD and STRD move two words (1 + N); exclusives and table branches take a load's 2.
    t.cycles = (first & 0x0120) != 0 ? 3 : 2;
  } else if ((first & 0xFE00) == 0xF800) {
    const bool load = (first & 0x0010) != 0;
    single(load, load && (first & 0xF) == 15);
  } else if ((first & 0xFFF0) == 0xFB90 || (first & 0xFFF0) == 0xFBB0) {
    t.cycles = 2;
    t.divide = true;
  } else if ((first & 0xFF80) == 0xFB00) {
    // MUL 1; MLA and MLS 2.
    const bool mul = (second & 0xF0F0) == 0xF000;
    t.cycles = mul ? 1 : 2;
  } else if ((first & 0xFF80) == 0xFB80) {
    t.cycles = 4;  // the long multiplies: 3 to 5 by early termination, taken at the middle
  }
  return t;
}

std::uint32_t divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed) {
  if (divisor == 0) return 2;
  if (is_signed) {
    const auto magnitude = [](std::uint32_t v) { return (v & 0x8000'0000u) != 0 ? 0u - v : v; };
    dividend = magnitude(dividend);
    divisor = magnitude(divisor);
  }
  const std::uint32_t quotient = dividend / divisor;
  const auto bits = static_cast<std::uint32_t>(std::bit_width(quotient));
  return std::clamp(1 + (bits + 2) / 3, 2u, 12u);
}

void PrefixTiming::add(std::uint16_t first, std::uint16_t second) {
  const Timing t = timing(first, second);
  const bool pipelined = t.memory_single && last_memory && (last_loaded & t.address_registers) == 0;
  cycles += pipelined ? t.cycles - 1 : t.cycles;
  last_memory = t.memory_single;
  last_loaded = t.loaded;
  if (t.literal) ++literal_loads;
}

PrefixTiming prefix_timing(const std::uint16_t* code, std::uint32_t count) {
  PrefixTiming p;
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t first = code[at];
    p.add(first, is_32bit(first) ? code[at + 1] : 0);
    at += is_32bit(first) ? 2 : 1;
  }
  return p;
}

}  // namespace sim::thumb
