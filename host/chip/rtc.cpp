#include "chip/rtc.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint64_t kCountSpan = std::uint64_t{1} << 32;
constexpr unsigned kWrotePrl = 1;
constexpr unsigned kWroteCnt = 2;
constexpr unsigned kWroteAlr = 4;

}  // namespace

// RM0008 18.4: CRH 0, CRL 0x0020 (RTOFF); PRL and ALR write-only (read 0); DIV read-only.
constexpr RegisterTable<Rtc, 10> Rtc::kRegisters{{{
    {kCrh, 0, 0x7, &Rtc::crh_, nullptr, &Rtc::write_crh},
    {kCrl, kRtoff, 0x1F, &Rtc::crl_, nullptr, &Rtc::write_crl},
    {kPrlh, 0, 0xF, nullptr, nullptr, &Rtc::write_prlh},
    {kPrll, 0, 0xFFFF, nullptr, nullptr, &Rtc::write_prll},
    {kDivh, 0, 0, nullptr, &Rtc::read_divh},
    {kDivl, 0, 0, nullptr, &Rtc::read_divl},
    {kCnth, 0, 0xFFFF, nullptr, &Rtc::read_cnth, &Rtc::write_cnth},
    {kCntl, 0, 0xFFFF, nullptr, &Rtc::read_cntl, &Rtc::write_cntl},
    {kAlrh, 0, 0xFFFF, nullptr, nullptr, &Rtc::write_alrh},
    {kAlrl, 0, 0xFFFF, nullptr, nullptr, &Rtc::write_alrl},
}}};
static_assert(Rtc::kRegisters.well_formed());

void Rtc::reset() {
  kRegisters.reset(*this);
  prl_ = prl_written_ = 0x8000;
  alr_ = alr_written_ = 0xFFFF'FFFF;
  cnt_ = cnt_written_ = 0;
  div_ = 0x8000;
  done_ = 0;
  written_ = 0;
  write_done_at_ = kNever;
  rsf_at_ = kNever;
  hz_ = 0;  // RTCSEL back to no clock
  irq_driven_ = false;
}

void Rtc::reset_interface(Picos now) {
  advance(now);
  crh_ = 0;
  crl_ &= kRtoff;
  if (write_done_at_ == kNever) written_ = 0;  // a configuration not yet ended is lost
  rsf_at_ = hz_ != 0 ? period_time(periods_at(now) + 1) : kNever;
  irq_driven_ = false;
}

std::uint64_t Rtc::periods_at(Picos t) const {
  if (hz_ == 0 || t < anchor_) return 0;
  const auto num = static_cast<unsigned __int128>(t - anchor_ + 1) * hz_ - 1;
  return static_cast<std::uint64_t>(num / kPicosPerSecond);
}

Picos Rtc::period_time(std::uint64_t periods) const {
  if (hz_ == 0) return kNever;
  return anchor_ + cycles_to_picos(periods, hz_);
}

// DIV counts down from its value at the anchor; each time it passes 0 it reloads from PRL and
// the counter steps.
std::uint64_t Rtc::ticks_after(std::uint64_t periods) const {
  if (periods <= div_) return 0;
  return 1 + (periods - div_ - 1) / (std::uint64_t{prl_} + 1);
}

std::uint32_t Rtc::div_after(std::uint64_t periods) const {
  if (periods <= div_) return static_cast<std::uint32_t>(div_ - periods);
  return static_cast<std::uint32_t>(prl_ - (periods - div_ - 1) % (std::uint64_t{prl_} + 1));
}

Picos Rtc::tick_time(std::uint64_t tick) const {
  return period_time(div_ + 1 + (tick - 1) * (std::uint64_t{prl_} + 1));
}

// The first tick after those acted on at which the counter becomes `count`.
std::uint64_t Rtc::next_tick_with(std::uint32_t count) const {
  std::uint64_t tick = std::uint64_t{static_cast<std::uint32_t>(count - cnt_ - 1)} + 1;
  if (tick <= done_) tick += ((done_ - tick) / kCountSpan + 1) * kCountSpan;
  return tick;
}

// The core's state at `at` becomes the anchor; with `reload_divider`, DIV starts from PRL.
void Rtc::rebase(Picos at, bool reload_divider) {
  const std::uint64_t periods = periods_at(at);
  const std::uint32_t count = count_after(periods);
  const std::uint32_t div = div_after(periods);
  anchor_ = reload_divider ? at : period_time(periods);
  if (hz_ == 0) anchor_ = at;
  cnt_ = count;
  div_ = reload_divider ? prl_ : div;
  done_ = 0;
}

void Rtc::set_clock(std::uint32_t hz, Picos now) {
  if (hz == hz_) return;
  advance(now);
  rebase(now, false);
  anchor_ = now;
  hz_ = hz;
  // A write or a synchronisation waits for RTCCLK.
  if (hz_ == 0) {
    if (write_done_at_ != kNever) write_done_at_ = kNever;
    rsf_at_ = kNever;
    return;
  }
  if (!(crl_ & kRtoff) && write_done_at_ == kNever) {
    write_done_at_ = now + cycles_to_picos(kWritePeriods, hz_);
  }
  if (!(crl_ & kRsf) && rsf_at_ == kNever) rsf_at_ = period_time(1);
}

// The configuration written reaches the RTC core.
void Rtc::finish_write(Picos at) {
  if (written_ & kWrotePrl) prl_ = prl_written_;
  const bool reload = (written_ & (kWrotePrl | kWroteCnt)) != 0;
  rebase(at, reload);
  if (written_ & kWroteCnt) cnt_ = cnt_written_;
  if (written_ & kWroteAlr) alr_ = alr_written_;
  written_ = 0;
  write_done_at_ = kNever;
  crl_ |= kRtoff;
}

// Each step of the counter shows in CNT and SECF (and, at its tick, in ALRF, OWF and on EXTI
// line 17), so each is an event: a loop polling CNT or a flag sees it when it comes.
Picos Rtc::next_event() const {
  return std::min({write_done_at_, rsf_at_, tick_time(done_ + 1)});
}

void Rtc::advance(Picos now) {
  if (rsf_at_ <= now) {
    crl_ |= kRsf;
    rsf_at_ = kNever;
  }
  const Picos write_at = write_done_at_;
  const Picos upto = std::min(now, write_at);
  const std::uint64_t ticks = ticks_after(periods_at(upto));
  if (ticks > done_) {
    crl_ |= kSecf;
    const std::uint64_t alarm_tick = next_tick_with(alr_);
    if (alarm_tick <= ticks) {
      crl_ |= kAlrf;
      alarm(tick_time(alarm_tick));
    }
    if (next_tick_with(0) <= ticks) crl_ |= kOwf;
    done_ = ticks;
  }
  if (write_at <= now) {
    finish_write(write_at);
    advance(now);
    return;
  }
  drive_irq();
}

std::uint32_t Rtc::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  return RegisterBlock::read(offset, size, now);
}

// Without DBP the RTC is protected against stray writes (RM0008 5.1.2).
void Rtc::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  if (!backup_access_) return;
  advance(now);
  RegisterBlock::write(offset, value, size, now);
  drive_irq();
}

void Rtc::write_crh(std::uint32_t word, Picos /*now*/) {
  crh_ = word & 0x7u;
}

// SECF, ALRF, OWF and RSF are rc_w0. CNF changes only once the last write is over (RTOFF);
// clearing it starts the write of what configuration mode took (18.3.4).
void Rtc::write_crl(std::uint32_t word, Picos now) {
  const std::uint32_t kept = word | ~(kSecf | kAlrf | kOwf | kRsf);
  if ((crl_ & kRsf) && !(kept & kRsf)) {
    rsf_at_ = hz_ != 0 ? period_time(periods_at(now) + 1) : kNever;
  }
  crl_ &= kept;
  if (!(crl_ & kRtoff)) return;
  if ((word & kCnf) && !configuring()) {
    crl_ |= kCnf;
    prl_written_ = prl_;
    cnt_written_ = counter(now);
    alr_written_ = alr_;
  } else if (!(word & kCnf) && configuring()) {
    crl_ &= ~(kCnf | kRtoff);
    write_done_at_ = hz_ != 0 ? now + cycles_to_picos(kWritePeriods, hz_) : kNever;
  }
}

// PRL, CNT and ALR take writes in configuration mode only (18.3.4).
void Rtc::write_prlh(std::uint32_t word, Picos /*now*/) {
  if (!configuring()) return;
  prl_written_ = (prl_written_ & 0xFFFFu) | (word & 0xFu) << 16;
  written_ |= kWrotePrl;
}

void Rtc::write_prll(std::uint32_t word, Picos /*now*/) {
  if (!configuring()) return;
  prl_written_ = (prl_written_ & 0xF'0000u) | (word & 0xFFFFu);
  written_ |= kWrotePrl;
}

void Rtc::write_cnth(std::uint32_t word, Picos /*now*/) {
  if (!configuring()) return;
  cnt_written_ = (cnt_written_ & 0xFFFFu) | (word & 0xFFFFu) << 16;
  written_ |= kWroteCnt;
}

void Rtc::write_cntl(std::uint32_t word, Picos /*now*/) {
  if (!configuring()) return;
  cnt_written_ = (cnt_written_ & 0xFFFF'0000u) | (word & 0xFFFFu);
  written_ |= kWroteCnt;
}

void Rtc::write_alrh(std::uint32_t word, Picos /*now*/) {
  if (!configuring()) return;
  alr_written_ = (alr_written_ & 0xFFFFu) | (word & 0xFFFFu) << 16;
  written_ |= kWroteAlr;
}

void Rtc::write_alrl(std::uint32_t word, Picos /*now*/) {
  if (!configuring()) return;
  alr_written_ = (alr_written_ & 0xFFFF'0000u) | (word & 0xFFFFu);
  written_ |= kWroteAlr;
}

void Rtc::drive_irq() {
  if (irq_level() == irq_driven_) return;
  irq_driven_ = irq_level();
  irq_(irq_driven_);
}

}  // namespace sim
