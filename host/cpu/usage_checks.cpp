// Usage faults the engine does not raise (unaligned multi-word accesses, CCR.UNALIGN_TRP,
// CCR.DIV_0_TRP): a code hook on each instruction that can take one checks it before it runs.
#include <algorithm>
#include <stdexcept>

#include "cpu/cpu.h"
#include "cpu/registers.h"
#include "cpu/thumb.h"

namespace sim {

bool Cpu::hook_checks(std::uint32_t address, BlockCache::Entry& entry) {
  // Code in RAM is decoded afresh at every run of its block (the block cache keeps none of
  // it), so code copied over it later gets its own hooks here; a hook left at an address
  // that now holds another instruction checks what is there now.
  entry.checks_hooked = true;
  const std::uint16_t* code = memory_.code_at(address);
  bool added = false;
  for (std::uint32_t at = 0; 2 * at < entry.size;) {
    const bool wide = thumb::is_32bit(code[at]);
    const thumb::Check kind = thumb::check_before(code[at], wide ? code[at + 1] : 0);
    const std::uint32_t pc = address + 2 * at;
    const bool wanted = kind == thumb::Check::kWordAligned ||
                        kind == thumb::Check::kHalfwordAligned ||
                        kind == thumb::Check::kExclusive || kind == thumb::Check::kDivisor ||
                        (kind == thumb::Check::kNaturallyAligned && unaligned_trap_);
    const auto where = std::lower_bound(checked_.begin(), checked_.end(), pc);
    if (wanted && (where == checked_.end() || *where != pc)) {
      uc_hook hook;
      if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_check), this, pc, pc) !=
          UC_ERR_OK) {
        throw std::runtime_error("unicorn: check hook");
      }
      checked_.insert(where, pc);
      added = true;
    }
    at += wide ? 2 : 1;
  }
  if (!added) return true;
  // The block's translation has no call to the new hooks: translate it again.
  uc_ctl_remove_cache(uc_, std::uint64_t{address}, std::uint64_t{address} + entry.size);
  resume_pc_ = address;
  stop_engine(Halt::kBoundary);
  return false;
}

bool Cpu::exclusive_fails(std::uint32_t address, std::uint16_t first, std::uint16_t second) {
  // The engine keeps its own local monitor, which exception entry and return leave open;
  // this one follows them (A3.4.4, B1.5.6, B1.5.8). A store-exclusive it finds closed fails
  // without touching memory: 1 to its status register, and the core goes on after it.
  const thumb::Exclusive e = thumb::exclusive(first, second);
  if (e.kind == thumb::Exclusive::Kind::kLoad) monitor_open_ = true;
  if (e.kind != thumb::Exclusive::Kind::kStore) return false;
  if (monitor_open_) {
    monitor_open_ = false;  // the store clears it, done or not; the engine decides which
    return false;
  }
  if (address >= block_.address && address < block_.address + block_.size) {
    rewind_block(instructions_before(block_.address, address) + 1);
  }
  set_reg(static_cast<Reg>(e.status), 1);
  resume_pc_ = address + 4;
  halt_ = Halt::kAccess;
  uc_emu_stop(uc_);
  return true;
}

void Cpu::on_check(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
  static_cast<Cpu*>(self)->check_instruction(static_cast<std::uint32_t>(address));
}

void Cpu::check_instruction(std::uint32_t address) {
  // Called before the instruction runs, with the registers as it will see them; a stop here
  // leaves it unexecuted.
  const std::uint16_t* code = memory_.code_at(address);
  const std::uint16_t first = code[0];
  const std::uint16_t second = thumb::is_32bit(first) ? code[1] : 0;
  CoreRegisters core;
  regs::Core::read(uc_, core);
  std::array<std::uint32_t, 16> r{};
  for (std::size_t i = 0; i < 15; ++i) r[i] = core[i];
  r[15] = address;
  bool faults = false;
  switch (thumb::check_before(first, second)) {
    case thumb::Check::kDivisor: {
      faults = system_.divide_by_zero_trap() && r[second & 0xF] == 0;
      // The divider's time depends on the operands: counted here beyond the block's 2.
      const bool is_signed = (first & 0xFFF0) == 0xFB90;
      const std::uint32_t extra =
          faults ? 0 : thumb::divide_cycles(r[first & 0xF], r[second & 0xF], is_signed) - 2;
      cycles_ += extra;
      block_.extra += extra;
      break;
    }
    case thumb::Check::kWordAligned: {
      const auto access = thumb::memory_access(first, second, r);
      faults = access && access->address % 4 != 0;
      break;
    }
    case thumb::Check::kHalfwordAligned: {
      const auto access = thumb::memory_access(first, second, r);
      faults = access && access->address % 2 != 0;
      break;
    }
    case thumb::Check::kNaturallyAligned: {
      const auto access = thumb::memory_access(first, second, r);
      faults = system_.unaligned_trap() && access && access->address % access->size != 0;
      break;
    }
    case thumb::Check::kExclusive:
    case thumb::Check::kNone:
      break;
  }
  if (!faults) {
    exclusive_fails(address, first, second);
    return;
  }
  if (address >= block_.address && address < block_.address + block_.size) {
    rewind_block(instructions_before(block_.address, address));
  }
  resume_pc_ = address;
  access_fault_ = thumb::check_before(first, second) == thumb::Check::kDivisor
                      ? FaultKind::kDivideByZero
                      : FaultKind::kUnaligned;
  fault_address_ = 0;
  halt_ = Halt::kAccess;
  uc_emu_stop(uc_);
}

}  // namespace sim
