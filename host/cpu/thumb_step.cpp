#include "cpu/thumb_step.h"

#include "cpu/thumb.h"

namespace sim::thumb {

namespace {

constexpr std::uint32_t kN = 1u << 31;
constexpr std::uint32_t kZ = 1u << 30;
constexpr std::uint32_t kC = 1u << 29;
constexpr std::uint32_t kV = 1u << 28;
constexpr unsigned kSp = 13;

struct Sum {
  std::uint32_t value;
  bool carry;
  bool overflow;
};

// The ARM ARM's AddWithCarry: subtraction is x + ~y + 1.
Sum add_with_carry(std::uint32_t x, std::uint32_t y, bool carry_in) {
  const std::uint64_t wide = std::uint64_t{x} + y + (carry_in ? 1 : 0);
  const auto value = static_cast<std::uint32_t>(wide);
  return {value, (wide >> 32) != 0, (((x ^ value) & (y ^ value)) >> 31) != 0};
}

class Stepper {
 public:
  Stepper(Core& core, const Memory& memory, Stores* stores)
      : core_(core), memory_(memory), stores_(stores) {}

  bool step(std::uint16_t op, std::uint32_t address);

 private:
  std::uint32_t& reg(unsigned n) { return core_.r[n]; }
  bool carry() const { return (core_.flags & kC) != 0; }
  void set_nz(std::uint32_t value) {
    core_.flags &= ~(kN | kZ);
    if (value & 0x8000'0000u) core_.flags |= kN;
    if (value == 0) core_.flags |= kZ;
  }
  void set_c(bool c) { core_.flags = c ? core_.flags | kC : core_.flags & ~kC; }
  void set_nzcv(const Sum& sum) {
    set_nz(sum.value);
    set_c(sum.carry);
    core_.flags = sum.overflow ? core_.flags | kV : core_.flags & ~kV;
  }
  bool load(std::uint32_t address, unsigned size, bool sign, unsigned rt);
  bool store(std::uint32_t address, unsigned size, unsigned rt);
  bool shift_immediate(std::uint16_t op);
  bool data_processing(std::uint16_t op);
  bool high_registers(std::uint16_t op);

  Core& core_;
  const Memory& memory_;
  Stores* stores_;
};

bool Stepper::load(std::uint32_t address, unsigned size, bool sign, unsigned rt) {
  if (address % size != 0) return false;
  if (stores_ != nullptr) {
    for (std::size_t i = 0; i < stores_->count; ++i) {
      const Stores::Store& s = stores_->list[i];
      if (address < s.address + s.size && s.address < address + size) return false;
    }
  }
  std::uint32_t value = 0;
  if (size == 4) {
    if (!memory_.read(address, &value, 4)) return false;
  } else if (size == 2) {
    std::uint16_t half = 0;
    if (!memory_.read(address, &half, 2)) return false;
    value = sign ? static_cast<std::uint32_t>(static_cast<std::int16_t>(half)) : half;
  } else {
    std::uint8_t byte = 0;
    if (!memory_.read(address, &byte, 1)) return false;
    value = sign ? static_cast<std::uint32_t>(static_cast<std::int8_t>(byte)) : byte;
  }
  reg(rt) = value;
  return true;
}

bool Stepper::store(std::uint32_t address, unsigned size, unsigned rt) {
  // An unaligned store may trap (CCR.UNALIGN_TRP): the engine decides.
  if (stores_ == nullptr || address % size != 0 || stores_->count == stores_->list.size() ||
      !memory_.writable(address, size)) {
    return false;
  }
  stores_->list[stores_->count++] = {address, reg(rt), size};
  return true;
}

// LSLS, LSRS, ASRS by an immediate (LSLS #0 is MOVS, which keeps C).
bool Stepper::shift_immediate(std::uint16_t op) {
  const unsigned kind = (op >> 11) & 3;
  const unsigned imm = (op >> 6) & 31;
  const std::uint32_t m = reg((op >> 3) & 7);
  std::uint32_t result = m;
  if (kind == 0) {
    if (imm != 0) {
      set_c(((m >> (32 - imm)) & 1u) != 0);
      result = m << imm;
    }
  } else {
    const unsigned shift = imm == 0 ? 32 : imm;
    const bool negative = (m & 0x8000'0000u) != 0;
    set_c(((shift == 32 ? (m >> 31) : (m >> (shift - 1))) & 1u) != 0);
    if (kind == 1) {
      result = shift == 32 ? 0 : m >> shift;
    } else if (shift == 32) {
      result = negative ? 0xFFFF'FFFFu : 0;
    } else {
      result = static_cast<std::uint32_t>(static_cast<std::int32_t>(m) >> shift);
    }
  }
  reg(op & 7) = result;
  set_nz(result);
  return true;
}

bool Stepper::data_processing(std::uint16_t op) {
  const unsigned rd = op & 7;
  const std::uint32_t n = reg(rd);
  const std::uint32_t m = reg((op >> 3) & 7);
  switch ((op >> 6) & 15) {
    case 0x0:  // ANDS
      reg(rd) = n & m;
      set_nz(reg(rd));
      return true;
    case 0x1:  // EORS
      reg(rd) = n ^ m;
      set_nz(reg(rd));
      return true;
    case 0x5: {  // ADCS
      const Sum sum = add_with_carry(n, m, carry());
      reg(rd) = sum.value;
      set_nzcv(sum);
      return true;
    }
    case 0x6: {  // SBCS
      const Sum sum = add_with_carry(n, ~m, carry());
      reg(rd) = sum.value;
      set_nzcv(sum);
      return true;
    }
    case 0x8:  // TST
      set_nz(n & m);
      return true;
    case 0x9: {  // RSBS Rd, Rm, #0
      const Sum sum = add_with_carry(~m, 0, true);
      reg(rd) = sum.value;
      set_nzcv(sum);
      return true;
    }
    case 0xA:  // CMP
      set_nzcv(add_with_carry(n, ~m, true));
      return true;
    case 0xB:  // CMN
      set_nzcv(add_with_carry(n, m, false));
      return true;
    case 0xC:  // ORRS
      reg(rd) = n | m;
      set_nz(reg(rd));
      return true;
    case 0xD:  // MULS: C and V are kept
      reg(rd) = n * m;
      set_nz(reg(rd));
      return true;
    case 0xE:  // BICS
      reg(rd) = n & ~m;
      set_nz(reg(rd));
      return true;
    case 0xF:  // MVNS
      reg(rd) = ~m;
      set_nz(reg(rd));
      return true;
    default:  // shifts by a register
      return false;
  }
}

// ADD, CMP and MOV with high registers; none with PC.
bool Stepper::high_registers(std::uint16_t op) {
  const unsigned kind = (op >> 8) & 3;
  const unsigned rd = ((op >> 4) & 8) | (op & 7);
  const unsigned rm = (op >> 3) & 15;
  if (kind == 3 || rd == 15 || rm == 15) return false;
  if (kind == 0) {
    reg(rd) = reg(rd) + reg(rm);
  } else if (kind == 1) {
    set_nzcv(add_with_carry(reg(rd), ~reg(rm), true));
  } else {
    reg(rd) = reg(rm);
  }
  return true;
}

bool Stepper::step(std::uint16_t op, std::uint32_t address) {
  const std::uint32_t pc_base = (address + 4) & ~3u;  // PC as literal loads and ADR see it
  switch (op >> 12) {
    case 0x0:
    case 0x1:
      if ((op >> 11) != 3) return shift_immediate(op);
      {
        const unsigned rd = op & 7;
        const std::uint32_t n = reg((op >> 3) & 7);
        const std::uint32_t m = (op & 0x0400) ? (op >> 6) & 7u : reg((op >> 6) & 7);
        const Sum sum = (op & 0x0200) ? add_with_carry(n, ~m, true) : add_with_carry(n, m, false);
        reg(rd) = sum.value;
        set_nzcv(sum);
        return true;
      }
    case 0x2:
    case 0x3: {
      const unsigned rd = (op >> 8) & 7;
      const std::uint32_t imm = op & 0xFFu;
      switch ((op >> 11) & 3) {
        case 0:  // MOVS: C and V are kept
          reg(rd) = imm;
          set_nz(imm);
          return true;
        case 1:  // CMP
          set_nzcv(add_with_carry(reg(rd), ~imm, true));
          return true;
        case 2: {  // ADDS
          const Sum sum = add_with_carry(reg(rd), imm, false);
          reg(rd) = sum.value;
          set_nzcv(sum);
          return true;
        }
        default: {  // SUBS
          const Sum sum = add_with_carry(reg(rd), ~imm, true);
          reg(rd) = sum.value;
          set_nzcv(sum);
          return true;
        }
      }
    }
    case 0x4:
      if ((op & 0xFC00) == 0x4000) return data_processing(op);
      if ((op & 0xFC00) == 0x4400) return high_registers(op);
      // LDR (literal)
      return load(pc_base + 4 * (op & 0xFFu), 4, false, (op >> 8) & 7);
    case 0x5: {
      const std::uint32_t at = reg((op >> 3) & 7) + reg((op >> 6) & 7);
      const unsigned rt = op & 7;
      switch ((op >> 9) & 7) {
        case 3:
          return load(at, 1, true, rt);  // LDRSB
        case 4:
          return load(at, 4, false, rt);  // LDR
        case 5:
          return load(at, 2, false, rt);  // LDRH
        case 6:
          return load(at, 1, false, rt);  // LDRB
        case 7:
          return load(at, 2, true, rt);  // LDRSH
        case 0:
          return store(at, 4, rt);  // STR
        case 1:
          return store(at, 2, rt);  // STRH
        default:
          return store(at, 1, rt);  // STRB
      }
    }
    case 0x6:
    case 0x7: {
      const unsigned imm = (op >> 6) & 31;
      const std::uint32_t base = reg((op >> 3) & 7);
      if ((op & 0x0800) == 0) {  // STR, STRB
        return (op & 0x1000) ? store(base + imm, 1, op & 7) : store(base + 4 * imm, 4, op & 7);
      }
      return (op & 0x1000) ? load(base + imm, 1, false, op & 7)
                           : load(base + 4 * imm, 4, false, op & 7);
    }
    case 0x8:
      if ((op & 0x0800) == 0) return store(reg((op >> 3) & 7) + 2 * ((op >> 6) & 31u), 2, op & 7);
      return load(reg((op >> 3) & 7) + 2 * ((op >> 6) & 31u), 2, false, op & 7);
    case 0x9:
      if ((op & 0x0800) == 0) return store(reg(kSp) + 4 * (op & 0xFFu), 4, (op >> 8) & 7);
      return load(reg(kSp) + 4 * (op & 0xFFu), 4, false, (op >> 8) & 7);
    case 0xA:  // ADR, ADD Rd, SP, #imm
      reg((op >> 8) & 7) = ((op & 0x0800) ? reg(kSp) : pc_base) + 4 * (op & 0xFFu);
      return true;
    case 0xB:
      if ((op & 0xFF00) == 0xB000) {  // ADD SP / SUB SP, #imm
        const std::uint32_t imm = 4 * (op & 0x7Fu);
        reg(kSp) = (op & 0x0080) ? reg(kSp) - imm : reg(kSp) + imm;
        return true;
      }
      if ((op & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
        const std::uint32_t m = reg((op >> 3) & 7);
        std::uint32_t value = 0;
        switch ((op >> 6) & 3) {
          case 0:
            value = static_cast<std::uint32_t>(std::int32_t{static_cast<std::int16_t>(m & 0xFFFF)});
            break;
          case 1:
            value = static_cast<std::uint32_t>(std::int32_t{static_cast<std::int8_t>(m & 0xFF)});
            break;
          case 2:
            value = m & 0xFFFF;
            break;
          default:
            value = m & 0xFF;
            break;
        }
        reg(op & 7) = value;
        return true;
      }
      return op == 0xBF00;  // NOP; IT, other hints, pushes, pops and the rest are not stepped
    default:
      return false;  // stores and loads of several registers, branches, SVC, 32-bit instructions
  }
}

}  // namespace

bool step_straight(const std::uint16_t* code, std::uint32_t address, std::uint32_t count,
                   Core& core, const Memory& memory, Stores* stores) {
  Core work = core;
  Stores made;
  Stepper stepper(work, memory, stores != nullptr ? &made : nullptr);
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i, ++at) {
    const std::uint16_t op = code[at];
    if (is_32bit(op) || !stepper.step(op, address + 2 * at)) return false;
  }
  core = work;
  if (stores != nullptr) *stores = made;
  return true;
}

}  // namespace sim::thumb
