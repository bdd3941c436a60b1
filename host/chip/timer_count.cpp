// The timer's time base: the prescaler and the counter between their events (RM0008 15.3.1,
// 15.3.2, 14.3.3), the channels' matches (15.3.8-15.3.10) and the update event.
#include <algorithm>

#include "chip/timer.h"

namespace sim {

namespace {

constexpr std::uint32_t kRollover = 0x1'0000;  // the counter is 16 bits wide

}  // namespace

std::uint64_t Timer::edges_at(Picos t) const {
  if (clock_hz_ == 0 || t <= clock_anchor_) return anchor_edges_;
  std::uint64_t product = 0;
  if (!__builtin_mul_overflow(t - clock_anchor_, std::uint64_t{clock_hz_}, &product)) {
    return anchor_edges_ + product / kPicosPerSecond;  // the common case, without 128 bits
  }
  const auto num = static_cast<unsigned __int128>(t - clock_anchor_) * clock_hz_;
  return anchor_edges_ + static_cast<std::uint64_t>(num / kPicosPerSecond);
}

// The first instant at which `edge` has happened: edges_at() of it is `edge`.
Picos Timer::edge_time(std::uint64_t edge) const {
  if (edge <= anchor_edges_ || clock_hz_ == 0) return clock_anchor_;
  std::uint64_t product = 0;
  if (!__builtin_mul_overflow(edge - anchor_edges_, kPicosPerSecond, &product) &&
      product <= kNever - clock_hz_) {
    const std::uint64_t picos = (product + clock_hz_ - 1) / clock_hz_;
    return picos >= kNever - clock_anchor_ ? kNever : clock_anchor_ + picos;
  }
  const auto num = static_cast<unsigned __int128>(edge - anchor_edges_) * kPicosPerSecond;
  const auto picos = (num + clock_hz_ - 1) / clock_hz_;
  return picos >= kNever - clock_anchor_ ? kNever : clock_anchor_ + static_cast<Picos>(picos);
}

// The prescaler counts timer clock edges from 0 to PSC; the counter moves on the edge that
// takes the prescaler from PSC back to 0.
std::uint64_t Timer::tick_edge(std::uint32_t ticks) const {
  return reference_ + std::uint64_t{ticks} * (std::uint64_t{run_.psc} + 1) - run_.prescaler;
}

// Counter ticks from the reference to the end of its run: the overflow (up to ARR, then 0), the
// underflow (down to 0, then ARR), centre-aligned's turns at ARR and at 0 (15.3.2), or a count
// written above ARR rolling over 0xFFFF, which is no overflow.
std::uint32_t Timer::ticks_to_boundary() const {
  const std::uint32_t count = run_.count;
  const std::uint32_t arr = run_.arr;
  if (!centre_aligned()) {
    if (run_.down) return count + 1;
    return count <= arr ? arr - count + 1 : kRollover - count;
  }
  if (run_.down) return count;  // never 0: a centre-aligned count at 0 is counting up
  return count < arr ? arr - count : kRollover - count;
}

bool Timer::boundary_is_wrap() const {
  if (run_.down) return true;
  return centre_aligned() ? run_.count < run_.arr : run_.count <= run_.arr;
}

// The count `ticks` (1 to the boundary) after the reference.
std::uint16_t Timer::value_after(std::uint32_t ticks) const {
  const std::uint32_t count = run_.count;
  if (!centre_aligned() && ticks == ticks_to_boundary()) return run_.down ? run_.arr : 0;
  return static_cast<std::uint16_t>(run_.down ? count - ticks : count + ticks);
}

// The tick at which an output channel's compare matches the count in this run, or 0.
std::uint32_t Timer::ticks_to_match(unsigned ch, std::uint32_t end) const {
  if (is_input(ch)) return 0;
  const std::uint32_t count = run_.count;
  const std::uint32_t ccr = run_.ccr[ch];
  if (run_.down) {
    if (ccr < count) return count - ccr;
    return !centre_aligned() && ccr == run_.arr ? end : 0;  // the reload to ARR
  }
  if (ccr > count && ccr - count < end) return ccr - count;
  if (ccr == 0) return centre_aligned() && boundary_is_wrap() ? 0 : end;  // the wrap to 0
  return centre_aligned() && ccr - count == end ? end : 0;                // reaching ARR at the top
}

// A match that changes nothing needs no step of its own: its flag is already set and its
// mode leaves OCxREF alone (frozen, forced) or follows the count anyway (PWM, recomputed at
// the next step) on an output nobody watches.
bool Timer::match_matters(unsigned ch) const {
  if (!(sr_ & (kCc1if << ch))) return true;
  // Each compare asks the DMA for a transfer, the flag already set or not.
  if (!is_input(ch) && !(cr2_ & kCcds) && (dier_ & (kCc1de << ch))) return true;
  const unsigned m = mode(ch);
  if (m >= 1 && m <= 3) return true;
  const auto outputs = static_cast<std::uint8_t>((1u << ch) | (ch < 3 ? 1u << (4 + ch) : 0u));
  return m >= 6 && (watched_ & outputs) != 0;
}

Timer::Step Timer::next_step() const {
  const std::uint32_t boundary = ticks_to_boundary();
  std::uint32_t match[kChannels];
  Step next{boundary, true, 0};
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    match[ch] = match_matters(ch) ? ticks_to_match(ch, boundary) : 0;
    if (match[ch] != 0 && match[ch] < next.ticks) next = {match[ch], false, 0};
  }
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (match[ch] == next.ticks) next.matched = static_cast<std::uint8_t>(next.matched | 1u << ch);
  }
  return next;
}

// Moves the reference to the next step and carries out what happens on it.
void Timer::step(const Step& next, bool emit) {
  const std::uint32_t ticks = next.ticks;
  const std::uint64_t edge = tick_edge(ticks);
  const bool wraps = next.boundary && boundary_is_wrap();
  const std::uint8_t matched = next.matched;
  run_.count = value_after(ticks);
  run_.prescaler = 0;
  reference_ = edge;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if ((matched >> ch) & 1u) match(ch);
  }
  if (wraps) {
    if (centre_aligned()) run_.down = !run_.down;
    wrap();
  }
  follow_pwm();
  if (emit) drive_lines(edge_time(edge));
}

// An overflow or an underflow: an update event unless UDIS is set or TIM1's repetition counter
// has not yet reached 0 (14.3.3); counting down reloads ARR, the new one when the event loads
// it (15.3.2).
void Timer::wrap() {
  ++wraps_;
  const bool repeat = advanced() && run_.repetition != 0;
  if (repeat) {
    --run_.repetition;
  } else if ((cr1_ & kUdis) == 0) {
    update_event(true);
    if (cr1_ & kOpm) cr1_ &= ~kCen;  // one-pulse mode stops at the update event (15.3.14)
  }
  if (!centre_aligned() && run_.down) run_.count = run_.arr;
}

// The preload registers reach the active ones (15.3.1); TIM1 reloads its repetition counter
// and, with AOE, sets MOE again (14.4.18).
void Timer::update_event(bool set_flag) {
  run_.psc = static_cast<std::uint16_t>(psc_);
  run_.arr = static_cast<std::uint16_t>(arr_);
  for (unsigned ch = 0; ch < kChannels; ++ch) run_.ccr[ch] = static_cast<std::uint16_t>(ccr_[ch]);
  run_.repetition = static_cast<std::uint8_t>(rcr_);
  run_.prescaler = 0;
  if (set_flag) {
    sr_ |= kUif;
    request_dma(kDmaUpdate);
    for (unsigned ch = 0; ch < kChannels; ++ch) {
      if (cr2_ & kCcds) request_dma(kDmaCc1 + ch);
    }
  }
  if (advanced() && (bdtr_ & kAoe)) bdtr_ |= kMoe;
}

// CCxIF on a match of an output channel; centre-aligned modes 1 and 2 set it only counting
// down or only counting up (15.4.1 CMS). OCxREF as the mode says (15.4.7 OCxM).
void Timer::match(unsigned ch) {
  const std::uint32_t cms = (cr1_ & kCms) >> 5;
  const bool flag = cms == 0 || cms == 3 || (cms == 1) == run_.down;
  if (flag) {
    sr_ |= kCc1if << ch;
    if (!(cr2_ & kCcds)) request_dma(kDmaCc1 + ch);
  }
  const auto bit = static_cast<std::uint8_t>(1u << ch);
  switch (mode(ch)) {
    case 1:  // active on match
      run_.ref = static_cast<std::uint8_t>(run_.ref | bit);
      break;
    case 2:  // inactive on match
      run_.ref = static_cast<std::uint8_t>(run_.ref & ~bit);
      break;
    case 3:  // toggle
      run_.ref = static_cast<std::uint8_t>(run_.ref ^ bit);
      break;
    default:
      break;
  }
}

// PWM mode 1: active while CNT < CCRx counting up, while CNT <= CCRx counting down; mode 2 the
// opposite (15.3.9, 15.3.10).
bool Timer::pwm_level(unsigned ch) const {
  const bool active = run_.down ? run_.count <= run_.ccr[ch] : run_.count < run_.ccr[ch];
  return mode(ch) == 6 ? active : !active;
}

void Timer::follow_pwm() {
  // OCxM's top bit (bits 6 and 14 of each CCMR) marks the forced and PWM modes.
  if (((ccmr_[0] | ccmr_[1]) & 0x4040u) == 0) return;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (is_input(ch)) continue;
    const auto bit = static_cast<std::uint8_t>(1u << ch);
    const unsigned m = mode(ch);
    bool level = (run_.ref & bit) != 0;
    if (m == 4 || m == 5) level = m == 5;  // forced inactive, forced active
    if (m >= 6) level = pwm_level(ch);
    run_.ref = static_cast<std::uint8_t>(level ? run_.ref | bit : run_.ref & ~bit);
  }
}

// The count at `edge`, no later than the next step.
std::uint16_t Timer::count_at(std::uint64_t edge) const {
  if (!counting() || edge <= reference_) return run_.count;
  const std::uint64_t ticks = (edge - reference_ + run_.prescaler) / (std::uint64_t{run_.psc} + 1);
  if (ticks == 0) return run_.count;
  return value_after(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(ticks, ticks_to_boundary())));
}

// Everything due up to `now` carried out, and the reference moved to the edge at `now`: a write
// then acts on the count as it stands.
void Timer::bring_to(Picos now) {
  advance(now);
  const std::uint64_t edge = edges_at(now);
  if (counting() && edge > reference_) {
    const std::uint64_t period = std::uint64_t{run_.psc} + 1;
    const std::uint64_t total = edge - reference_ + run_.prescaler;
    run_.count = count_at(edge);
    run_.prescaler = static_cast<std::uint16_t>(total % period);
  }
  reference_ = std::max(reference_, edge);
}

// Overflows and underflows after which the whole state comes back: both turns of centre-aligned
// counting, TIM1's repetitions, and two passes of a toggling channel.
unsigned Timer::wraps_per_cycle() const {
  unsigned wraps = centre_aligned() ? 2 : 1;
  if (advanced()) wraps *= (rcr_ & 0xFFu) + 1;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (!is_input(ch) && mode(ch) == 3) return wraps * 2;
  }
  return wraps;
}

void Timer::advance(Picos now) {
  if (now < next_step_time_) return;  // nothing due: most calls end here
  const std::uint64_t until = edges_at(now);
  bool stepped = false;
  while (counting()) {
    const Step next = next_step();
    if (tick_edge(next.ticks) > until) break;
    const std::uint64_t wraps = wraps_;
    step(next, true);
    stepped = true;
    const unsigned cycle = wraps_per_cycle();
    if (wraps_ == wraps || wraps_ % cycle != 0) continue;
    // A cycle that ends as it began repeats unchanged while nobody looks: whole cycles are
    // skipped at once.
    if (cycle_marked_ && run_ == cycle_run_ && sr_ == cycle_sr_ && reference_ > cycle_edge_) {
      const std::uint64_t length = reference_ - cycle_edge_;
      const std::uint64_t cycles = (until - reference_) / length;
      reference_ += cycles * length;
      wraps_ += cycles * cycle;
    }
    cycle_run_ = run_;
    cycle_sr_ = sr_;
    cycle_edge_ = reference_;
    cycle_marked_ = true;
  }
  if (stepped) compute_next_event();
}

// Whether the step sets a flag SR does not yet show: UIF at an update event, CCxIF at a match.
bool Timer::raises_clear_flag(const Step& next) const {
  const bool update = next.boundary && boundary_is_wrap() && !(cr1_ & kUdis) &&
                      !(advanced() && run_.repetition != 0);
  if (update && !(sr_ & kUif)) return true;
  const std::uint32_t cms = (cr1_ & kCms) >> 5;
  const bool flags = cms == 0 || cms == 3 || (cms == 1) == run_.down;
  return flags && ((next.matched << 1) & ~sr_) != 0;
}

// The next step that changes what a read, an interrupt or a watched pin shows, found by
// running a copy ahead (its lines are not copied, so it drives nothing). Two cycles with
// nothing to show mean there never will be, until something is written.
void Timer::compute_next_event() {
  next_event_ = kNever;
  next_step_time_ = kNever;
  if (!counting()) return;
  const Step first = next_step();
  next_step_time_ = edge_time(tick_edge(first.ticks));
  // A DMA request enabled: each step may raise one, which the controller must see at its time.
  if (dma_enabled()) {
    next_event_ = next_step_time_;
    return;
  }
  // Most often the very next step raises a flag that is clear: no need to look further.
  if (raises_clear_flag(first)) {
    next_event_ = next_step_time_;
    return;
  }
  // With no pin watched and nothing that stops the count or sets MOE, only a flag can show,
  // and once every flag counting can raise is set, nothing will until SR is written.
  const bool quiet = watched_ == 0 && !(cr1_ & kOpm) && !(advanced() && (bdtr_ & kAoe));
  std::uint32_t raisable = (cr1_ & kUdis) ? 0 : kUif;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (!is_input(ch)) raisable |= kCc1if << ch;
  }
  if (quiet && (raisable & ~sr_) == 0) return;
  Timer ahead(*this);
  const Visible now = visible();
  const std::uint64_t budget = wraps_ + 2 * std::uint64_t{wraps_per_cycle()} + 2;
  while (ahead.counting() && ahead.wraps_ <= budget) {
    const Step next = ahead.next_step();
    const std::uint64_t edge = ahead.tick_edge(next.ticks);
    ahead.step(next, false);
    if (!(ahead.visible() == now)) {
      next_event_ = edge_time(edge);
      return;
    }
  }
}

}  // namespace sim
