// The exception model: entry (the frame, EXC_RETURN, the vector), return (the frame popped,
// or the next exception tail-chained onto it), priorities under PRIMASK/BASEPRI/FAULTMASK,
// and faults escalating to the handler that takes them.
#include <algorithm>

#include "cpu/cpu.h"
#include "cpu/registers.h"

namespace sim {

namespace {

constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFF'FFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFF'FFFD;
constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kControlNpriv = 1u << 0;
constexpr std::uint32_t kControlSpsel = 1u << 1;
// The vector fetch and the handler's prefetch: all of a tail-chain (TRM r1p1 5.5).
constexpr std::uint32_t kVectorFetchCycles = 6;
// Where a locked-up core sits.
constexpr std::uint32_t kLockupAddress = 0xFFFF'FFFE;

// The engine's numbers for the exceptions its ARM core raises.
constexpr std::uint32_t kExcpUdef = 1;
constexpr std::uint32_t kExcpSwi = 2;
constexpr std::uint32_t kExcpPrefetchAbort = 3;
constexpr std::uint32_t kExcpBkpt = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;
constexpr std::uint32_t kExcpInvstate = 18;

FaultKind engine_exception_fault(std::uint32_t intno) {
  switch (intno) {
    case kExcpUdef:
      return FaultKind::kUndefinedInstruction;
    case kExcpPrefetchAbort:
      return FaultKind::kFetchProtected;
    case kExcpInvstate:
      return FaultKind::kInvalidState;
    case kExcpBkpt:
      return FaultKind::kBreakpoint;
    default:
      return FaultKind::kUnsupported;
  }
}

// The handler a fault goes to when it is enabled and may preempt, and its status bits.
struct FaultRoute {
  unsigned handler = SystemControl::kHardFault;
  std::uint32_t cfsr = 0;
  bool bfar_valid = false;
  std::uint32_t hfsr = 0;
};

FaultRoute route(FaultKind kind) {
  switch (kind) {
    case FaultKind::kReadUnmapped:
    case FaultKind::kWriteUnmapped:
    case FaultKind::kWriteProtected:
    case FaultKind::kWriteRefused:
    case FaultKind::kUnprivileged:
      return {SystemControl::kBusFault, SystemControl::kPreciserr, true};
    case FaultKind::kFetchUnmapped:
      return {SystemControl::kBusFault, SystemControl::kIbuserr};
    case FaultKind::kImpreciseWrite:
      return {SystemControl::kBusFault, SystemControl::kImpreciserr};
    case FaultKind::kFetchProtected:
      return {SystemControl::kMemManage, SystemControl::kIaccviol};
    case FaultKind::kStackingError:
      return {SystemControl::kBusFault, SystemControl::kStkerr};
    case FaultKind::kUndefinedInstruction:
      return {SystemControl::kUsageFault, SystemControl::kUndefinstr};
    case FaultKind::kInvalidState:
      return {SystemControl::kUsageFault, SystemControl::kInvstate};
    case FaultKind::kInvalidReturn:
      return {SystemControl::kUsageFault, SystemControl::kInvpc};
    case FaultKind::kUnaligned:
      return {SystemControl::kUsageFault, SystemControl::kUnaligned};
    case FaultKind::kDivideByZero:
      return {SystemControl::kUsageFault, SystemControl::kDivbyzero};
    case FaultKind::kSvcEscalated:
      return {SystemControl::kHardFault, 0, false, SystemControl::kForced};
    default:
      return {};
  }
}

}  // namespace

int Cpu::execution_priority() const {
  return system_.execution_priority(reg(Reg::kPrimask) & 1, reg(Reg::kBasepri),
                                    reg(Reg::kFaultmask) & 1);
}

bool Cpu::masks_allow_pending() const {
  return system_.takeable(execution_priority()) != 0;
}

bool Cpu::take_pending_exception() {
  if (!system_.any_pending()) return false;  // spares reading the mask registers
  const unsigned exception = system_.takeable(execution_priority());
  if (exception == 0) return false;
  if (arrives_late(exception)) {
    take_late_arrival(exception);
  } else {
    enter_exception(exception, resume_pc_, std::nullopt);
  }
  return true;
}

bool Cpu::arrives_late(unsigned exception) const {
  // Only before the handler's first instruction executes; it preempts the exception being
  // entered, which is active, so it is of higher priority (TRM r1p1 5.7, 5.10).
  return entering_.open && exception != entering_.exception &&
         system_.current() == entering_.exception && resume_pc_ == entering_.handler &&
         cycles_ == entering_.ready && instructions_ == entering_.instructions;
}

void Cpu::take_late_arrival(unsigned exception) {
  // The frame is stacked already and stays; the exception it was stacked for is pending
  // again, and tail-chains once the late one returns (TRM r1p1 5.7).
  const Entering first = entering_;
  system_.cancel_activation(first.exception);
  // Those who watch saw that entry begin: it ends here, its handler not started.
  if (observer_) observer_->on_exception_return(first.exception, cycles_);
  std::uint32_t xpsr = 0;
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  const std::uint32_t new_xpsr = (xpsr & ~0x1FFu) | exception;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &new_xpsr);
  refresh_handler_mode(new_xpsr);
  system_.activate(exception);
  if (observer_) observer_->on_exception_entry(exception, first.tail_chained, cycles_);
  // A new vector fetch and handler prefetch from the arrival, the 6 cycles of a tail-chain,
  // ending no sooner than the stacking does (TRM r1p1 5.5, 5.7).
  const std::uint64_t ready = std::max(cycles_, first.arrival + kVectorFetchCycles);
  exception_fetch(static_cast<std::uint32_t>(ready - cycles_));
  fetch_vector(exception, first.return_address, first.arrival, first.tail_chained);
}

void Cpu::enter_exception(unsigned exception, std::uint32_t return_address,
                          std::optional<std::uint32_t> tail_chain_exc_return) {
  std::uint32_t exc_return = 0;
  std::uint32_t new_sp = 0;  // when the entry pushed a frame on the current (main) stack
  // One engine call for everything the entry reads.
  using Read = regs::List<Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3, Reg::kR12, Reg::kLr, Reg::kXpsr,
                          Reg::kControl, Reg::kMsp, Reg::kPsp>;
  Read::Values values;
  Read::read(uc_, values);
  const std::uint32_t xpsr = values[6];
  // The engine lets the host write the stack pointers and CONTROL only while the core is
  // privileged. Unprivileged Thread mode is made privileged for the entry (through Handler
  // mode, where nPRIV changes without touching the stacks) and nPRIV is set again once in
  // Handler mode: the bit belongs to Thread mode, which gets it back on return.
  const bool unprivileged = system_.current() == 0 && (values[7] & kControlNpriv) != 0;
  if (unprivileged) {
    write_control_via_handler_mode(xpsr, values[7] & ~kControlNpriv);
    Read::read(uc_, values);
  }
  if (tail_chain_exc_return) {
    exc_return = *tail_chain_exc_return;
  } else {
    const bool handler = system_.current() != 0;
    const bool psp = !handler && (values[7] & kControlSpsel) != 0;
    const std::uint32_t sp = psp ? values[9] : values[8];
    std::uint32_t frame = sp - 32;
    const bool align = system_.stack_align_8() && (frame & 4u) != 0;
    if (align) frame -= 4;
    const std::uint32_t words[8] = {
        values[0], values[1], values[2],      values[3],
        values[4], values[5], return_address, (xpsr & ~kXpsrAlign) | (align ? kXpsrAlign : 0)};
    if (!memory_.write_ram(frame, words, sizeof words)) {
      // A frame outside RAM (flash does not take writes): the chip takes the fault with the
      // stack left where it was; a second one while handling a fault locks up.
      if (exception == SystemControl::kHardFault ||
          system_.current() == SystemControl::kHardFault) {
        lock_up({FaultKind::kStackingError, frame, return_address, instruction_at(return_address),
                 cycles_, true});
        return;
      }
      raise_fault(FaultKind::kStackingError, return_address, frame);
      return;
    }
    stack_.note(frame);
    if (psp) {
      set_reg(Reg::kPsp, frame);
      // Handler mode runs on MSP: clearing SPSEL makes the engine switch stacks.
      set_reg(Reg::kControl, values[7] & ~kControlSpsel);
    } else {
      new_sp = frame;  // the main stack stays the current one: written with LR below
    }
    exc_return = handler ? kExcReturnHandler : (psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  }
  const std::uint32_t new_xpsr = (xpsr & 0xF800'0000u) | kXpsrThumb | exception;
  std::uint32_t raw = new_xpsr;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &raw);
  refresh_handler_mode(new_xpsr);
  using Entry = regs::List<Reg::kLr, Reg::kSp>;
  Entry::write(uc_, {exc_return, new_sp}, new_sp != 0 ? 2 : 1);
  if (unprivileged) set_reg(Reg::kControl, reg(Reg::kControl) | kControlNpriv);
  system_.activate(exception);
  monitor_open_ = false;  // exception entry clears the local monitor (B1.5.6)
  idle_.reset();
  if (observer_) {
    observer_->on_exception_entry(exception, tail_chain_exc_return.has_value(), cycles_);
  }
  // Stacking and the vector fetch (TRM 5.5: 12 cycles), 6 when tail-chained onto a return.
  const std::uint64_t began = cycles_;
  exception_fetch(tail_chain_exc_return ? kVectorFetchCycles : 12);
  fetch_vector(exception, return_address, began, tail_chain_exc_return.has_value());
}

void Cpu::fetch_vector(unsigned exception, std::uint32_t return_address, std::uint64_t began,
                       bool tail_chained) {
  const std::uint32_t vector_address = system_.vtor() + 4 * exception;
  const auto vector = read_word(vector_address);
  if (!vector) {
    lock_up({FaultKind::kVectorFetch, vector_address, return_address, 0, cycles_, true});
    return;
  }
  resume_pc_ = *vector & ~1u;
  // The run's target is the owner's next event: when the entry ends past it, what that event
  // pends arrives during the entry.
  entering_ =
      Entering{cycles_ > target_,        exception,      resume_pc_,  cycles_, instructions_,
               std::max(began, target_), return_address, tail_chained};
  if ((*vector & 1u) == 0) raise_fault(FaultKind::kInvalidState, resume_pc_, *vector);
}

void Cpu::on_interrupt(uc_engine* uc, std::uint32_t intno, void* self_pointer) {
  auto* self = static_cast<Cpu*>(self_pointer);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  if (intno == kExcpExceptionExit) {
    self->exception_return(pc | 1u);
    return;
  }
  if (intno == kExcpSwi) {
    self->resume_pc_ = pc;
    self->stop_engine(Halt::kSvc);
    return;
  }
  self->fault_kind_ = engine_exception_fault(intno);
  self->fault_pc_ = pc;
  self->stop_engine(Halt::kFault);
}

void Cpu::exception_return(std::uint32_t exc_return) {
  const unsigned returning = system_.current();
  if (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp &&
      exc_return != kExcReturnThreadPsp) {
    fault_kind_ = FaultKind::kInvalidReturn;
    fault_pc_ = exc_return;
    stop_engine(Halt::kFault);
    return;
  }
  // The return must match the exception state: the returning exception active, Thread mode
  // resumed only from the last active one (unless CCR.NONBASETHRDENA), Handler mode only
  // from a nested one. Otherwise INVPC, taken on the frame already stacked.
  const bool nested = !system_.only_active(returning);
  const bool to_thread = exc_return != kExcReturnHandler;
  if (!system_.active(returning) ||
      (to_thread ? nested && !system_.nonbase_thread_enable() : !nested)) {
    system_.deactivate(returning);
    if (observer_) observer_->on_exception_return(returning, cycles_);
    raise_fault(FaultKind::kInvalidReturn, exc_return, 0, exc_return);
    if (locked_up_) {
      stop_engine(Halt::kBoundary);
      return;
    }
    std::uint32_t pc = resume_pc_ | 1u;
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    return;
  }
  system_.deactivate(returning);
  if (observer_) observer_->on_exception_return(returning, cycles_);
  using Read = regs::List<Reg::kFaultmask, Reg::kMsp>;
  using ReadPsp = regs::List<Reg::kFaultmask, Reg::kPsp>;
  Read::Values read;
  if (exc_return == kExcReturnThreadPsp) {
    ReadPsp::read(uc_, read);
  } else {
    Read::read(uc_, read);
  }
  if (returning != SystemControl::kNmi && read[0] != 0) set_reg(Reg::kFaultmask, 0);
  idle_.reset();

  const std::uint32_t sp = read[1];
  std::uint32_t frame[8];
  const bool readable = read_memory(sp, frame, sizeof frame);
  const unsigned resumed = readable ? (frame[7] & 0x1FF) : 0;
  // Tail-chaining: a pending exception that preempts the context being returned to is
  // entered at once, on the frame already stacked.
  system_.set_current(resumed);
  // Mostly nothing waits: then the masks need not be read.
  const unsigned next = system_.any_pending()
                            ? system_.takeable(system_.execution_priority(
                                  reg(Reg::kPrimask) & 1, reg(Reg::kBasepri), false))
                            : 0;
  if (next != 0) {
    system_.set_current(returning);
    enter_exception(next, 0, exc_return);
    std::uint32_t pc = resume_pc_ | 1u;
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    return;
  }
  if (!readable) {
    system_.set_current(returning);
    fault_kind_ = FaultKind::kStackingError;
    fault_pc_ = sp;
    stop_engine(Halt::kFault);
    return;
  }
  const std::uint32_t new_sp = sp + 32 + ((frame[7] & kXpsrAlign) ? 4 : 0);
  // Back to unprivileged Thread mode: CONTROL and the stack pointers are written while
  // still privileged, nPRIV last.
  const std::uint32_t control = reg(Reg::kControl);
  const bool unprivileged = exc_return != kExcReturnHandler && (control & kControlNpriv) != 0;
  if (unprivileged) set_reg(Reg::kControl, control & ~kControlNpriv);
  std::uint32_t xpsr = frame[7] & ~kXpsrAlign;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  refresh_handler_mode(xpsr);
  // The mode is set; the frame, the stack pointer it banks and PC go in one call.
  using Frame =
      regs::List<Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3, Reg::kR12, Reg::kLr, Reg::kPc, Reg::kSp>;
  const Frame::Values values{frame[0], frame[1], frame[2],      frame[3],
                             frame[4], frame[5], frame[6] | 1u, new_sp};
  std::size_t count = Frame::kCount;
  if (exc_return == kExcReturnThreadPsp) {
    set_reg(Reg::kControl, reg(Reg::kControl) | kControlSpsel);
    set_reg(Reg::kPsp, new_sp);
    count = Frame::kCount - 1;
  }
  Frame::write(uc_, values, count);
  if (unprivileged) set_reg(Reg::kControl, reg(Reg::kControl) | kControlNpriv);
  resume_pc_ = frame[6] & ~1u;
  monitor_open_ = false;  // and so does the return (B1.5.8)
  exception_fetch(10);    // unstacking (TRM 5.5)
  // Something pending but masked may become takeable as the masks drop.
  poll_masks_ = system_.any_pending();
  event_ = true;  // an exception return sets the event register
  // SLEEPONEXIT: back in Thread mode from the last handler, the core sleeps at once without
  // running a Thread instruction (ARMv7-M B1.5.17).
  if (resumed == 0 && system_.sleep_on_exit()) {
    sleeping_ = Sleep::kWfi;
    request_stop();  // at the boundary of the Thread block the core would run next
  }
}

void Cpu::write_control_via_handler_mode(std::uint32_t xpsr, std::uint32_t control) {
  std::uint32_t handler = (xpsr & ~0x1FFu) | SystemControl::kHardFault;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &handler);
  refresh_handler_mode(handler);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
  std::uint32_t thread = xpsr;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &thread);
  refresh_handler_mode(thread);
}

void Cpu::keep_fault(const CpuFault& fault) {
  if (faults_.size() < kKeptFaults) {
    faults_.push_back(fault);
  } else {
    faults_.back() = fault;
  }
}

void Cpu::lock_up(const CpuFault& fault) {
  locked_up_ = true;
  keep_fault(fault);
  if (observer_) observer_->on_fault(fault);
}

void Cpu::raise_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address,
                      std::optional<std::uint32_t> tail_chain_exc_return) {
  const bool in_fault_handler = execution_priority() <= -1;
  const CpuFault fault{kind, address, pc, instruction_at(pc), cycles_, in_fault_handler};
  if (in_fault_handler) {
    lock_up(fault);
    resume_pc_ = kLockupAddress;
    return;
  }
  keep_fault(fault);
  if (observer_) observer_->on_fault(fault);
  // A configurable fault handler takes its fault when enabled and of sufficient priority;
  // otherwise the fault escalates to HardFault with FORCED set.
  FaultRoute to = route(kind);
  std::uint32_t hfsr = to.hfsr;
  if (kind == FaultKind::kBreakpoint) {
    // BKPT is a debug event: a debugger halts on it; with none attached it escalates to
    // HardFault (C1.6.1, B3.2.16).
    system_.record_debug_event(SystemControl::kDfsrBkpt);
    if (!stop_on_fault_) hfsr |= SystemControl::kDebugevt;
  }
  if (to.handler != SystemControl::kHardFault &&
      (!system_.enabled(to.handler) ||
       system_.group_priority(system_.priority(to.handler)) >= execution_priority())) {
    to.handler = SystemControl::kHardFault;
    hfsr = SystemControl::kForced;
  }
  system_.record_fault(to.cfsr, hfsr, address, to.bfar_valid);
  if (stop_on_fault_ && !tail_chain_exc_return) {
    // The fault status is latched; the handler is entered when the debugger lets it.
    debug_stop_ = DebugStop{DebugStop::Kind::kFault, pc, address, false, cycles_};
    resume_pc_ = pc;
    return;
  }
  enter_exception(to.handler, pc, tail_chain_exc_return);
}

}  // namespace sim
