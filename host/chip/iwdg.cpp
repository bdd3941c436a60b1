#include "chip/iwdg.h"

#include <algorithm>

namespace sim {

// KR is write-only and reads 0; PR and RLR change only through write_pr/write_rlr, which
// check the key (RM0008 19.4).
constexpr RegisterTable<Iwdg, 4> Iwdg::kRegisters{{{
    {kKr, 0, 0xFFFF, nullptr, nullptr, &Iwdg::write_kr},
    {kPr, 0, 0x7, &Iwdg::pr_, nullptr, &Iwdg::write_pr},
    {kRlr, 0xFFF, 0xFFF, &Iwdg::rlr_, nullptr, &Iwdg::write_rlr},
    {kSr, 0, 0, &Iwdg::sr_, &Iwdg::read_sr},
}}};
static_assert(Iwdg::kRegisters.well_formed());

void Iwdg::reset() {
  kRegisters.reset(*this);
  pr_update_at_ = kNever;
  rlr_update_at_ = kNever;
  unlocked_ = false;
  running_ = false;
  expires_at_ = kNever;
}

void Iwdg::set_clock(std::uint32_t hz, Picos /*now*/) {
  if (hz != 0) lsi_hz_ = hz;
}

Picos Iwdg::lsi_periods(std::uint64_t periods) const {
  return cycles_to_picos(periods, lsi_hz_);
}

// Any key but 0x5555 closes PR and RLR again (19.3.4); 0xCCCC also reloads the counter.
void Iwdg::write_kr(std::uint32_t word, Picos now) {
  advance(now);
  unlocked_ = word == kKeyAccess;
  if (word == kKeyStart) running_ = true;
  if (word == kKeyStart || word == kKeyReload) reload(now);
}

// A write is taken only with the key given and no update of that register under way (19.4.4).
void Iwdg::write_pr(std::uint32_t word, Picos now) {
  advance(now);
  if (!unlocked_ || (sr_ & kPvu) != 0) return;
  pr_written_ = word & 0x7u;
  sr_ |= kPvu;
  pr_update_at_ = now + lsi_periods(kUpdatePeriods);
}

void Iwdg::write_rlr(std::uint32_t word, Picos now) {
  advance(now);
  if (!unlocked_ || (sr_ & kRvu) != 0) return;
  rlr_written_ = word & 0xFFFu;
  sr_ |= kRvu;
  rlr_update_at_ = now + lsi_periods(kUpdatePeriods);
}

std::uint32_t Iwdg::read_sr(Picos now) {
  advance(now);
  return sr_;
}

// The counter counts RLR + 1 prescaled LSI periods down to 0: the datasheet's timeouts, 0.1 ms
// for RLR 0 and 409.6 ms for RLR 0xFFF at /4 and 40 kHz. PR 6 and 7 both divide by 256.
void Iwdg::reload(Picos now) {
  if (!running_) return;
  const std::uint64_t divider = 4u << std::min<std::uint32_t>(pr_, 6);
  expires_at_ = now + lsi_periods((std::uint64_t{rlr_} + 1) * divider);
}

Picos Iwdg::next_event() const {
  return std::min({pr_update_at_, rlr_update_at_, expires_at_});
}

void Iwdg::advance(Picos now) {
  if (pr_update_at_ <= now) {
    pr_update_at_ = kNever;
    pr_ = pr_written_;
    sr_ &= ~kPvu;
  }
  if (rlr_update_at_ <= now) {
    rlr_update_at_ = kNever;
    rlr_ = rlr_written_;
    sr_ &= ~kRvu;
  }
  if (expires_at_ <= now) {
    expires_at_ = kNever;
    reset_request();
  }
}

}  // namespace sim
