// The timers' registers (RM0008 15.4 for TIM2-TIM4, 14.4 for TIM1), their outputs and their
// interrupt lines.
#include "chip/timer.h"

#include <algorithm>

#include "chip/register_access.h"

namespace sim {

namespace {

// Bits a write may change; the rest read 0 (reserved). Advanced-control first, then
// general-purpose, which lacks the break, commutation and complementary-output bits.
struct Writable {
  std::uint32_t cr2, dier, sr, egr, ccer;
};
constexpr Writable kAdvancedBits{0x7FFD, 0x7FFF, 0x1EFF, 0xFF, 0x3FFF};
constexpr Writable kGeneralBits{0xF8, 0x5F5F, 0x1E5F, 0x5F, 0x3333};

const Writable& writable(bool advanced) {
  return advanced ? kAdvancedBits : kGeneralBits;
}

constexpr std::uint32_t kCr1Writable = 0x3FF;
constexpr std::uint32_t kSmcrWritable = 0xFFF7;
constexpr std::uint32_t kDcrWritable = 0x1F1F;
constexpr std::uint32_t kTi1s = 1u << 7;   // CR2: TI1 is CH1 XOR CH2 XOR CH3
constexpr std::uint32_t kOssi = 1u << 10;  // BDTR
constexpr unsigned kOis1Shift = 8;         // CR2: OIS1, OIS1N, OIS2, ... from bit 8

constexpr bool bit(std::uint32_t word, unsigned n) {
  return ((word >> n) & 1u) != 0;
}

}  // namespace

Timer::Visible Timer::visible() const {
  return {sr_, cr1_ & ~kDir, bdtr_ & kMoe, static_cast<std::uint8_t>(outputs() & watched_)};
}

bool Timer::interrupt_level(unsigned line) const {
  const std::uint32_t pending = sr_ & dier_;
  if (!advanced()) return line == 0 && (pending & 0x5Fu) != 0;
  static constexpr std::uint32_t kSources[kIrqLines] = {kBif, kUif, kTif | kComif, 0x1Eu};
  return line < kIrqLines && (pending & kSources[line]) != 0;
}

// CCxE enables OCx; on TIM1 CCxNE enables OCxN, the complement of OCxREF when both are on
// and OCxREF itself when OCxN is on alone, and MOE gates both: without it an enabled output
// takes its idle level from OISx when OSSI is set (14.4.9, table 83). Dead time and the break
// input are left out.
std::uint8_t Timer::outputs() const {
  std::uint8_t levels = 0;
  if (ccer_ == 0) return 0;  // every channel off
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (is_input(ch)) continue;
    const bool ref = bit(run_.ref, ch);
    const bool enabled = bit(ccer_, 4 * ch);
    const bool polarity = bit(ccer_, 4 * ch + 1);
    const bool n_enabled = advanced() && ch < 3 && bit(ccer_, 4 * ch + 2);
    const bool n_polarity = bit(ccer_, 4 * ch + 3);
    bool out = enabled && ref != polarity;
    bool n_out = n_enabled && (enabled ? !ref : ref) != n_polarity;
    if (advanced() && !(bdtr_ & kMoe)) {
      const bool idle = (bdtr_ & kOssi) != 0;
      out = idle && enabled && bit(cr2_, kOis1Shift + 2 * ch);
      n_out = idle && n_enabled && bit(cr2_, kOis1Shift + 2 * ch + 1);
    }
    if (out) levels = static_cast<std::uint8_t>(levels | 1u << ch);
    if (n_out) levels = static_cast<std::uint8_t>(levels | 1u << (4 + ch));
  }
  return levels;
}

std::uint8_t Timer::driven_outputs() const {
  std::uint8_t driven = 0;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (is_input(ch)) continue;
    const bool gated = advanced() && !(bdtr_ & kMoe) && !(bdtr_ & kOssi);
    if (bit(ccer_, 4 * ch) && !gated) driven = static_cast<std::uint8_t>(driven | 1u << ch);
    if (advanced() && ch < 3 && bit(ccer_, 4 * ch + 2) && !gated) {
      driven = static_cast<std::uint8_t>(driven | 1u << (4 + ch));
    }
  }
  return driven;
}

// An event with its DMA request enabled (15.4.4 DIER) asks the controller for a transfer.
void Timer::request_dma(unsigned index) {
  const std::uint32_t enable = index == kDmaUpdate ? kUde : kCc1de << (index - kDmaCc1);
  if (dier_ & enable) dma_pulses_ = static_cast<std::uint8_t>(dma_pulses_ | 1u << index);
}

void Timer::drive_lines(Picos now) {
  const std::uint8_t pulses = dma_pulses_;
  dma_pulses_ = 0;
  for (unsigned i = 0; i < kDmaRequests; ++i) {
    if (!bit(pulses, i)) continue;
    dma_[i](true, now);
    dma_[i](false, now);
  }
  const std::uint8_t levels = outputs();
  if (levels != driven_levels_) {
    driven_levels_ = levels;
    outputs_changed(levels, now);
  }
  for (unsigned line = 0; line < kIrqLines; ++line) {
    const bool level = interrupt_level(line);
    if (level == bit(irq_levels_, line)) continue;
    irq_levels_ = static_cast<std::uint8_t>(irq_levels_ ^ (1u << line));
    irq_[line](level);
  }
}

// After a register changed: outputs and lines follow, and the next event is found anew.
void Timer::after_change(Picos now) {
  cycle_marked_ = false;
  follow_pwm();
  drive_lines(now);
  compute_next_event();
}

void Timer::set_clock(std::uint32_t hz, Picos now) {
  if (hz == clock_hz_) return;
  bring_to(now);
  anchor_edges_ = edges_at(now);
  clock_anchor_ = now;
  clock_hz_ = hz;
  compute_next_event();
}

void Timer::set_watched_outputs(std::uint8_t mask) {
  if (mask == watched_) return;
  watched_ = mask;
  compute_next_event();
}

// CCxS 01 takes the channel's own input, 10 its neighbour's (TI2 for channel 1, TI1 for 2, TI4
// for 3, TI3 for 4); 11 (TRC, the slave controller's trigger) is left out.
bool Timer::channel_input(unsigned ch) const {
  const unsigned select = ccmr_byte(ch) & 3u;
  const unsigned ti = select == 1 ? ch : ch ^ 1u;
  if (ti == 0 && (cr2_ & kTi1s)) return (bit(inputs_, 0) != bit(inputs_, 1)) != bit(inputs_, 2);
  return bit(inputs_, ti);
}

// The count goes into CCRx; CCxOF tells that an earlier capture was not read (15.3.5).
void Timer::capture(unsigned ch, Picos now) {
  if (sr_ & (kCc1if << ch)) sr_ |= kCc1of << ch;
  sr_ |= kCc1if << ch;
  if (!(cr2_ & kCcds)) request_dma(kDmaCc1 + ch);
  ccr(ch) = count_at(edges_at(now));
}

// An edge of the selected polarity (CCxP 0: rising) counts towards ICxPSC's 1, 2, 4 or 8
// events a capture. The input filter is left out.
void Timer::set_input(unsigned channel, bool level, Picos now) {
  if (channel >= kChannels || bit(inputs_, channel) == level) return;
  bool capturing = false;
  for (unsigned ch = 0; ch < kChannels; ++ch) capturing |= is_input(ch) && bit(ccer_, 4 * ch);
  if (!capturing) {  // no channel takes edges: the level is all there is to keep
    inputs_ = static_cast<std::uint8_t>(inputs_ ^ (1u << channel));
    return;
  }
  bring_to(now);
  bool before[kChannels];
  for (unsigned ch = 0; ch < kChannels; ++ch) before[ch] = channel_input(ch);
  inputs_ = static_cast<std::uint8_t>(inputs_ ^ (1u << channel));
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    const bool after = channel_input(ch);
    if (!is_input(ch) || !bit(ccer_, 4 * ch) || after == before[ch]) continue;
    const bool falling = bit(ccer_, 4 * ch + 1);
    if (after == falling) continue;
    const unsigned every = 1u << ((ccmr_byte(ch) >> 2) & 3u);
    if (++capture_count_[ch] < every) continue;
    capture_count_[ch] = 0;
    capture(ch, now);
  }
  after_change(now);
}

// TIM1's registers (14.4.20); a general-purpose timer answers all but RCR and BDTR (15.4.19).
// Each row's writable bits are TIM1's; a general-purpose timer's write action takes its own,
// which are fewer: it lacks the break, commutation and complementary-output bits.
constexpr RegisterTable<Timer, 20> Timer::kRegisters{{{
    {kCr1, 0, kCr1Writable, &Timer::cr1_, &Timer::read_cr1, &Timer::write_cr1},
    {kCr2, 0, kAdvancedBits.cr2, &Timer::cr2_, nullptr, &Timer::write_cr2},
    {kSmcr, 0, kSmcrWritable, &Timer::smcr_},  // kept, but the slave modes are left out
    {kDier, 0, kAdvancedBits.dier, &Timer::dier_, nullptr, &Timer::write_dier},
    {kSr, 0, kAdvancedBits.sr, &Timer::sr_, nullptr, &Timer::write_sr},
    {kEgr, 0, kAdvancedBits.egr, nullptr, nullptr, &Timer::write_egr},  // write-only
    {kCcmr1, 0, 0xFFFFu, &Timer::ccmr1_, nullptr, &Timer::write_ccmr<0>},
    {kCcmr2, 0, 0xFFFFu, &Timer::ccmr2_, nullptr, &Timer::write_ccmr<1>},
    {kCcer, 0, kAdvancedBits.ccer, &Timer::ccer_, nullptr, &Timer::write_ccer},
    {kCnt, 0, 0xFFFFu, nullptr, &Timer::read_cnt, &Timer::write_cnt},
    {kPsc, 0, 0xFFFFu, &Timer::psc_},  // the prescaler takes it at the next update event
    {kArr, 0xFFFF, 0xFFFFu, &Timer::arr_, nullptr, &Timer::write_arr},
    {kRcr, 0, 0xFFu, &Timer::rcr_},
    {kCcr1, 0, 0xFFFFu, &Timer::ccr1_, &Timer::read_ccr<0>, &Timer::write_ccr<0>},
    {kCcr1 + 4, 0, 0xFFFFu, &Timer::ccr2_, &Timer::read_ccr<1>, &Timer::write_ccr<1>},
    {kCcr1 + 8, 0, 0xFFFFu, &Timer::ccr3_, &Timer::read_ccr<2>, &Timer::write_ccr<2>},
    {kCcr1 + 12, 0, 0xFFFFu, &Timer::ccr4_, &Timer::read_ccr<3>, &Timer::write_ccr<3>},
    {kBdtr, 0, 0xFFFFu, &Timer::bdtr_},  // LOCK's write protection is left out
    {kDcr, 0, kDcrWritable, &Timer::dcr_},
    {kDmar, 0, 0xFFFF'FFFFu, nullptr, &Timer::read_dmar, &Timer::write_dmar},
}}};
static_assert(Timer::kRegisters.well_formed());

// DIR is the counter's to set in centre-aligned mode, and reads as its direction (15.4.1).
std::uint32_t Timer::read_cr1(Picos /*now*/) {
  return centre_aligned() ? (cr1_ & ~kDir) | (run_.down ? kDir : 0) : cr1_;
}

void Timer::write_cr1(std::uint32_t word, Picos now) {
  std::uint32_t next = word;
  if (centre_aligned()) next = (next & ~kDir) | (cr1_ & kDir);
  cr1_ = next;
  if (!centre_aligned()) {
    run_.down = (cr1_ & kDir) != 0;
  } else if (run_.count == 0) {
    run_.down = false;
  }
  reference_ = std::max(reference_, edges_at(now));
}

void Timer::write_cr2(std::uint32_t word, Picos /*now*/) {
  cr2_ = word & writable(advanced()).cr2;
}

void Timer::write_dier(std::uint32_t word, Picos /*now*/) {
  dier_ = word & writable(advanced()).dier;
}

// rc_w0: a 0 clears, a 1 leaves the flag.
void Timer::write_sr(std::uint32_t word, Picos /*now*/) {
  sr_ &= word | ~writable(advanced()).sr;
}

// UG restarts the count (at 0, or at ARR counting down) and the prescaler, with an update
// event unless UDIS; URS keeps UIF clear for it. CCxG sets CCxIF (an input channel captures);
// TG, COMG and BG set their flags, and BG, a break, clears MOE (15.4.6, 14.4.6).
void Timer::write_egr(std::uint32_t word, Picos now) {
  const std::uint32_t egr = word & writable(advanced()).egr;
  if (egr & kUif) {
    if (!(cr1_ & kUdis)) update_event(!(cr1_ & kUrs));
    run_.prescaler = 0;
    reference_ = edges_at(now);
    const bool down = !centre_aligned() && (cr1_ & kDir);
    run_.count = down ? run_.arr : 0;
    if (centre_aligned()) run_.down = false;
  }
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (!(egr & (kCc1if << ch))) continue;
    if (is_input(ch)) {
      capture(ch, now);
    } else {
      sr_ |= kCc1if << ch;
      if (!(cr2_ & kCcds)) request_dma(kDmaCc1 + ch);
    }
  }
  sr_ |= egr & (kTif | kComif | kBif);
  if (egr & kBif) bdtr_ &= ~kMoe;
}

// CCxS can be written only while the channel is off (CCxE 0); forced levels act at once.
template <unsigned Index>
void Timer::write_ccmr(std::uint32_t word, Picos /*now*/) {
  std::uint32_t& ccmr = Index == 0 ? ccmr1_ : ccmr2_;
  std::uint32_t next = word;
  for (unsigned half = 0; half < 2; ++half) {
    const unsigned ch = 2 * Index + half;
    const std::uint32_t select = 3u << (8 * half);
    if (bit(ccer_, 4 * ch)) next = (next & ~select) | (ccmr & select);
  }
  ccmr = next;
}

// A channel switched off restarts its input prescaler.
void Timer::write_ccer(std::uint32_t word, Picos /*now*/) {
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    if (!bit(word, 4 * ch)) capture_count_[ch] = 0;
  }
  ccer_ = word & writable(advanced()).ccer;
}

std::uint32_t Timer::read_cnt(Picos now) {
  return count_at(edges_at(now));
}

void Timer::write_cnt(std::uint32_t word, Picos /*now*/) {
  run_.count = static_cast<std::uint16_t>(word);
  if (centre_aligned() && run_.count == 0) run_.down = false;
}

// Without ARPE the new period acts at once; with it, at the next update event.
void Timer::write_arr(std::uint32_t word, Picos /*now*/) {
  arr_ = word;
  if (!(cr1_ & kArpe)) run_.arr = static_cast<std::uint16_t>(arr_);
}

// Reading a captured value clears CCxIF (15.4.5).
template <unsigned Channel>
std::uint32_t Timer::read_ccr(Picos /*now*/) {
  if (is_input(Channel)) sr_ &= ~(kCc1if << Channel);
  return ccr(Channel);
}

// A captured value is read-only; a compare value without preload acts at once.
template <unsigned Channel>
void Timer::write_ccr(std::uint32_t word, Picos /*now*/) {
  if (is_input(Channel)) return;
  ccr(Channel) = word;
  if (!preloaded(Channel)) run_.ccr[Channel] = static_cast<std::uint16_t>(word);
}

// One transfer of a DMA burst reaches the register DBA points at (15.4.19); none when that is
// DMAR itself or a register the timer lacks.
std::uint32_t Timer::dma_target() const {
  const std::uint32_t target = 4 * (dcr_ & 0x1Fu);
  return target != kDmar && has_register(target) ? target : kDmar;
}

std::uint32_t Timer::read_dmar(Picos now) {
  const std::uint32_t target = dma_target();
  return target != kDmar ? kRegisters.read(*this, target, 4, now) : 0;
}

void Timer::write_dmar(std::uint32_t word, Picos now) {
  const std::uint32_t target = dma_target();
  if (target != kDmar) kRegisters.write(*this, target, word, 4, now);
}

bool Timer::has_register(std::uint32_t offset) const {
  const std::uint32_t reg = register_offset(offset);
  if (!advanced() && (reg == kRcr || reg == kBdtr)) return false;
  return kRegisters.has_register(offset);
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  const std::uint32_t sr = sr_;
  const std::uint32_t word = RegisterBlock::read(offset, size, now);
  if (sr_ != sr) after_change(now);
  return word;
}

void Timer::reset() {
  Timer fresh(kind_);
  fresh.clock_hz_ = clock_hz_;
  fresh.clock_anchor_ = clock_anchor_;
  fresh.anchor_edges_ = anchor_edges_;
  fresh.reference_ = reference_;
  fresh.inputs_ = inputs_;
  fresh.watched_ = watched_;
  *this = fresh;  // the lines stay connected (core/line.h); the board drives them anew
}

// CNT keeps no value of its own: a half-word write keeps the count in the lanes it leaves.
void Timer::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  bring_to(now);
  if (register_offset(offset) == kCnt && size < 4) {
    value = merge_lanes(read_cnt(now), value, offset, size);
    offset = kCnt;
    size = 4;
  }
  RegisterBlock::write(offset, value, size, now);
  after_change(now);
}

}  // namespace sim
