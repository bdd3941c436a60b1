#include "cpu/system_control.h"

#include <cstring>

namespace sim {

namespace {

constexpr std::uint32_t kCpuidR1p1 = 0x411F'C231;
constexpr std::uint32_t kAircrKey = 0x05FA;
constexpr std::uint32_t kAircrKeyStat = 0xFA05;

constexpr std::uint32_t kShcsrMemFaultEna = 1u << 16;
constexpr std::uint32_t kShcsrBusFaultEna = 1u << 17;
constexpr std::uint32_t kShcsrUsgFaultEna = 1u << 18;
constexpr std::uint32_t kScrSevOnPend = 1u << 4;

}  // namespace

bool SystemControl::enabled(unsigned exception) const {
  switch (exception) {
    case kMemManage:
      return (shcsr_ & kShcsrMemFaultEna) != 0;
    case kBusFault:
      return (shcsr_ & kShcsrBusFaultEna) != 0;
    case kUsageFault:
      return (shcsr_ & kShcsrUsgFaultEna) != 0;
    default:
      return exception < kFirstIrq || enabled_[exception];
  }
}

int SystemControl::priority(unsigned exception) const {
  switch (exception) {
    case kReset:
      return -3;
    case kNmi:
      return -2;
    case kHardFault:
      return -1;
    default:
      return priority_[exception] & 0xF0;
  }
}

int SystemControl::group_priority(int value) const {
  if (value < 0) return value;
  const unsigned subpriority_bits = prigroup() + 1;
  return value & static_cast<int>((0xFFu << subpriority_bits) & 0xFFu);
}

namespace {

// The first set flag from `from` on, or kExceptions: most of the time none is set, and this
// is asked before every run of the core.
static_assert(sizeof(bool) == 1);

template <typename Flags>
unsigned first_set(const Flags& flags, unsigned from) {
  const void* found = std::memchr(flags.data() + from, 1, flags.size() - from);
  return found == nullptr ? static_cast<unsigned>(flags.size())
                          : static_cast<unsigned>(static_cast<const bool*>(found) - flags.data());
}

}  // namespace

int SystemControl::execution_priority_without(unsigned returning, bool primask,
                                              std::uint32_t basepri, bool faultmask) const {
  int level = kThreadPriority;
  for (unsigned e = first_set(active_, 1); e < kExceptions; ++e) {
    if (active_[e] && e != returning) {
      const int group = group_priority(priority(e));
      if (group < level) level = group;
    }
  }
  if ((basepri & 0xF0) != 0) {
    const int group = group_priority(static_cast<int>(basepri & 0xF0));
    if (group < level) level = group;
  }
  if (primask && level > 0) level = 0;
  if (faultmask && level > -1) level = -1;
  return level;
}

int SystemControl::execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const {
  return execution_priority_without(0, primask, basepri, faultmask);
}

unsigned SystemControl::highest_pending() const {
  unsigned best = 0;
  int best_priority = 0;
  for (unsigned e = first_set(pending_, 1); e < kExceptions; ++e) {
    if (!pending_[e] || !enabled(e)) continue;
    const int p = priority(e);
    if (best == 0 || p < best_priority) {
      best = e;
      best_priority = p;
    }
  }
  return best;
}

unsigned SystemControl::takeable(int execution_priority) const {
  const unsigned e = highest_pending();
  if (e == 0 || group_priority(priority(e)) >= execution_priority) return 0;
  return e;
}

void SystemControl::set_irq_line(unsigned irq, bool level) {
  // A high line pends an interrupt that is not active. While its handler runs, only a new
  // assertion does: a line still high from before the entry, which the handler clears, must
  // not run it a second time. One still high when the handler returns is pending again
  // (deactivate).
  const unsigned exception = kFirstIrq + irq;
  if (level && (!lines_[irq] || !active_[exception])) pend(exception);
  lines_[irq] = level;
}

void SystemControl::activate(unsigned exception) {
  pending_[exception] = false;
  active_[exception] = true;
  current_ = exception;
}

void SystemControl::deactivate(unsigned exception) {
  active_[exception] = false;
  if (exception >= kFirstIrq && lines_[exception - kFirstIrq]) pend(exception);
}

void SystemControl::pend(unsigned exception) {
  if (!pending_[exception] && (scr_ & kScrSevOnPend) != 0) pend_event_ = true;
  pending_[exception] = true;
}

bool SystemControl::only_active(unsigned exception) const {
  for (unsigned e = 1; e < kExceptions; ++e) {
    if (active_[e] && e != exception) return false;
  }
  return true;
}

void SystemControl::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits,
                                 std::uint32_t bfar, bool bfar_valid) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (bfar_valid) {
    bfar_ = bfar;
    cfsr_ |= kBfarvalid;
  }
}

std::uint32_t SystemControl::irq_bits(const std::array<bool, kExceptions>& bits, unsigned word) {
  std::uint32_t value = 0;
  for (unsigned bit = 0; bit < 32; ++bit) {
    const unsigned irq = word * 32 + bit;
    if (irq < kIrqs && bits[kFirstIrq + irq]) value |= 1u << bit;
  }
  return value;
}

std::uint32_t SystemControl::read(std::uint32_t offset, unsigned size) const {
  const std::uint32_t word = read_word(offset & ~3u);
  const unsigned shift = (offset & 3u) * 8;
  if (size >= 4) return word;
  return (word >> shift) & (size == 2 ? 0xFFFFu : 0xFFu);
}

void SystemControl::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t aligned = offset & ~3u;
  if (size >= 4) {
    write_word(aligned, value);
    return;
  }
  const unsigned shift = (offset & 3u) * 8;
  const std::uint32_t mask = (size == 2 ? 0xFFFFu : 0xFFu) << shift;
  const bool byte_registers =
      (aligned >= kIpr && aligned < kIpr + 0x100) || (aligned >= kShpr1 && aligned < kShpr1 + 12);
  // Byte lanes of the priority registers are separate registers; elsewhere the other lanes
  // of a narrow write carry zeros, as the bus does.
  const std::uint32_t old = byte_registers ? read_word(aligned) : 0;
  write_word(aligned, (old & ~mask) | ((value << shift) & mask));
}

std::uint32_t SystemControl::read_word(std::uint32_t offset) const {
  if (offset == kIctr) return 1;  // 33 to 64 interrupt lines
  if (offset == kActlr) return actlr_;
  if (offset >= kIser && offset < kIser + 8) return irq_bits(enabled_, (offset - kIser) / 4);
  if (offset >= kIcer && offset < kIcer + 8) return irq_bits(enabled_, (offset - kIcer) / 4);
  if (offset >= kIspr && offset < kIspr + 8) return irq_bits(pending_, (offset - kIspr) / 4);
  if (offset >= kIcpr && offset < kIcpr + 8) return irq_bits(pending_, (offset - kIcpr) / 4);
  if (offset >= kIabr && offset < kIabr + 8) return irq_bits(active_, (offset - kIabr) / 4);
  if (offset >= kIpr && offset < kIpr + 4 * ((kIrqs + 3) / 4)) {
    std::uint32_t value = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned irq = (offset - kIpr) + lane;
      if (irq < kIrqs) value |= std::uint32_t{priority_[kFirstIrq + irq]} << (8 * lane);
    }
    return value;
  }
  if (offset >= kShpr1 && offset < kShpr1 + 12) {
    std::uint32_t value = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned exception = 4 + (offset - kShpr1) + lane;
      value |= std::uint32_t{priority_[exception]} << (8 * lane);
    }
    return value;
  }
  switch (offset) {
    case kCpuid:
      return kCpuidR1p1;
    case kIcsr: {
      const unsigned pending = highest_pending();
      std::uint32_t value = current_ & 0x1FF;
      if (current_ != 0 && only_active(current_)) value |= 1u << 11;  // RETTOBASE
      value |= (pending & 0x1FF) << 12;
      bool irq_pending = false;
      for (unsigned e = kFirstIrq; e < kExceptions; ++e) irq_pending = irq_pending || pending_[e];
      if (irq_pending) value |= 1u << 22;
      if (pending_[kSysTick]) value |= 1u << 26;
      if (pending_[kPendSv]) value |= 1u << 28;
      if (pending_[kNmi]) value |= 1u << 31;
      return value;
    }
    case kVtor:
      return vtor_;
    case kAircr:
      return kAircrKeyStat << 16 | (aircr_ & 0x700);
    case kScr:
      return scr_;
    case kCcr:
      return ccr_;
    case kShcsr: {
      std::uint32_t value = shcsr_ & 0x70000;
      if (active_[kMemManage]) value |= 1u << 0;
      if (active_[kBusFault]) value |= 1u << 1;
      if (active_[kUsageFault]) value |= 1u << 3;
      if (active_[kSvCall]) value |= 1u << 7;
      if (active_[kPendSv]) value |= 1u << 10;
      if (active_[kSysTick]) value |= 1u << 11;
      return value;
    }
    case kCfsr:
      return cfsr_;
    case kHfsr:
      return hfsr_;
    case kMmfar:
      return mmfar_;
    case kBfar:
      return bfar_;
    case kDfsr:
      return dfsr_;
    default:
      return 0;
  }
}

void SystemControl::write_word(std::uint32_t offset, std::uint32_t value) {
  const auto for_irqs = [&](std::uint32_t base, auto&& apply) {
    const unsigned word = (offset - base) / 4;
    for (unsigned bit = 0; bit < 32; ++bit) {
      const unsigned irq = word * 32 + bit;
      if (irq < kIrqs && (value >> bit) & 1u) apply(kFirstIrq + irq);
    }
  };
  if (offset >= kIser && offset < kIser + 8) {
    for_irqs(kIser, [&](unsigned e) { enabled_[e] = true; });
    return;
  }
  if (offset >= kIcer && offset < kIcer + 8) {
    for_irqs(kIcer, [&](unsigned e) { enabled_[e] = false; });
    return;
  }
  if (offset >= kIspr && offset < kIspr + 8) {
    for_irqs(kIspr, [&](unsigned e) { pend(e); });
    return;
  }
  if (offset >= kIcpr && offset < kIcpr + 8) {
    // A level-sensitive line still high pends its interrupt again at once, unless the
    // interrupt is active (its return re-pends it then).
    for_irqs(kIcpr, [&](unsigned e) {
      pending_[e] = false;
      if (lines_[e - kFirstIrq] && !active_[e]) pend(e);
    });
    return;
  }
  if (offset >= kIpr && offset < kIpr + 4 * ((kIrqs + 3) / 4)) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned irq = (offset - kIpr) + lane;
      // Only the top four bits of each priority byte exist.
      if (irq < kIrqs)
        priority_[kFirstIrq + irq] = static_cast<std::uint8_t>((value >> (8 * lane)) & 0xF0);
    }
    return;
  }
  if (offset >= kShpr1 && offset < kShpr1 + 12) {
    for (unsigned lane = 0; lane < 4; ++lane) {
      const unsigned exception = 4 + (offset - kShpr1) + lane;
      const bool exists = exception == kMemManage || exception == kBusFault ||
                          exception == kUsageFault || exception == kSvCall ||
                          exception == kPendSv || exception == kSysTick || exception == 12;
      if (exists) priority_[exception] = static_cast<std::uint8_t>((value >> (8 * lane)) & 0xF0);
    }
    return;
  }
  switch (offset) {
    case kActlr:
      actlr_ = value & 7u;
      return;
    case kIcsr:
      if (value & (1u << 31)) pend(kNmi);
      if (value & (1u << 28)) pend(kPendSv);
      if (value & (1u << 27)) pending_[kPendSv] = false;
      if (value & (1u << 26)) pend(kSysTick);
      if (value & (1u << 25)) pending_[kSysTick] = false;
      return;
    case kVtor:
      vtor_ = value & 0x3FFF'FF80;
      return;
    case kAircr:
      if ((value >> 16) != kAircrKey) return;  // writes without the key are ignored
      aircr_ = value & 0x700;
      if (value & (1u << 2)) reset_requested_ = true;  // SYSRESETREQ
      return;
    case kScr:
      scr_ = value & 0x16;
      return;
    case kCcr:
      ccr_ = value & 0x31B;
      return;
    case kShcsr:
      shcsr_ = value & 0x70000;
      return;
    case kCfsr:
      cfsr_ &= ~value;
      return;  // write 1 to clear
    case kHfsr:
      hfsr_ &= ~value;
      return;
    case kMmfar:
      mmfar_ = value;
      return;
    case kBfar:
      bfar_ = value;
      return;
    case kDfsr:
      dfsr_ &= ~value;  // write 1 to clear
      return;
    case kStir:
      if ((value & 0x1FF) < kIrqs) pend(kFirstIrq + (value & 0x1FF));
      return;
    default:
      return;
  }
}

}  // namespace sim
