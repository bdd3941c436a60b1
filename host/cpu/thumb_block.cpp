// What a block as a whole may do, decoded once as the engine first translates it: the
// instructions and cycles it runs straight, whether it changes anything but registers or the
// masks, how far it lowers SP, and which of its loads and stores may reach a device.
#include <algorithm>
#include <bit>

#include "cpu/thumb.h"

namespace sim::thumb {

namespace {

struct Effect {
  bool register_only = true;
  bool masks = false;
  std::int32_t sp_delta = 0;
  bool sp_written_otherwise = false;
  bool event = false;
};

Effect effect_16(std::uint16_t op) {
  Effect e;
  const bool store = (op & 0xF800) == 0x6000 ||  // STR imm
                     (op & 0xF800) == 0x7000 ||  // STRB imm
                     (op & 0xF800) == 0x8000 ||  // STRH imm
                     (op & 0xF800) == 0x9000 ||  // STR SP-relative
                     (op & 0xFE00) == 0x5000 || (op & 0xFE00) == 0x5200 ||
                     (op & 0xFE00) == 0x5400 ||  // STR/STRH/STRB register
                     (op & 0xF800) == 0xC000;    // STMIA
  const bool push = (op & 0xFE00) == 0xB400;
  const bool special = (op & 0xFFE8) == 0xB660 ||                     // CPSIE/CPSID
                       (op & 0xFF00) == 0xBE00 ||                     // BKPT
                       (op & 0xFF00) == 0xDF00 ||                     // SVC
                       (op & 0xFF00) == 0xDE00 ||                     // UDF
                       op == 0xBF20 || op == 0xBF30 || op == 0xBF40;  // WFE, WFI, SEV
  if (store || push || special) e.register_only = false;
  e.masks = (op & 0xFFE8) == 0xB660;
  e.event = op == 0xBF40;
  if (push) e.sp_delta = -4 * (std::popcount(static_cast<unsigned>(op & 0x1FF)));
  if ((op & 0xFF80) == 0xB080) e.sp_delta = -4 * static_cast<std::int32_t>(op & 0x7F);
  if ((op & 0xFF80) == 0xB000) e.sp_delta = 4 * static_cast<std::int32_t>(op & 0x7F);
  if ((op & 0xFE00) == 0xBC00) {
    e.sp_delta = 4 * std::popcount(static_cast<unsigned>(op & 0x1FF));
  }
  // MOV SP, Rm and ADD SP, Rm (high-register forms with Rd = 13).
  if ((op & 0xFC00) == 0x4400 && (op & 0x0300) != 0x0300 && (op & 0x0300) != 0x0100 &&
      (((op >> 4) & 8) | (op & 7)) == 13) {
    e.sp_written_otherwise = true;
  }
  return e;
}

Effect effect_32(std::uint16_t hw1, std::uint16_t hw2) {
  Effect e;
  if ((hw1 & 0xFE00) == 0xE800) {
    // Load/store multiple, dual, exclusive: bit 4 is L. LDREX also sets the monitor.
    if ((hw1 & 0x0010) == 0) e.register_only = false;
    if ((hw1 & 0xFFF0) == 0xE850) e.register_only = false;
    if ((hw1 & 0xFFF0) == 0xE8D0 && ((hw2 >> 4) & 0xE) == 0x4) e.register_only = false;
    const unsigned rn = hw1 & 0xF;
    const bool multiple = (hw1 & 0x0040) == 0;
    const bool writeback = (hw1 & 0x0020) != 0;
    if (multiple && writeback && rn == 13) {
      const std::int32_t words = std::popcount(static_cast<unsigned>(hw2));
      e.sp_delta = (hw1 & 0x0180) == 0x0100 ? -4 * words : 4 * words;
    } else if (writeback && rn == 13) {
      e.sp_written_otherwise = true;
    }
    return e;
  }
  if ((hw1 & 0xFF10) == 0xF800) {
    e.register_only = false;  // store single item
    if ((hw1 & 0xF) == 13 && (hw2 & 0x0F00) == 0x0D00) {
      // STR Rt, [SP, #-imm8]! (a one-register push)
      const std::int32_t imm8 = hw2 & 0xFF;
      e.sp_delta = (hw2 & 0x0200) ? imm8 : -imm8;
    }
    return e;
  }
  if ((hw1 & 0xEC00) == 0xEC00) {
    e.register_only = false;  // coprocessor space: undefined on this core
    return e;
  }
  if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) && (hw2 & 0x5000) == 0) {
    const unsigned op = (hw1 >> 4) & 0x7F;
    if ((op & 0x38) == 0x38 && (op & 0x7E) != 0x3E) {  // all but MRS: MSR, CPS, hints
      e.register_only = false;
      e.masks = true;
    }
    e.event = hw1 == 0xF3AF && hw2 == 0x8004;  // SEV.W
    return e;
  }
  // Loads into SP and data processing with Rd = SP.
  if ((hw1 & 0xFE00) == 0xF800 && (hw2 >> 12) == 13) e.sp_written_otherwise = true;
  if ((hw1 & 0xFA00) == 0xF000 && (hw2 & 0x8000) == 0 && ((hw2 >> 8) & 0xF) == 13) {
    const std::uint16_t base = hw1 & 0xFBEF;
    if (base == 0xF1AD) {
      // SUB.W SP, SP, #const: only the plain 8-bit immediate forms are followed exactly.
      const unsigned imm = ((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 | (hw2 & 0xFF);
      if (imm <= 0xFF) {
        e.sp_delta = -static_cast<std::int32_t>(imm);
        return e;
      }
    }
    if ((hw1 & 0xFBF0) == 0xF2A0 && (hw1 & 0xF) == 13) {  // SUBW SP, SP, #imm12
      e.sp_delta = -static_cast<std::int32_t>(((hw1 >> 10) & 1) << 11 | ((hw2 >> 12) & 7) << 8 |
                                              (hw2 & 0xFF));
      return e;
    }
    e.sp_written_otherwise = true;
  }
  if ((hw1 & 0xFE00) == 0xEA00 && ((hw2 >> 8) & 0xF) == 13) e.sp_written_otherwise = true;
  return e;
}

// Where the devices begin: the peripherals (with their bit-band alias) and the system space;
// below are flash and SRAM.
constexpr std::uint32_t kDeviceSpace = 0x4000'0000;

// The immediate of a 32-bit data-processing instruction (ThumbExpandImm, ARMv7-M A5.3.2).
std::uint32_t expand_immediate(std::uint16_t hw1, std::uint16_t hw2) {
  const std::uint32_t imm12 = ((hw1 >> 10) & 1u) << 11 | ((hw2 >> 12) & 7u) << 8 | (hw2 & 0xFFu);
  const std::uint32_t byte = imm12 & 0xFFu;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3u) {
      case 0:
        return byte;
      case 1:
        return byte << 16 | byte;
      case 2:
        return byte << 24 | byte << 8;
      default:
        return byte * 0x0101'0101u;
    }
  }
  const std::uint32_t unrotated = 0x80u | (imm12 & 0x7Fu);
  const unsigned rotation = (imm12 >> 7) & 31u;
  return unrotated >> rotation | unrotated << ((32 - rotation) & 31u);
}

// Registers that hold a value the block built from immediates so far.
struct Constants {
  std::uint16_t known = 0;
  std::array<std::uint32_t, 16> value{};

  void follow(std::uint16_t first, std::uint16_t second, std::uint16_t written) {
    const bool movt = (first & 0xFBF0) == 0xF2C0;
    const unsigned movt_rd = (second >> 8) & 0xFu;
    const bool movt_known = movt && ((known >> movt_rd) & 1u) != 0;
    known = static_cast<std::uint16_t>(known & ~written);
    if (!is_32bit(first)) {
      if ((first & 0xF800) == 0x2000) set((first >> 8) & 7u, first & 0xFFu);  // MOVS imm8
      return;
    }
    const unsigned rd = (second >> 8) & 0xFu;
    const std::uint32_t imm16 = (first & 0xFu) << 12 | ((first >> 10) & 1u) << 11 |
                                ((second >> 12) & 7u) << 8 | (second & 0xFFu);
    if ((first & 0xFBEF) == 0xF04F && (second & 0x8000) == 0) {
      set(rd, expand_immediate(first, second));  // MOV.W
    } else if ((first & 0xFBF0) == 0xF240 && (second & 0x8000) == 0) {
      set(rd, imm16);  // MOVW
    } else if (movt_known && (second & 0x8000) == 0) {
      set(movt_rd, (value[movt_rd] & 0xFFFFu) | imm16 << 16);
    }
  }
  void set(unsigned r, std::uint32_t v) {
    if (r >= 13) return;
    known = static_cast<std::uint16_t>(known | 1u << r);
    value[r] = v;
  }
};

}  // namespace

BlockFacts analyse_block(const std::uint16_t* code, std::uint32_t size) {
  BlockFacts facts;
  std::int32_t offset = 0;
  // Two accesses can only be mistaken for each other when they compute overlapping
  // addresses from the same registers: tried on two unrelated sets of register values.
  struct Earlier {
    Access a;
    Access b;
    std::uint16_t rewritten = 0;  // its address registers written since (itself included)
  };
  std::array<Earlier, 8> earlier{};
  Constants constants;
  std::uint16_t device_base = 0;           // the address registers of the last device access
  std::uint16_t written_since_device = 0;  // registers written since it
  std::size_t accesses = 0;
  std::array<std::uint32_t, 16> values_a{};
  std::array<std::uint32_t, 16> values_b{};
  for (std::uint32_t i = 0; i < 16; ++i) {
    values_a[i] = 0x1000'0000u + i * 0x0001'0000u;
    values_b[i] = 0x3000'0000u + i * 0x0013'1000u;
  }
  const auto overlap = [](const Access& x, const Access& y) {
    return x.address < y.address + y.size && y.address < x.address + x.size;
  };
  for (std::uint32_t at = 0; at < size / 2;) {
    const std::uint16_t first = code[at];
    const bool wide = is_32bit(first) && at + 1 < size / 2;
    const std::uint16_t second = wide ? code[at + 1] : 0;
    bool device_here = false;
    bool device_write = false;
    bool device_multiple = false;
    bool device_same_base = false;
    bool device_known = false;
    std::uint32_t device_address = 0;
    std::uint8_t device_size = 0;
    const auto access_a = memory_access(first, second, values_a);
    const auto access_b = memory_access(first, second, values_b);
    if (access_a && access_b) {
      for (std::size_t k = 0; k < std::min(accesses, earlier.size()); ++k) {
        const Earlier& e = earlier[k];
        if (e.rewritten != 0 && e.a.write == access_a->write && overlap(e.a, *access_a) &&
            overlap(e.b, *access_b)) {
          facts.fault_ambiguous = true;
        }
      }
      if (accesses < earlier.size()) earlier[accesses] = {*access_a, *access_b, 0};
      ++accesses;
      device_here = (access_a->address_registers & (1u << 13 | 1u << 15)) == 0;
      if (device_here && (access_a->address_registers & ~constants.known) == 0) {
        // Built from immediates: an access to SRAM or flash is none of a device's.
        const auto known = memory_access(first, second, constants.value);
        device_here = known && known->address >= kDeviceSpace;
        if (device_here) {
          device_known = true;
          device_address = known->address;
          device_size = static_cast<std::uint8_t>(std::min<std::uint32_t>(known->size, 255));
        }
      }
      device_write = access_a->write;
      device_multiple = access_a->size > 4;
      device_same_base = device_here && facts.device_accesses > 0 &&
                         access_a->address_registers == device_base &&
                         (written_since_device & device_base) == 0;
      if (device_here) {
        device_base = access_a->address_registers;
        written_since_device = 0;
      }
    }
    const std::uint16_t written = written_registers(first, second);
    written_since_device = static_cast<std::uint16_t>(written_since_device | written);
    constants.follow(first, second, written);
    for (std::size_t k = 0; k < std::min(accesses, earlier.size()); ++k) {
      earlier[k].rewritten = static_cast<std::uint16_t>(earlier[k].rewritten |
                                                        (written & earlier[k].a.address_registers));
    }
    if (accesses > earlier.size()) facts.fault_ambiguous = true;  // too many to follow
    const Timing t = timing(first, second);
    const bool pipelined =
        t.memory_single && facts.last_memory && (facts.last_loaded & t.address_registers) == 0;
    const std::uint32_t cycles = pipelined ? t.cycles - 1 : t.cycles;
    if (facts.instructions == 0) {
      facts.first_memory = t.memory_single;
      facts.first_address_registers = t.address_registers;
      facts.first_wide = wide;
    }
    facts.cycles += cycles;
    facts.last_cycles = cycles;
    facts.last_offset = 2 * at;
    facts.last_literal = t.literal;
    facts.last_memory = t.memory_single;
    facts.last_loaded = t.loaded;
    if (t.literal) ++facts.literal_loads;
    if (device_here && facts.device_accesses < 255) {
      if (facts.device_accesses < facts.device_access.size()) {
        facts.device_access[facts.device_accesses] = {
            static_cast<std::uint16_t>(facts.instructions),
            static_cast<std::uint16_t>(at),
            static_cast<std::uint16_t>(at + (wide ? 2 : 1)),
            static_cast<std::uint8_t>(std::min<std::uint32_t>(facts.literal_loads, 255)),
            device_write,
            device_multiple,
            device_same_base,
            device_known,
            device_size,
            facts.cycles,
            device_address};
      }
      ++facts.device_accesses;
    }
    const Check check = check_before(first, second);
    facts.checks = facts.checks || check == Check::kWordAligned ||
                   check == Check::kHalfwordAligned || check == Check::kExclusive ||
                   check == Check::kDivisor;
    facts.unaligned_checks = facts.unaligned_checks || check == Check::kNaturallyAligned;
    Effect e;
    if (wide) {
      e = effect_32(first, second);
      at += 2;
    } else {
      e = effect_16(first);
      at += 1;
    }
    ++facts.instructions;
    facts.register_only = facts.register_only && e.register_only;
    facts.masks_may_change = facts.masks_may_change || e.masks;
    facts.signals_event = facts.signals_event || e.event;
    facts.sp_written_otherwise = facts.sp_written_otherwise || e.sp_written_otherwise;
    offset += e.sp_delta;
    if (offset < facts.lowest_sp_offset) facts.lowest_sp_offset = offset;
  }
  return facts;
}

std::uint32_t instruction_address(const std::uint16_t* code, std::uint32_t address,
                                  std::uint32_t index) {
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < index; ++i) at += is_32bit(code[at]) ? 2 : 1;
  return address + 2 * at;
}

}  // namespace sim::thumb
