// The run loop: the engine runs from one block boundary to the next, where exceptions are
// taken (exceptions.cpp), sleeps wait for their wake-up and faults and stops are acted on.
#include <algorithm>

#include "cpu/cpu.h"

namespace sim {

namespace {

// An address no code lives at, so that uc_emu_start never stops on its own.
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;

}  // namespace

StopReason Cpu::run(std::uint64_t target_cycles, std::uint64_t until_instructions) {
  target_ = target_cycles;
  instruction_target_ = until_instructions;
  idle_.reset();
  const StopReason reason = run_loop();
  if (block_listener_) tell_listener();
  return reason;
}

StopReason Cpu::run_loop() {
  while (cycles_ < target_ && instructions_ < instruction_target_) {
    if (debug_stop_) return StopReason::kBusRequest;
    if (block_listener_) tell_listener();
    if (call_done_) return StopReason::kReturned;
    if (locked_up_) {
      cycles_ = std::max(cycles_, target_);
      return StopReason::kLockup;
    }
    if (late_write_fault_) {
      take_late_fault();
      continue;
    }
    if (reset_vector_fault_) {
      reset_vector_fault_ = false;
      raise_fault(FaultKind::kInvalidState, resume_pc_, resume_pc_);
      continue;
    }
    if (sleeping_ != Sleep::kAwake && !wake_up()) {
      // Asleep: the models' events come and go, and only a wake-up ends the sleep.
      sleep_to_target();
      continue;
    }
    if (cycles_ >= defer_until_) {
      // The stop asked for is acted on here; one asked for by the entry's observer holds.
      stop_requested_ = false;
      take_pending_exception();
    }
    if (locked_up_) continue;
    poll_masks_ = system_.any_pending() && !masks_allow_pending();
    masks_changed_ = false;
    halt_ = Halt::kNone;

    // A stop a bus access asked for before a fault or a sleep ended the engine's block is
    // still owed to the owner: its target may no longer hold (a timer just started).
    const uc_err err = uc_emu_start(uc_, resume_pc_ | 1u, kNoUntil, 0, 0);
    if (flash_undo_) undo_flash_store();
    if (err != UC_ERR_OK) {
      handle_engine_error(err);
      if (stop_requested_ && cycles_ < target_) return StopReason::kBusRequest;
      continue;
    }
    switch (halt_) {
      case Halt::kFault:
        raise_fault(fault_kind_, fault_pc_, fault_pc_);
        if (stop_requested_ && cycles_ < target_) return StopReason::kBusRequest;
        continue;
      case Halt::kAccess:
        after_access_stop();
        // SYSRESETREQ: the chip resets within a few cycles of the store, before the next
        // instruction; the owner resets the system.
        if (system_.reset_requested()) return StopReason::kBusRequest;
        continue;
      case Halt::kSvc:
        // SVC is taken at once; at a priority that forbids it, it escalates to HardFault.
        if (system_.group_priority(system_.priority(SystemControl::kSvCall)) <
            execution_priority()) {
          enter_exception(SystemControl::kSvCall, resume_pc_, std::nullopt);
        } else {
          raise_fault(FaultKind::kSvcEscalated, resume_pc_ - 2, 0);
        }
        continue;
      case Halt::kNone: {
        // The engine stopped by itself: at WFI.
        std::uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        resume_pc_ = pc & ~1u;
        sleep(Sleep::kWfi);
        if (stop_requested_ && cycles_ < target_) return StopReason::kBusRequest;
        continue;
      }
      case Halt::kReturned:
        return StopReason::kReturned;
      case Halt::kLand:
        land();
        continue;
      case Halt::kBoundary:
        if (stop_requested_ && cycles_ < target_ && instructions_ < instruction_target_) {
          return StopReason::kBusRequest;
        }
        continue;
    }
  }
  return locked_up_ ? StopReason::kLockup : StopReason::kTarget;
}

void Cpu::after_access_stop() {
  // stop_at_access() has placed the core; a faulting access is taken now.
  if (access_fault_) {
    const FaultKind kind = *access_fault_;
    access_fault_.reset();
    raise_fault(kind, resume_pc_, fault_address_);
  }
}

void Cpu::sleep(Sleep kind) {
  sleeping_ = kind;
  // SLEEPDEEP: the chip's Stop or Standby, which the owner enters before the core sleeps on.
  if (system_.sleep_deep()) request_stop();
  // A stop asked for before the sleep is owed to the owner first: its target may be stale.
  if (stop_requested_ || wake_up()) return;
  sleep_to_target();
}

bool Cpu::wake_up() {
  // WFI: an exception that would preempt were PRIMASK clear (B1.5.19). WFE: an event, which
  // SEVONPEND makes of any exception becoming pending, or an exception that is taken
  // (B1.5.18). A model's event that is neither leaves the core asleep.
  if (hold_asleep_) return false;
  bool woken = false;
  if (sleeping_ == Sleep::kWfi) {
    woken = system_.takeable(system_.execution_priority(false, reg(Reg::kBasepri),
                                                        reg(Reg::kFaultmask) & 1)) != 0;
  } else {
    if (system_.take_pend_event()) event_ = true;
    woken = event_ || masks_allow_pending();
    event_ = false;  // the event that woke it is consumed
  }
  if (woken) sleeping_ = Sleep::kAwake;
  return woken;
}

void Cpu::stop_engine(Halt why) {
  halt_ = why;
  uc_emu_stop(uc_);
}

}  // namespace sim
