#include "chip/wwdg.h"

#include <algorithm>

namespace sim {

// RM0008 20.6: CR resets to 0x7F, CFR to 0x7F, SR to 0; EWIF is rc_w0.
constexpr RegisterTable<Wwdg, 3> Wwdg::kRegisters{{{
    {kCr, 0x7F, 0xFF, &Wwdg::cr_, &Wwdg::read_cr, &Wwdg::write_cr},
    {kCfr, 0x7F, 0x3FF, &Wwdg::cfr_, nullptr, &Wwdg::write_cfr},
    {kSr, 0, kEwif, &Wwdg::sr_, nullptr, &Wwdg::write_sr},
}}};
static_assert(Wwdg::kRegisters.well_formed());

void Wwdg::reset() {
  kRegisters.reset(*this);
  start_ = 0x7F;
  done_ = 0;
  irq_driven_ = false;
}

std::uint32_t Wwdg::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  return RegisterBlock::read(offset, size, now);
}

Picos Wwdg::tick_time(std::uint64_t tick) const {
  if (hz_ == 0) return kNever;
  return anchor_ + cycles_to_picos(tick * tick_cycles(), hz_);
}

// The last tick k with tick_time(k) <= t: k x period x 10^12 / hz rounded down is at most t.
std::uint64_t Wwdg::ticks_at(Picos t) const {
  if (hz_ == 0 || t < anchor_) return 0;
  const auto num = static_cast<unsigned __int128>(t - anchor_ + 1) * hz_ - 1;
  return static_cast<std::uint64_t>(
      num / (static_cast<unsigned __int128>(tick_cycles()) * kPicosPerSecond));
}

// The first tick after those acted on at which the count becomes `count`.
std::uint64_t Wwdg::next_tick_with(std::uint32_t count) const {
  std::uint64_t tick = (start_ - count) & 0x7Fu;
  if (tick <= done_) tick += (done_ - tick) / 128 * 128 + 128;
  return tick;
}

// The count at `now` becomes the anchor (the prescaler's phase starts anew).
void Wwdg::rebase(Picos now) {
  advance(now);
  start_ = count_after(ticks_at(now));
  anchor_ = now;
  done_ = 0;
}

void Wwdg::set_clock(std::uint32_t hz, Picos now) {
  if (hz == hz_) return;
  rebase(now);
  hz_ = hz;
}

std::uint32_t Wwdg::read_cr(Picos now) {
  return (cr_ & kWdga) | count_after(ticks_at(now));
}

// 20.3: with the watchdog on, a reload while the count is above W resets, and so does a
// count written with T6 clear. WDGA, once set, is cleared only by a reset.
void Wwdg::write_cr(std::uint32_t word, Picos now) {
  advance(now);
  const bool was_active = (cr_ & kWdga) != 0;
  const std::uint32_t count = count_after(ticks_at(now));
  cr_ = (word & 0x7Fu) | ((word | cr_) & kWdga);
  start_ = cr_ & 0x7Fu;
  anchor_ = now;
  done_ = 0;
  if ((was_active && count > (cfr_ & 0x7Fu)) || ((cr_ & kWdga) && !(cr_ & kT6))) {
    reset_request();
  }
}

// EWI, once set, is cleared only by a reset.
void Wwdg::write_cfr(std::uint32_t word, Picos now) {
  rebase(now);
  cfr_ = (word & 0x1FFu) | ((word | cfr_) & kEwi);
  drive_irq();
}

void Wwdg::write_sr(std::uint32_t word, Picos now) {
  advance(now);
  sr_ &= word | ~kEwif;
  drive_irq();
}

// Each tick shows in CR's count, so each is an event while the counter runs.
Picos Wwdg::next_event() const {
  return tick_time(done_ + 1);
}

// The ticks since the last look, with the watchdog on: EWIF if the count reached 0x40 among
// them, a reset if it went on to 0x3F.
void Wwdg::advance(Picos now) {
  const std::uint64_t ticks = ticks_at(now);
  if (ticks <= done_) return;
  const bool active = (cr_ & kWdga) != 0;
  if (active && next_tick_with(0x40) <= ticks) sr_ |= kEwif;
  const bool expired = active && next_tick_with(0x3F) <= ticks;
  done_ = ticks;
  drive_irq();
  if (expired) reset_request();
}

void Wwdg::drive_irq() {
  if (irq_level() == irq_driven_) return;
  irq_driven_ = irq_level();
  irq_(irq_driven_);
}

}  // namespace sim
