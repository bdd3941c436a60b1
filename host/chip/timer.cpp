// The timers' registers (RM0008 15.4 for TIM2-TIM4, 14.4 for TIM1), their outputs and their
// interrupt lines.
#include "chip/timer.h"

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
  const unsigned select = (ccmr_[ch / 2] >> (8 * (ch % 2))) & 3u;
  const unsigned ti = select == 1 ? ch : ch ^ 1u;
  if (ti == 0 && (cr2_ & kTi1s)) return (bit(inputs_, 0) != bit(inputs_, 1)) != bit(inputs_, 2);
  return bit(inputs_, ti);
}

// The count goes into CCRx; CCxOF tells that an earlier capture was not read (15.3.5).
void Timer::capture(unsigned ch, Picos now) {
  if (sr_ & (kCc1if << ch)) sr_ |= kCc1of << ch;
  sr_ |= kCc1if << ch;
  if (!(cr2_ & kCcds)) request_dma(kDmaCc1 + ch);
  ccr_[ch] = count_at(edges_at(now));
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
    const unsigned every = 1u << ((ccmr_[ch / 2] >> (8 * (ch % 2) + 2)) & 3u);
    if (++capture_count_[ch] < every) continue;
    capture_count_[ch] = 0;
    capture(ch, now);
  }
  after_change(now);
}

// EGR: UG restarts the count (at 0, or at ARR counting down) and the prescaler, with an update
// event unless UDIS; URS keeps UIF clear for it. CCxG sets CCxIF (an input channel captures);
// TG, COMG and BG set their flags, and BG, a break, clears MOE (15.4.6, 14.4.6).
void Timer::generate(std::uint32_t egr, Picos now) {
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

void Timer::write_cr1(std::uint32_t value, Picos now) {
  std::uint32_t next = value & kCr1Writable;
  // DIR is the counter's to set in centre-aligned mode (15.4.1).
  if (centre_aligned()) next = (next & ~kDir) | (cr1_ & kDir);
  cr1_ = next;
  if (!centre_aligned()) {
    run_.down = (cr1_ & kDir) != 0;
  } else if (run_.count == 0) {
    run_.down = false;
  }
  reference_ = std::max(reference_, edges_at(now));
}

// CCxS can be written only while the channel is off (CCxE 0); forced levels act at once.
void Timer::write_ccmr(unsigned index, std::uint32_t value) {
  std::uint32_t next = value & 0xFFFFu;
  for (unsigned half = 0; half < 2; ++half) {
    const unsigned ch = 2 * index + half;
    const std::uint32_t select = 3u << (8 * half);
    if (bit(ccer_, 4 * ch)) next = (next & ~select) | (ccmr_[index] & select);
  }
  ccmr_[index] = next;
}

bool Timer::has_register(std::uint32_t offset) const {
  const std::uint32_t reg = register_offset(offset);
  if (reg > kDmar) return false;
  return advanced() || (reg != kRcr && reg != kBdtr);
}

std::uint32_t Timer::register_value(std::uint32_t reg, Picos now) {
  switch (reg) {
    case kCr1:
      return centre_aligned() ? (cr1_ & ~kDir) | (run_.down ? kDir : 0) : cr1_;
    case kCr2:
      return cr2_;
    case kSmcr:
      return smcr_;
    case kDier:
      return dier_;
    case kSr:
      return sr_;
    case kCcmr1:
    case kCcmr2:
      return ccmr_[(reg - kCcmr1) / 4];
    case kCcer:
      return ccer_;
    case kCnt:
      return count_at(edges_at(now));
    case kPsc:
      return psc_;
    case kArr:
      return arr_;
    case kRcr:
      return rcr_;
    case kBdtr:
      return bdtr_;
    case kDcr:
      return dcr_;
    case kDmar: {
      // One transfer of a DMA burst: the register DBA points at (15.4.19).
      const std::uint32_t target = 4 * (dcr_ & 0x1Fu);
      return target != kDmar && has_register(target) ? register_value(target, now) : 0;
    }
    default:
      break;
  }
  if (reg >= kCcr1 && reg < kCcr1 + 4 * kChannels) {
    const unsigned ch = (reg - kCcr1) / 4;
    // Reading a captured value clears CCxIF (15.4.5).
    if (is_input(ch)) sr_ &= ~(kCc1if << ch);
    return ccr_[ch];
  }
  return 0;  // EGR is write-only
}

std::uint32_t Timer::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  const std::uint32_t reg = register_offset(offset);
  const std::uint32_t sr = sr_;
  const std::uint32_t word = register_value(reg, now);
  if (sr_ != sr) after_change(now);
  return read_lanes(word, offset, size);
}

std::uint32_t Timer::peek(std::uint32_t offset, unsigned size, Picos now) const {
  Timer copy(*this);  // its lines are not copied: nothing of the read leaves it
  return copy.read(offset, size, now);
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

void Timer::write_register(std::uint32_t reg, std::uint32_t value, Picos now) {
  const Writable& bits = advanced() ? kAdvancedBits : kGeneralBits;
  switch (reg) {
    case kCr1:
      write_cr1(value, now);
      return;
    case kCr2:
      cr2_ = value & bits.cr2;
      return;
    case kSmcr:  // kept, but the slave modes are left out
      smcr_ = value & kSmcrWritable;
      return;
    case kDier:
      dier_ = value & bits.dier;
      return;
    case kSr:  // rc_w0: a 0 clears, a 1 leaves the flag
      sr_ &= value | ~bits.sr;
      return;
    case kEgr:
      generate(value & bits.egr, now);
      return;
    case kCcmr1:
    case kCcmr2:
      write_ccmr((reg - kCcmr1) / 4, value);
      return;
    case kCcer:
      for (unsigned ch = 0; ch < kChannels; ++ch) {
        if (!bit(value, 4 * ch)) capture_count_[ch] = 0;  // the input prescaler restarts
      }
      ccer_ = value & bits.ccer;
      return;
    case kCnt:
      run_.count = static_cast<std::uint16_t>(value);
      if (centre_aligned() && run_.count == 0) run_.down = false;
      return;
    case kPsc:  // the prescaler takes it at the next update event
      psc_ = value & 0xFFFFu;
      return;
    case kArr:
      arr_ = value & 0xFFFFu;
      if (!(cr1_ & kArpe)) run_.arr = static_cast<std::uint16_t>(arr_);
      return;
    case kRcr:
      rcr_ = value & 0xFFu;
      return;
    case kBdtr:  // LOCK's write protection is left out
      bdtr_ = value & 0xFFFFu;
      return;
    case kDcr:
      dcr_ = value & kDcrWritable;
      return;
    case kDmar: {
      const std::uint32_t target = 4 * (dcr_ & 0x1Fu);
      if (target != kDmar && has_register(target)) write_register(target, value, now);
      return;
    }
    default:
      break;
  }
  if (reg >= kCcr1 && reg < kCcr1 + 4 * kChannels) {
    const unsigned ch = (reg - kCcr1) / 4;
    if (is_input(ch)) return;  // a captured value is read-only
    ccr_[ch] = value & 0xFFFFu;
    if (!preloaded(ch)) run_.ccr[ch] = static_cast<std::uint16_t>(ccr_[ch]);
  }
}

void Timer::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  const std::uint32_t reg = register_offset(offset);
  bring_to(now);
  std::uint32_t word = 0;
  if (reg == kSr) {
    word = merge_lanes(0xFFFF'FFFFu, value, offset, size);  // the other lanes clear nothing
  } else if (reg == kEgr) {
    word = written_lanes(value, offset, size);
  } else {
    const std::uint32_t sr = sr_;
    word = merge_lanes(reg == kDmar ? 0 : register_value(reg, now), value, offset, size);
    sr_ = sr;  // the merge's read of a captured CCRx clears nothing
  }
  write_register(reg, word, now);
  after_change(now);
}

}  // namespace sim
