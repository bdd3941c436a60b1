// The ADC's control register, its calibration and its conversions (RM0008 11.3-11.9).
#include <algorithm>

#include "chip/adc.h"

namespace sim {

std::uint32_t Adc::jofr(unsigned index) const {
  const std::uint32_t values[4] = {jofr1_, jofr2_, jofr3_, jofr4_};
  return values[index % 4];
}

std::uint32_t& Adc::jdr(unsigned index) {
  std::uint32_t* const registers[4] = {&jdr1_, &jdr2_, &jdr3_, &jdr4_};
  return *registers[index % 4];
}

// ADON from 0 wakes the converter, which needs t_STAB before it converts; a 1 written to
// ADON while it is already set, with no other bit changed, starts the regular group (11.3.1,
// 11.12.3). CAL starts a calibration; RSTCAL's reset of the calibration registers is done
// at once. SWSTART and JSWSTART start their group when 111 selects them as its trigger and
// the trigger is enabled; each clears as its conversion starts.
void Adc::write_cr2(std::uint32_t word, Picos now) {
  const std::uint32_t before = cr2_;
  const bool restart = word == before;
  std::uint32_t next = word;
  if (kind_ == Kind::kAdc2) next &= ~kTsvrefe;  // reserved on ADC2
  next &= ~kRstcal;
  if (!(next & kAdon)) {
    cr2_ = next & ~(kCal | kSwstart | kJswstart);
    if (before & kAdon) power_down();
    return;
  }
  if (!(before & kAdon)) {
    cr2_ = next & ~(kCal | kSwstart | kJswstart);
    ready_at_ = now + kStabilisation;
    return;
  }
  // CAL is set by software and cleared by the hardware alone.
  if (before & kCal) {
    next |= kCal;
  } else if ((next & kCal) && clock_hz_ != 0 && converting_ == Group::kNone) {
    calibration_end_ = std::max(now, ready_at_) + cycles_to_picos(kCalibrationCycles, clock_hz_);
  } else {
    next &= ~kCal;
  }
  cr2_ = next;
  const unsigned extsel = (cr2_ >> kExtselShift) & 7u;
  const unsigned jextsel = (cr2_ >> kJextselShift) & 7u;
  if ((cr2_ & kJswstart) && (cr2_ & kJexttrig) && jextsel == kSoftwareTrigger) {
    start_injected(now);
  }
  if (restart || ((cr2_ & kSwstart) && (cr2_ & kExttrig) && extsel == kSoftwareTrigger)) {
    start_regular(now);
  }
}

void Adc::trigger(bool injected, unsigned source, Picos now) {
  advance(now);
  if (injected) {
    if ((cr2_ & kJexttrig) && ((cr2_ >> kJextselShift) & 7u) == source) start_injected(now);
  } else if ((cr2_ & kExttrig) && ((cr2_ >> kExtselShift) & 7u) == source) {
    start_regular(now);
  }
  update_irq();
}

void Adc::start_by_master(bool injected, Picos now) {
  advance(now);
  if (injected) {
    start_injected(now);
  } else {
    start_regular(now);
  }
  update_irq();
}

// ADON cleared: the converter stops and its calibration with it (11.3.1).
void Adc::power_down() {
  calibration_end_ = kNever;
  conversion_end_ = kNever;
  converting_ = Group::kNone;
  regular_pending_ = false;
}

// A regular trigger while the group runs is not taken; during the injected group it waits for
// the group's end (11.3.7).
void Adc::start_regular(Picos now) {
  cr2_ &= ~kSwstart;
  if (!powered() || clock_hz_ == 0 || calibration_end_ != kNever) return;
  if (converting_ == Group::kRegular || regular_pending_) return;
  sr_ |= kStrt;
  if (cr1_ & kDiscen) {
    burst_left_ = ((cr1_ >> kDiscnumShift) & 7u) + 1;
  } else {
    regular_index_ = 0;
  }
  if (regular_simultaneous()) master_started(false, now);
  if (converting_ == Group::kInjected) {
    regular_pending_ = true;
    return;
  }
  begin(Group::kRegular, now);
}

// An injected trigger during a regular conversion resets it: the injected group is converted,
// then the regular group resumes at the channel it left (11.3.7 triggered injection).
void Adc::start_injected(Picos now) {
  cr2_ &= ~kJswstart;
  if (!powered() || clock_hz_ == 0 || calibration_end_ != kNever) return;
  if (converting_ == Group::kInjected) return;
  sr_ |= kJstrt;
  if (!(cr1_ & kJdiscen)) injected_index_ = 0;
  if (injected_simultaneous()) master_started(true, now);
  if (converting_ == Group::kRegular) regular_pending_ = true;
  begin(Group::kInjected, now);
}

void Adc::begin(Group group, Picos now) {
  converting_ = group;
  channel_ = group == Group::kRegular ? regular_channel(regular_index_)
                                      : injected_channel(injected_index_);
  conversion_end_ = std::max(now, ready_at_) + conversion_time(channel_);
}

Picos Adc::next_event() const {
  return std::min(calibration_end_, conversion_end_);
}

void Adc::advance(Picos now) {
  while (next_event() <= now) {
    if (calibration_end_ <= conversion_end_) {
      // The calibration code is left in DR (11.4); the model's converter is ideal: 0.
      calibration_end_ = kNever;
      cr2_ &= ~kCal;
      dr_ = 0;
    } else {
      finish(conversion_end_);
    }
  }
  update_irq();
}

void Adc::finish(Picos now) {
  const std::uint16_t value = code(channel_);
  conversion_end_ = kNever;
  const Group group = converting_;
  converting_ = Group::kNone;
  if (group == Group::kRegular) {
    finish_regular(channel_, value, now);
  } else {
    finish_injected(channel_, value, now);
  }
}

// The guarded channels: all of the group AWDEN or JAWDEN selects, or AWDCH alone with
// AWDSGL; the 12-bit result is compared before alignment (11.3.5).
void Adc::watch(unsigned channel, std::uint16_t value, bool injected) {
  if (!(cr1_ & (injected ? kJawden : kAwden))) return;
  if ((cr1_ & kAwdsgl) && channel != (cr1_ & 0x1Fu)) return;
  if (value > htr_ || value < ltr_) sr_ |= kAwd;
}

// Right alignment keeps the 12 bits in 11:0, left alignment in 15:4 (11.5).
void Adc::finish_regular(unsigned channel, std::uint16_t value, Picos now) {
  dr_ = (cr2_ & kAlign) ? std::uint32_t{value} << 4 : value;
  result_unread_ = true;
  update_dma(now);
  watch(channel, value, false);
  regular_converted(static_cast<std::uint16_t>(dr_), now);
  ++regular_index_;
  const unsigned length = (cr1_ & kScan) ? regular_length() : 1;
  if (regular_index_ >= length) {
    // EOC marks the end of the group (11.12.1); a new sequence starts from SQ1.
    regular_index_ = 0;
    burst_left_ = 0;
    sr_ |= kEoc;
    if (cr1_ & kJauto) {
      start_injected(now);
    } else if ((cr2_ & kCont) && !(cr1_ & kDiscen)) {
      sr_ |= kStrt;
      begin(Group::kRegular, now);
    }
    return;
  }
  if (cr1_ & kDiscen) {
    if (--burst_left_ == 0) return;  // the next trigger converts the next n channels
  }
  begin(Group::kRegular, now);
}

// The injected result is the code less JOFRx, signed: right aligned it is sign-extended
// through 15:12, left aligned it sits in 14:3 with the sign in bit 15 (11.5, 11.12.13).
void Adc::finish_injected(unsigned channel, std::uint16_t value, Picos now) {
  const int result = int{value} - static_cast<int>(jofr(injected_index_));
  const int aligned = (cr2_ & kAlign) ? result * 8 : result;
  jdr(injected_index_) = static_cast<std::uint32_t>(aligned) & 0xFFFFu;
  watch(channel, value, true);
  ++injected_index_;
  const bool group_done = injected_index_ >= injected_length();
  if (!group_done && !(cr1_ & kJdiscen)) {
    begin(Group::kInjected, now);
    return;
  }
  if (group_done) {
    injected_index_ = 0;
    sr_ |= kJeoc;
  }
  if (regular_pending_) {
    regular_pending_ = false;
    begin(Group::kRegular, now);
  } else if (group_done && (cr1_ & kJauto) && (cr2_ & kCont)) {
    sr_ |= kStrt;
    begin(Group::kRegular, now);
  }
}

}  // namespace sim
