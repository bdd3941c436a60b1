// The loads and stores: the memory they touch, the registers their address comes from and
// the ones they write, and what must be checked before they run.
#include <bit>

#include "cpu/thumb.h"

namespace sim::thumb {

Check check_before(std::uint16_t first, std::uint16_t second) {
  if (!is_32bit(first)) {
    if ((first & 0xF000) == 0xC000) return Check::kWordAligned;  // LDMIA, STMIA
    switch (first & 0xF800) {
      case 0x6000:
      case 0x6800:
      case 0x8000:
      case 0x8800:
        return Check::kNaturallyAligned;
      default:
        break;
    }
    if ((first & 0xF000) == 0x5000) {
      const unsigned kind = (first >> 9) & 7;  // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
      return (kind == 2 || kind == 3 || kind == 6) ? Check::kNone : Check::kNaturallyAligned;
    }
    return Check::kNone;
  }
  const unsigned rn = first & 0xF;
  if ((first & 0xFE40) == 0xE800) return rn == 13 ? Check::kNone : Check::kWordAligned;
  if ((first & 0xFE40) == 0xE840) {
    const bool table_branch = (first & 0xFFF0) == 0xE8D0 && ((second >> 4) & 0xE) == 0;
    if (table_branch || rn == 13 || rn == 15) return Check::kNone;
    // LDREXB/H and STREXB/H need their own size's alignment (A3.2.1).
    if ((first & 0xFFE0) == 0xE8C0 && ((second >> 4) & 0xE) == 0x4) {
      return (second & 0x10) != 0 ? Check::kHalfwordAligned : Check::kExclusive;
    }
    return Check::kWordAligned;
  }
  if (((first & 0xFFF0) == 0xFBB0 || (first & 0xFFF0) == 0xFB90) && (second & 0x00F0) == 0x00F0) {
    return Check::kDivisor;
  }
  if ((first & 0xFE00) == 0xF800) {
    const unsigned size = (first >> 5) & 3;  // 0 byte, 1 halfword, 2 word
    const bool preload = (first & 0x0010) != 0 && ((second >> 12) & 0xF) == 15;
    if (size == 0 || size == 3 || rn == 13 || rn == 15 || preload) return Check::kNone;
    return Check::kNaturallyAligned;
  }
  return Check::kNone;
}

Exclusive exclusive(std::uint16_t first, std::uint16_t second) {
  if ((first & 0xFFF0) == 0xE850) return {Exclusive::Kind::kLoad, 0};
  if ((first & 0xFFF0) == 0xE840) return {Exclusive::Kind::kStore, (second >> 8) & 0xFu};
  const bool narrow = ((second >> 4) & 0xEu) == 0x4;  // byte or halfword
  if ((first & 0xFFF0) == 0xE8D0 && narrow) return {Exclusive::Kind::kLoad, 0};
  if ((first & 0xFFF0) == 0xE8C0 && narrow) return {Exclusive::Kind::kStore, second & 0xFu};
  return {};
}

Hint hint(std::uint16_t first, std::uint16_t second) {
  if (first == 0xBF10 || (first == 0xF3AF && second == 0x8001)) return Hint::kYield;
  if (first == 0xBF20 || (first == 0xF3AF && second == 0x8002)) return Hint::kWfe;
  return Hint::kNone;
}

namespace {

std::optional<Access> raw_access(std::uint16_t op, std::uint16_t hw2,
                                 const std::array<std::uint32_t, 16>& r) {
  const auto low = [&](unsigned shift) { return r[(op >> shift) & 7]; };
  if (!is_32bit(op)) {
    const std::uint32_t imm5 = (op >> 6) & 31;
    switch (op & 0xF800) {
      case 0x6000:
        return Access{low(3) + imm5 * 4, 4, true};
      case 0x6800:
        return Access{low(3) + imm5 * 4, 4, false};
      case 0x7000:
        return Access{low(3) + imm5, 1, true};
      case 0x7800:
        return Access{low(3) + imm5, 1, false};
      case 0x8000:
        return Access{low(3) + imm5 * 2, 2, true};
      case 0x8800:
        return Access{low(3) + imm5 * 2, 2, false};
      case 0x9000:
        return Access{r[13] + (op & 0xFFu) * 4, 4, true};
      case 0x9800:
        return Access{r[13] + (op & 0xFFu) * 4, 4, false};
      case 0x4800:
        return Access{((r[15] + 4) & ~3u) + (op & 0xFFu) * 4, 4, false};
      case 0xC000:
      case 0xC800: {
        const auto words = static_cast<std::uint32_t>(std::popcount(op & 0xFFu));
        return Access{r[(op >> 8) & 7], 4 * words, (op & 0x0800) == 0};
      }
      default:
        break;
    }
    if ((op & 0xF000) == 0x5000) {
      static constexpr std::uint32_t kSizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned kind = (op >> 9) & 7;
      return Access{low(3) + low(6), kSizes[kind], kind < 3};
    }
    if ((op & 0xFE00) == 0xB400 || (op & 0xFE00) == 0xBC00) {
      const auto words = static_cast<std::uint32_t>(std::popcount(op & 0x1FFu));
      const bool push = (op & 0x0800) == 0;
      return Access{push ? r[13] - 4 * words : r[13], 4 * words, push};
    }
    return std::nullopt;
  }
  const std::uint32_t rn = r[op & 0xF];
  if ((op & 0xFE40) == 0xE800) {  // LDM/STM
    const auto words = static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(hw2)));
    const bool decrement = (op & 0x0180) == 0x0100;
    return Access{decrement ? rn - 4 * words : rn, 4 * words, (op & 0x0010) == 0};
  }
  if ((op & 0xFE40) == 0xE840) {  // dual and exclusive
    const bool write = (op & 0x0010) == 0;
    if ((op & 0xFFE0) == 0xE840) return Access{rn + (hw2 & 0xFFu) * 4, 4, write};
    if ((op & 0xFFF0) == 0xE8C0 || (op & 0xFFF0) == 0xE8D0) {
      if ((op & 0xFFF0) == 0xE8D0 && ((hw2 >> 4) & 0xE) == 0) {
        return Access{rn + r[hw2 & 0xF] * (((hw2 >> 4) & 1) ? 2 : 1), ((hw2 >> 4) & 1) ? 2u : 1u,
                      false};  // TBB/TBH
      }
      return Access{rn, ((hw2 >> 4) & 1) ? 2u : 1u, write};
    }
    const std::uint32_t imm = (hw2 & 0xFFu) * 4;
    const bool pre = (op & 0x0100) != 0;
    const bool up = (op & 0x0080) != 0;
    const std::uint32_t base = (op & 0xF) == 15 ? ((r[15] + 4) & ~3u) : rn;
    return Access{pre ? (up ? base + imm : base - imm) : base, 8, write};
  }
  if ((op & 0xFE00) == 0xF800) {  // single loads and stores
    const std::uint32_t size = 1u << ((op >> 5) & 3);
    const bool write = (op & 0x0010) == 0;
    if ((op & 0xF) == 15) {
      const std::uint32_t base = (r[15] + 4) & ~3u;
      const std::uint32_t imm = hw2 & 0xFFF;
      return Access{(op & 0x0080) ? base + imm : base - imm, size, false};
    }
    if (op & 0x0080) return Access{rn + (hw2 & 0xFFFu), size, write};
    if ((hw2 & 0x0FC0) == 0) return Access{rn + (r[hw2 & 0xF] << ((hw2 >> 4) & 3)), size, write};
    if (hw2 & 0x0800) {
      const std::uint32_t imm = hw2 & 0xFF;
      const bool pre = (hw2 & 0x0400) != 0;
      const bool up = (hw2 & 0x0200) != 0;
      return Access{pre ? (up ? rn + imm : rn - imm) : rn, size, write};
    }
  }
  return std::nullopt;
}

std::uint16_t bit(unsigned reg) {
  return static_cast<std::uint16_t>(1u << (reg & 15));
}

}  // namespace

std::uint16_t address_registers(std::uint16_t op, std::uint16_t hw2) {
  if (!is_32bit(op)) {
    switch (op & 0xF000) {
      case 0x6000:
      case 0x7000:
      case 0x8000:
        return bit((op >> 3) & 7);
      case 0x9000:
        return bit(13);
      case 0x4000:
        return bit(15);
      case 0x5000:
        return static_cast<std::uint16_t>(bit((op >> 3) & 7) | bit((op >> 6) & 7));
      case 0xC000:
        return bit((op >> 8) & 7);
      case 0xB000:
        return bit(13);
      default:
        return 0;
    }
  }
  std::uint16_t mask = bit(op & 0xF);
  if ((op & 0xFE00) == 0xF800 && (op & 0x0080) == 0 && (hw2 & 0x0FC0) == 0) mask |= bit(hw2 & 0xF);
  if ((op & 0xFFF0) == 0xE8D0) mask |= bit(hw2 & 0xF);
  return mask;
}

std::optional<Access> memory_access(std::uint16_t first, std::uint16_t second,
                                    const std::array<std::uint32_t, 16>& regs) {
  auto access = raw_access(first, second, regs);
  if (access) access->address_registers = address_registers(first, second);
  return access;
}

std::uint16_t written_registers(std::uint16_t op, std::uint16_t hw2) {
  if (!is_32bit(op)) {
    if (op < 0x4000) {
      // Shifts, add/sub, and the 8-bit immediate forms (CMP writes nothing).
      if ((op & 0xF800) == 0x2800) return 0;
      return (op & 0xE000) == 0x2000 ? bit((op >> 8) & 7) : bit(op & 7);
    }
    if ((op & 0xFC00) == 0x4000) {
      const unsigned alu = (op >> 6) & 0xF;
      return (alu == 8 || alu == 10 || alu == 11) ? 0 : bit(op & 7);  // TST, CMP, CMN
    }
    if ((op & 0xFC00) == 0x4400) {
      if ((op & 0x0300) == 0x0100 || (op & 0x0300) == 0x0300) return 0;  // CMP, BX/BLX
      return bit(((op >> 4) & 8) | (op & 7));
    }
    if ((op & 0xF800) == 0x4800) return bit((op >> 8) & 7);
    if ((op & 0xF000) == 0x5000) return ((op >> 9) & 7) >= 3 ? bit(op & 7) : 0;
    if ((op & 0xF800) == 0x6800 || (op & 0xF800) == 0x7800 || (op & 0xF800) == 0x8800) {
      return bit(op & 7);
    }
    if ((op & 0xF800) == 0x9800 || (op & 0xF000) == 0xA000) return bit((op >> 8) & 7);
    if ((op & 0xFF00) == 0xB000 || (op & 0xFE00) == 0xB400) return bit(13);
    if ((op & 0xFE00) == 0xBC00) return static_cast<std::uint16_t>((op & 0xFF) | bit(13));
    if ((op & 0xFF00) == 0xB200 || (op & 0xFF00) == 0xBA00) return bit(op & 7);
    if ((op & 0xF800) == 0xC800)
      return static_cast<std::uint16_t>((op & 0xFF) | bit((op >> 8) & 7));
    if ((op & 0xF800) == 0xC000) return bit((op >> 8) & 7);
    return 0;
  }
  if ((op & 0xFE00) == 0xE800) {
    std::uint16_t mask = (op & 0x0020) ? bit(op & 0xF) : 0;
    if ((op & 0x0040) == 0) return (op & 0x0010) ? static_cast<std::uint16_t>(mask | hw2) : mask;
    if (op & 0x0010) mask |= static_cast<std::uint16_t>(bit(hw2 >> 12) | bit((hw2 >> 8) & 0xF));
    return mask;
  }
  if ((op & 0xFE00) == 0xF800) {
    std::uint16_t mask = (op & 0x0010) ? bit(hw2 >> 12) : 0;
    if ((op & 0x0080) == 0 && (hw2 & 0x0900) == 0x0900) mask |= bit(op & 0xF);  // writeback
    return mask;
  }
  if ((op & 0xF800) == 0xF000 && (hw2 & 0x8000)) return (hw2 & 0x4000) ? bit(14) : 0;
  // Data processing, multiplies: Rd in bits 11:8 (long multiplies also 15:12).
  std::uint16_t mask = bit((hw2 >> 8) & 0xF);
  if ((op & 0xFF80) == 0xFB80) mask |= bit(hw2 >> 12);
  return mask;
}

}  // namespace sim::thumb
