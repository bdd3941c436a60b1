#include "chip/systick.h"

namespace sim {

constexpr RegisterTable<SysTick, 4> SysTick::kRegisters{{{
    {kCtrl, 0, kEnable | kTickInt | kClkSource, &SysTick::ctrl_, &SysTick::read_ctrl},
    {kLoad, 0, 0x00FF'FFFFu, &SysTick::load_},
    {kVal, 0, 0xFFFF'FFFFu, nullptr, &SysTick::read_val, &SysTick::write_val},
    {kCalib, kCalibValue, 0, &SysTick::calib_},
}}};
static_assert(SysTick::kRegisters.well_formed());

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

std::uint32_t SysTick::read_ctrl(Picos now) {
  rebase(now);
  const std::uint32_t word = ctrl_ | (count_flag_ ? kCountFlag : 0);
  count_flag_ = false;  // a read of CTRL clears COUNTFLAG (ARMv7-M B3.3.3)
  return word;
}

std::uint32_t SysTick::read_val(Picos now) {
  return value_at(now);
}

// Any write clears the count and COUNTFLAG (ARMv7-M B3.3.5).
void SysTick::write_val(std::uint32_t /*word*/, Picos /*now*/) {
  value_ = 0;
  count_flag_ = false;
}

// The count so far is taken at the old settings before any of them changes.
void SysTick::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  rebase(now);
  RegisterBlock::write(offset, value, size, now);
}

}  // namespace sim
