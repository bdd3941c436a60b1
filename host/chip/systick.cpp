#include "chip/systick.h"

#include "chip/register_access.h"

namespace sim {

std::uint64_t SysTick::ticks_at(Picos t) const {
  if (!running() || t <= anchor_) return 0;
  // Whole ticks since the anchor: floor, the inverse of tick_time().
  const auto num = static_cast<unsigned __int128>(t - anchor_) * tick_hz();
  return static_cast<std::uint64_t>(num / kPicosPerSecond);
}

Picos SysTick::tick_time(std::uint64_t tick) const {
  const auto num = static_cast<unsigned __int128>(tick) * kPicosPerSecond;
  return anchor_ + static_cast<Picos>((num + tick_hz() - 1) / tick_hz());
}

// From value_ the counter reaches 0 after value_ ticks (or, from 0, reloads first), then every
// LOAD + 1 ticks; LOAD 0 stops it at 0 (ARMv7-M B3.3.1).
std::uint64_t SysTick::zeros_up_to(std::uint64_t ticks) const {
  const std::uint64_t period = std::uint64_t{load_} + 1;
  if (load_ == 0) return value_ != 0 && ticks >= value_ ? 1 : 0;
  const std::uint64_t first = value_ != 0 ? value_ : period;
  return ticks >= first ? (ticks - first) / period + 1 : 0;
}

std::uint32_t SysTick::value_at(Picos t) const {
  const std::uint64_t n = ticks_at(t);
  if (n <= value_) return value_ - static_cast<std::uint32_t>(n);
  if (load_ == 0) return 0;
  const std::uint64_t period = std::uint64_t{load_} + 1;
  return load_ - static_cast<std::uint32_t>((n - value_ - 1) % period);
}

void SysTick::rebase(Picos now) {
  advance(now);
  if (zeros_up_to(ticks_at(now)) > zeros_up_to(ticks_at(flag_from_))) count_flag_ = true;
  flag_from_ = now;
  value_ = value_at(now);
  anchor_ = now;
  pended_to_ = now;
}

Picos SysTick::next_event() const {
  // Each wrap is an event, with or without TICKINT: a loop polling COUNTFLAG is idle until
  // the next one, and the board may skip to it.
  if (!running() || tick_hz() == 0) return kNever;
  const std::uint64_t done = zeros_up_to(ticks_at(pended_to_));
  const std::uint64_t period = std::uint64_t{load_} + 1;
  if (load_ == 0) return done == 0 && value_ != 0 ? tick_time(value_) : kNever;
  const std::uint64_t first = value_ != 0 ? value_ : period;
  return tick_time(first + done * period);
}

void SysTick::advance(Picos now) {
  if (now <= pended_to_) return;
  const bool reached = running() && (ctrl_ & kTickInt) != 0 &&
                       zeros_up_to(ticks_at(now)) > zeros_up_to(ticks_at(pended_to_));
  pended_to_ = now;
  if (reached) exception();
}

void SysTick::set_hclk_hz(std::uint32_t hz, Picos now) {
  if (hz == hclk_hz_) return;
  rebase(now);
  hclk_hz_ = hz;
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size, Picos now) {
  std::uint32_t word = 0;
  switch (offset & ~3u) {
    case kCtrl:
      rebase(now);
      word = ctrl_ | (count_flag_ ? kCountFlag : 0);
      count_flag_ = false;  // a read of CTRL clears COUNTFLAG (ARMv7-M B3.3.3)
      break;
    case kLoad:
      word = load_;
      break;
    case kVal:
      word = value_at(now);
      break;
    case kCalib:
      word = kCalibValue;
      break;
    default:
      break;
  }
  return read_lanes(word, offset, size);
}

void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  const std::uint32_t aligned = offset & ~3u;
  rebase(now);
  switch (aligned) {
    case kCtrl:
      ctrl_ = merge_lanes(ctrl_, value, offset, size) & (kEnable | kTickInt | kClkSource);
      break;
    case kLoad:
      load_ = merge_lanes(load_, value, offset, size) & 0x00FF'FFFF;
      break;
    case kVal:
      value_ = 0;  // any write clears the count and COUNTFLAG (ARMv7-M B3.3.5)
      count_flag_ = false;
      break;
    default:
      break;  // CALIB is read-only
  }
}

}  // namespace sim
