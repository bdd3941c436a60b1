// Faults as the engine reports them, blamed on the instruction that made them.
#include <sstream>

#include "cpu/cpu.h"
#include "cpu/thumb.h"
#include "cpu/thumb_step.h"

namespace sim {

namespace {

// The system space (the PPB): strongly ordered, never through the write buffer.
constexpr std::uint32_t kSystemSpace = 0xE000'0000;

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

}  // namespace

const char* to_string(FaultKind kind) {
  switch (kind) {
    case FaultKind::kReadUnmapped:
      return "read of unmapped memory";
    case FaultKind::kWriteUnmapped:
      return "write to unmapped memory";
    case FaultKind::kWriteProtected:
      return "write to flash";
    case FaultKind::kFetchUnmapped:
      return "instruction fetch from unmapped memory";
    case FaultKind::kFetchProtected:
      return "instruction fetch from a never-execute region";
    case FaultKind::kUndefinedInstruction:
      return "undefined instruction";
    case FaultKind::kInvalidState:
      return "branch to an address without the Thumb bit";
    case FaultKind::kInvalidReturn:
      return "invalid exception return";
    case FaultKind::kStackingError:
      return "exception frame outside RAM";
    case FaultKind::kVectorFetch:
      return "vector table unreadable";
    case FaultKind::kBreakpoint:
      return "breakpoint instruction";
    case FaultKind::kUnsupported:
      return "unsupported processor exception";
    case FaultKind::kUnprivileged:
      return "unprivileged access to the system control space";
    case FaultKind::kUnaligned:
      return "unaligned access";
    case FaultKind::kDivideByZero:
      return "division by zero";
    case FaultKind::kImpreciseWrite:
      return "imprecise bus fault: a buffered write answered with a bus error, taken";
    case FaultKind::kWriteRefused:
      return "write answered with a bus error";
    case FaultKind::kSvcEscalated:
      return "SVC escalated to HardFault (SVCall's priority is masked)";
  }
  return "fault";
}

std::string CpuFault::describe() const {
  std::string text = std::string(to_string(kind)) + " at pc " + hex(pc);
  if (kind == FaultKind::kReadUnmapped || kind == FaultKind::kWriteUnmapped ||
      kind == FaultKind::kWriteProtected || kind == FaultKind::kFetchUnmapped ||
      kind == FaultKind::kFetchProtected || kind == FaultKind::kStackingError ||
      kind == FaultKind::kUnprivileged || kind == FaultKind::kImpreciseWrite ||
      kind == FaultKind::kWriteRefused) {
    text += ", address " + hex(address);
  }
  if (kind == FaultKind::kInvalidState && address != 0) {
    text += ": the vector " + hex(address) + " has its Thumb bit (bit 0) clear";
  }
  text += ", instruction " + hex(instruction);
  if (lockup) text += " (lockup: no fault handler can run)";
  return text;
}

std::uint32_t Cpu::instruction_at(std::uint32_t pc) const {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  if (!read_memory(pc, &first, 2)) return 0;
  if (!thumb::is_32bit(first)) return first;
  read_memory(pc + 2, &second, 2);
  return std::uint32_t{first} << 16 | second;
}

bool Cpu::hint_before(std::uint32_t pc, bool& wfe) const {
  if (pc <= block_.address || pc > block_.address + block_.size) return false;
  const std::uint16_t* code = memory_.code_at(block_.address);
  for (std::uint32_t at = 0; block_.address + 2 * at < pc;) {
    const std::uint32_t length = thumb::is_32bit(code[at]) ? 2 : 1;
    if (block_.address + 2 * (at + length) == pc) {
      const thumb::Hint h = thumb::hint(code[at], length == 2 ? code[at + 1] : 0);
      wfe = h == thumb::Hint::kWfe;
      return h != thumb::Hint::kNone;
    }
    at += length;
  }
  return false;
}

std::uint32_t Cpu::instructions_before(std::uint32_t address, std::uint32_t pc) const {
  const std::uint16_t* code = memory_.code_at(address);
  std::uint32_t index = 0;
  for (std::uint32_t at = 0; address + 2 * at < pc; ++index) {
    at += thumb::is_32bit(code[at]) ? 2 : 1;
  }
  return index;
}

namespace {

// MOVW and MOVT, which build the addresses of most accesses, besides what the stepper does.
bool step_move_wide(std::uint16_t hw1, std::uint16_t hw2, thumb::Core& core) {
  const bool movw = (hw1 & 0xFBF0) == 0xF240;
  const bool movt = (hw1 & 0xFBF0) == 0xF2C0;
  const unsigned rd = (hw2 >> 8) & 0xF;
  if ((!movw && !movt) || rd >= 13) return false;
  const std::uint32_t imm16 =
      (hw1 & 0xFu) << 12 | ((hw1 >> 10) & 1u) << 11 | ((hw2 >> 12) & 7u) << 8 | (hw2 & 0xFFu);
  core.r[rd] = movw ? imm16 : (core.r[rd] & 0xFFFFu) | imm16 << 16;
  return true;
}

}  // namespace

std::optional<std::uint32_t> Cpu::stepped_fault_index(bool write, std::uint32_t address) const {
  // The first access of the block that, stepped from the block's start, touches the
  // address. Loads are stepped on memory as it is now, after the whole faulting run: a
  // store later in the block to what an earlier load read is not seen.
  if (!block_.start_known) return std::nullopt;
  thumb::Core core;
  for (std::size_t i = 0; i < core.r.size(); ++i) core.r[i] = block_.start_registers[i];
  core.flags = block_.start_registers[15];
  const std::uint16_t* code = memory_.code_at(block_.address);
  std::uint32_t at = 0;
  for (std::uint32_t index = 0; 2 * at < block_.size; ++index) {
    const std::uint32_t pc = block_.address + 2 * at;
    const std::uint16_t first = code[at];
    const bool wide = thumb::is_32bit(first);
    const std::uint16_t second = wide ? code[at + 1] : 0;
    std::array<std::uint32_t, 16> regs{};
    for (std::size_t i = 0; i < core.r.size(); ++i) regs[i] = core.r[i];
    regs[15] = pc;
    const auto access = thumb::memory_access(first, second, regs);
    if (access && access->write == write && address >= access->address &&
        address - access->address < access->size) {
      return index;
    }
    if (!step_move_wide(first, second, core) &&
        !thumb::step_straight(code + at, pc, 1, core, memory_)) {
      return std::nullopt;
    }
    at += wide ? 2 : 1;
  }
  return std::nullopt;
}

std::uint32_t Cpu::data_fault_pc(bool write, std::uint32_t address) {
  const auto index = access_index(write, address);
  if (!index) return block_.address;
  rewind_block(*index);
  return thumb::instruction_address(memory_.code_at(block_.address), block_.address, *index);
}

std::optional<std::uint32_t> Cpu::access_index(bool write, std::uint32_t address) const {
  if (const auto index = stepped_fault_index(write, address)) return index;
  // The engine reports a data fault with PC at the start of the block and the registers as
  // they were just before the faulting instruction. Candidates are the block's accesses of
  // the right direction that, with those registers, touch the faulting address. An earlier
  // candidate is only a look-alike when an instruction before the next candidate changed its
  // address registers (a pointer chase: ldr r0,[r0]; ldr r0,[r0]). Predecessors of the
  // faulting instruction ran; it and its successors did not.
  std::array<std::uint32_t, 16> regs{};
  for (unsigned i = 0; i < 15; ++i) regs[i] = reg(static_cast<Reg>(i));
  const std::uint16_t* code = memory_.code_at(block_.address);
  struct Candidate {
    std::uint32_t pc;
    std::uint32_t index;
    std::uint16_t address_registers;
    std::uint16_t written_until_next = 0;
  };
  std::vector<Candidate> candidates;
  std::uint32_t at = 0;
  for (std::uint32_t index = 0; 2 * at < block_.size; ++index) {
    const std::uint32_t pc = block_.address + 2 * at;
    const std::uint16_t first = code[at];
    const std::uint16_t second = thumb::is_32bit(first) ? code[at + 1] : 0;
    regs[15] = pc;
    const auto access = thumb::memory_access(first, second, regs);
    if (access && access->write == write && address >= access->address &&
        address - access->address < access->size) {
      candidates.push_back({pc, index, access->address_registers});
    }
    if (!candidates.empty()) {
      candidates.back().written_until_next |= thumb::written_registers(first, second);
    }
    at += thumb::is_32bit(first) ? 2 : 1;
  }
  if (candidates.empty()) return std::nullopt;
  const Candidate* chosen = &candidates.back();
  for (const Candidate& c : candidates) {
    if ((c.written_until_next & c.address_registers) == 0) {
      chosen = &c;
      break;
    }
  }
  return chosen->index;
}

bool Cpu::stop_at_access(bool write, std::uint32_t address, std::optional<FaultKind> fault) {
  // Inside a memory callback the engine holds the registers as they were before the
  // accessing instruction; stopping it there abandons the rest of the block.
  const auto index = access_index(write, address);
  if (!index) return false;
  const std::uint16_t* code = memory_.code_at(block_.address);
  const std::uint32_t pc = thumb::instruction_address(code, block_.address, *index);
  const std::uint16_t first = code[(pc - block_.address) / 2];
  const bool wide = thumb::is_32bit(first);
  const std::uint16_t second = wide ? code[(pc - block_.address) / 2 + 1] : 0;
  if (fault) {
    resume_pc_ = pc;
    rewind_block(*index);
    access_fault_ = fault;
    fault_address_ = address;
  } else {
    // A store that writes back its base, or ends the block anyway, stops at the block's end.
    const std::uint32_t after = pc + (wide ? 4 : 2);
    if (thumb::written_registers(first, second) != 0) return false;
    if (after >= block_.address + block_.size) {
      store_ends_cut_ = cutting_;
      return false;
    }
    resume_pc_ = after;
    rewind_block(*index + 1);
  }
  halt_ = Halt::kAccess;
  uc_emu_stop(uc_);
  return true;
}

void Cpu::handle_engine_error(uc_err err) {
  std::uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  switch (err) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_READ_PROT:
      if (flash_access_waits(invalid_address_, false)) return;
      raise_fault(FaultKind::kReadUnmapped, data_fault_pc(false, invalid_address_),
                  invalid_address_);
      return;
    case UC_ERR_WRITE_UNMAPPED:
      // Outside the system space a store goes through the write buffer: the core has gone
      // on past it when the bus error comes back, and the fault is taken there.
      if (system_.write_buffer() && invalid_address_ < kSystemSpace) {
        if (const auto index = access_index(true, invalid_address_)) {
          rewind_block(*index + 1);
          raise_fault(FaultKind::kImpreciseWrite,
                      thumb::instruction_address(memory_.code_at(block_.address), block_.address,
                                                 *index + 1),
                      invalid_address_);
          return;
        }
      }
      raise_fault(FaultKind::kWriteUnmapped, data_fault_pc(true, invalid_address_),
                  invalid_address_);
      return;
    case UC_ERR_WRITE_PROT:
      if (flash_access_waits(invalid_address_, true)) return;
      raise_fault(FaultKind::kWriteProtected, data_fault_pc(true, invalid_address_),
                  invalid_address_);
      return;
    case UC_ERR_FETCH_UNMAPPED:
      raise_fault(FaultKind::kFetchUnmapped, invalid_address_, invalid_address_);
      return;
    case UC_ERR_FETCH_PROT:
      raise_fault(FaultKind::kFetchProtected, invalid_address_, invalid_address_);
      return;
    case UC_ERR_INSN_INVALID:
    case UC_ERR_EXCEPTION:
      // The engine ends its block after YIELD and WFE and reports them so, with PC past them.
      if (bool wfe = false; hint_before(pc, wfe)) {
        resume_pc_ = pc & ~1u;
        if (wfe && system_.take_pend_event()) event_ = true;  // SCR.SEVONPEND
        if (wfe && !event_) sleep(Sleep::kWfe);
        if (wfe) event_ = false;
        return;
      }
      // The block was counted whole; the undefined instruction and what follows did not run.
      if (pc >= block_.address && pc < block_.address + block_.size) {
        rewind_block(instructions_before(block_.address, pc));
      }
      raise_fault(FaultKind::kUndefinedInstruction, pc, 0);
      return;
    default:
      raise_fault(FaultKind::kUnsupported, pc, 0);
      return;
  }
}

}  // namespace sim
