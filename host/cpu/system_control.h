// The Cortex-M3 system control space at 0xE000_E000: NVIC and SCB registers (SysTick's are
// the board's: it counts on the board's clock), and
// the exception state they show (enabled, pending, active, priorities). A plain value: the
// CPU layer owns one and consults it at every exception entry and return.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class SystemControl {
 public:
  static constexpr std::uint32_t kBase = 0xE000'E000;
  static constexpr std::uint32_t kSize = 0x1000;
  static constexpr unsigned kIrqs = 43;  // medium-density devices: IRQ 0 to 42
  static constexpr unsigned kExceptions = 16 + kIrqs;

  // Exception numbers.
  static constexpr unsigned kReset = 1;
  static constexpr unsigned kNmi = 2;
  static constexpr unsigned kHardFault = 3;
  static constexpr unsigned kMemManage = 4;
  static constexpr unsigned kBusFault = 5;
  static constexpr unsigned kUsageFault = 6;
  static constexpr unsigned kSvCall = 11;
  static constexpr unsigned kPendSv = 14;
  static constexpr unsigned kSysTick = 15;
  static constexpr unsigned kFirstIrq = 16;

  // Register offsets from kBase.
  static constexpr std::uint32_t kIctr = 0x004;
  static constexpr std::uint32_t kActlr = 0x008;
  static constexpr std::uint32_t kSystickCtrl = 0x010;
  static constexpr std::uint32_t kIser = 0x100;
  static constexpr std::uint32_t kIcer = 0x180;
  static constexpr std::uint32_t kIspr = 0x200;
  static constexpr std::uint32_t kIcpr = 0x280;
  static constexpr std::uint32_t kIabr = 0x300;
  static constexpr std::uint32_t kIpr = 0x400;
  static constexpr std::uint32_t kCpuid = 0xD00;
  static constexpr std::uint32_t kIcsr = 0xD04;
  static constexpr std::uint32_t kVtor = 0xD08;
  static constexpr std::uint32_t kAircr = 0xD0C;
  static constexpr std::uint32_t kScr = 0xD10;
  static constexpr std::uint32_t kCcr = 0xD14;
  static constexpr std::uint32_t kShpr1 = 0xD18;
  static constexpr std::uint32_t kShcsr = 0xD24;
  static constexpr std::uint32_t kCfsr = 0xD28;
  static constexpr std::uint32_t kHfsr = 0xD2C;
  static constexpr std::uint32_t kMmfar = 0xD34;
  static constexpr std::uint32_t kBfar = 0xD38;
  static constexpr std::uint32_t kDfsr = 0xD30;
  static constexpr std::uint32_t kStir = 0xF00;

  // Fault status bits (CFSR, HFSR).
  static constexpr std::uint32_t kIaccviol = 1u << 0;
  static constexpr std::uint32_t kIbuserr = 1u << 8;
  static constexpr std::uint32_t kPreciserr = 1u << 9;
  static constexpr std::uint32_t kImpreciserr = 1u << 10;
  static constexpr std::uint32_t kBfarvalid = 1u << 15;
  static constexpr std::uint32_t kUndefinstr = 1u << 16;
  static constexpr std::uint32_t kInvstate = 1u << 17;
  static constexpr std::uint32_t kInvpc = 1u << 18;
  static constexpr std::uint32_t kUnaligned = 1u << 24;
  static constexpr std::uint32_t kDivbyzero = 1u << 25;
  static constexpr std::uint32_t kStkerr = 1u << 12;
  static constexpr std::uint32_t kForced = 1u << 30;
  static constexpr std::uint32_t kDebugevt = 1u << 31;
  static constexpr std::uint32_t kDfsrBkpt = 1u << 1;  // DFSR
  static constexpr std::uint32_t kVecttbl = 1u << 1;

  // Priority of the code running with nothing active and no mask: below every exception.
  static constexpr int kThreadPriority = 256;

  std::uint32_t read(std::uint32_t offset, unsigned size) const;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size);

  // A level-sensitive interrupt line into the NVIC: pending is latched while it is high (while
  // the interrupt is active, on a new assertion only) and set again when its handler returns
  // with the line still high.
  void set_irq_line(unsigned irq, bool level);
  bool irq_line(unsigned irq) const { return lines_[irq]; }

  void set_pending(unsigned exception, bool pending = true) {
    if (pending) {
      pend(exception);
    } else {
      pending_[exception] = false;
    }
  }
  bool pending(unsigned exception) const { return pending_[exception]; }
  bool active(unsigned exception) const { return active_[exception]; }
  bool enabled(unsigned exception) const;
  // Configured priority: -3 reset, -2 NMI, -1 HardFault, else the top four bits of its byte.
  int priority(unsigned exception) const;
  // The part of a priority that decides preemption, under PRIGROUP.
  int group_priority(int value) const;

  // Priority of the running code: the highest active exception, raised by the masks.
  int execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const;
  // Same, as if `returning` were no longer active (the context an exception return resumes).
  int execution_priority_without(unsigned returning, bool primask, std::uint32_t basepri,
                                 bool faultmask) const;
  // The enabled pending exception with the highest priority (lowest number on a tie), or 0.
  unsigned highest_pending() const;
  // That exception if it preempts code running at `execution_priority`, else 0.
  unsigned takeable(int execution_priority) const;
  // Some exception is pending and enabled (whether or not it can be taken now).
  bool any_pending() const { return highest_pending() != 0; }

  void activate(unsigned exception);
  // An entry another exception has taken over: `exception` is pending again, as it was
  // before the entry, and not active.
  void cancel_activation(unsigned exception) {
    active_[exception] = false;
    pending_[exception] = true;
  }
  // Clears the active bit; a level interrupt whose line is still high is pending again.
  void deactivate(unsigned exception);
  // Every exception but the one returning is inactive (ICSR.RETTOBASE).
  bool only_active(unsigned exception) const;

  void set_current(unsigned exception) { current_ = exception; }
  unsigned current() const { return current_; }

  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t prigroup() const { return (aircr_ >> 8) & 7; }
  bool stack_align_8() const { return (ccr_ & (1u << 9)) != 0; }
  // CCR.NONBASETHRDENA: Thread mode may be resumed with exceptions still active.
  bool nonbase_thread_enable() const { return (ccr_ & 1u) != 0; }
  bool unaligned_trap() const { return (ccr_ & (1u << 3)) != 0; }
  bool divide_by_zero_trap() const { return (ccr_ & (1u << 4)) != 0; }
  // ACTLR.DISDEFWBUF clear: stores go through the write buffer, and a bus error on one is
  // imprecise (TRM r1p1 4.3.1).
  bool write_buffer() const { return (actlr_ & 2u) == 0; }
  std::uint32_t shcsr() const { return shcsr_; }
  // SCR.SEVONPEND: an exception that became pending since the last call sets the event
  // register WFE waits on, whether or not it can be taken.
  bool take_pend_event() {
    const bool event = pend_event_;
    pend_event_ = false;
    return event;
  }
  // SYSRESETREQ was written; the owner resets the system and clears the request.
  bool reset_requested() const { return reset_requested_; }
  void clear_reset_request() { reset_requested_ = false; }
  // SCR.SLEEPONEXIT and SCR.SLEEPDEEP (ARMv7-M B3.2.7).
  bool sleep_on_exit() const { return (scr_ & 0x2u) != 0; }
  bool sleep_deep() const { return (scr_ & 0x4u) != 0; }
  // A reset from outside the core (a watchdog), taken as SYSRESETREQ's is.
  void request_reset() { reset_requested_ = true; }

  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits, std::uint32_t bfar,
                    bool bfar_valid);
  // A debug event: DFSR's bits (C1.6.1).
  void record_debug_event(std::uint32_t dfsr_bits) { dfsr_ |= dfsr_bits; }

 private:
  std::uint32_t read_word(std::uint32_t offset) const;
  void write_word(std::uint32_t offset, std::uint32_t value);
  static std::uint32_t irq_bits(const std::array<bool, kExceptions>& bits, unsigned word);
  // Every way into the pending state goes through here.
  void pend(unsigned exception);

  std::array<bool, kExceptions> enabled_{};  // IRQs only; system exceptions by their rules
  std::array<bool, kExceptions> pending_{};
  std::array<bool, kExceptions> active_{};
  std::array<bool, kIrqs> lines_{};
  std::array<std::uint8_t, kExceptions> priority_{};  // IPR bytes and SHPR bytes
  unsigned current_ = 0;                              // IPSR
  std::uint32_t vtor_ = 0;
  std::uint32_t aircr_ = 0;
  std::uint32_t scr_ = 0;
  // STKALIGN resets to 0 on r1p1 cores: frames are only word aligned.
  std::uint32_t ccr_ = 0;
  std::uint32_t actlr_ = 0;  // DISMCYCINT, DISDEFWBUF, DISFOLD
  std::uint32_t shcsr_ = 0;
  std::uint32_t cfsr_ = 0;
  std::uint32_t hfsr_ = 0;
  std::uint32_t mmfar_ = 0;
  std::uint32_t bfar_ = 0;
  std::uint32_t dfsr_ = 0;
  bool reset_requested_ = false;
  bool pend_event_ = false;
};

}  // namespace sim
