// The real-time clock (RTC, RM0008 chapter 18): a 20-bit prescaler (DIV, reloaded from PRL)
// on RTCCLK that steps a 32-bit counter once every PRL + 1 periods, with the second (SECF),
// alarm (ALRF, CNT reaching ALR) and overflow (OWF) flags, their interrupts on the RTC vector,
// and the alarm to EXTI line 17. PRL, CNT and ALR are written only in configuration mode
// (CNF); the writes reach the RTC core when CNF is cleared, 3 RTCCLK periods later, with
// RTOFF low meanwhile. RSF rises at the RTCCLK edge after it was cleared or the interface
// reset. The counter lives in the backup domain: a system reset resets only CRH and CRL.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Rtc final : public RegisterBlock<Rtc> {
 public:
  static constexpr std::uint32_t kCrh = 0x00;
  static constexpr std::uint32_t kCrl = 0x04;
  static constexpr std::uint32_t kPrlh = 0x08;
  static constexpr std::uint32_t kPrll = 0x0C;
  static constexpr std::uint32_t kDivh = 0x10;
  static constexpr std::uint32_t kDivl = 0x14;
  static constexpr std::uint32_t kCnth = 0x18;
  static constexpr std::uint32_t kCntl = 0x1C;
  static constexpr std::uint32_t kAlrh = 0x20;
  static constexpr std::uint32_t kAlrl = 0x24;
  // CRH
  static constexpr std::uint32_t kSecie = 1u << 0;
  static constexpr std::uint32_t kAlrie = 1u << 1;
  static constexpr std::uint32_t kOwie = 1u << 2;
  // CRL
  static constexpr std::uint32_t kSecf = 1u << 0;
  static constexpr std::uint32_t kAlrf = 1u << 1;
  static constexpr std::uint32_t kOwf = 1u << 2;
  static constexpr std::uint32_t kRsf = 1u << 3;
  static constexpr std::uint32_t kCnf = 1u << 4;
  static constexpr std::uint32_t kRtoff = 1u << 5;
  static constexpr unsigned kWritePeriods = 3;

  Rtc() { reset(); }
  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  // A backup domain reset: everything.
  void reset() override;
  // A system reset: CRH and CRL (18.4.1, 18.4.2); the counter runs on.
  void reset_interface(Picos now) override;

  // RTCCLK as RCC_BDCR selects and enables it, 0 while it does not run.
  void set_clock(std::uint32_t hz, Picos now) override;
  Picos next_event() const override;
  void advance(Picos now) override;
  void set_backup_access(bool allowed) { backup_access_ = allowed; }

  Line<bool>* interrupt(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
  bool interrupt_level(unsigned /*index*/) const override { return irq_level(); }
  // The alarm's pulse to EXTI line 17, at the tick CNT reaches ALR.
  Line<Picos> alarm;

  std::uint32_t counter(Picos now) const { return count_after(periods_at(now)); }

  static const RegisterTable<Rtc, 10> kRegisters;

 private:
  std::uint64_t periods_at(Picos t) const;
  Picos period_time(std::uint64_t periods) const;
  std::uint64_t ticks_after(std::uint64_t periods) const;
  std::uint32_t count_after(std::uint64_t periods) const {
    return static_cast<std::uint32_t>(cnt_ + ticks_after(periods));
  }
  std::uint32_t div_after(std::uint64_t periods) const;
  Picos tick_time(std::uint64_t tick) const;
  std::uint64_t next_tick_with(std::uint32_t count) const;
  void rebase(Picos at, bool reload_divider);
  void finish_write(Picos at);

  void write_crl(std::uint32_t word, Picos now);
  void write_crh(std::uint32_t word, Picos now);
  void write_prlh(std::uint32_t word, Picos now);
  void write_prll(std::uint32_t word, Picos now);
  void write_cnth(std::uint32_t word, Picos now);
  void write_cntl(std::uint32_t word, Picos now);
  void write_alrh(std::uint32_t word, Picos now);
  void write_alrl(std::uint32_t word, Picos now);
  std::uint32_t read_divh(Picos now) { return div_after(periods_at(now)) >> 16; }
  std::uint32_t read_divl(Picos now) { return div_after(periods_at(now)) & 0xFFFFu; }
  std::uint32_t read_cnth(Picos now) { return counter(now) >> 16; }
  std::uint32_t read_cntl(Picos now) { return counter(now) & 0xFFFFu; }
  bool configuring() const { return (crl_ & kCnf) != 0; }
  bool irq_level() const { return (crh_ & crl_ & 0x7u) != 0; }
  void drive_irq();

  std::uint32_t crh_;
  std::uint32_t crl_;  // the flags, CNF and RTOFF; RSF as last settled
  // The RTC core: PRL, ALR, and the counter and divider at the anchor.
  std::uint32_t prl_ = 0x8000;
  std::uint32_t alr_ = 0xFFFF'FFFF;
  std::uint32_t cnt_ = 0;
  std::uint32_t div_ = 0x8000;
  Picos anchor_ = 0;
  std::uint64_t done_ = 0;  // ticks after the anchor already acted on
  // Written in configuration mode, for the core at the end of the write.
  std::uint32_t prl_written_ = 0x8000;
  std::uint32_t cnt_written_ = 0;
  std::uint32_t alr_written_ = 0xFFFF'FFFF;
  unsigned written_ = 0;  // bits: PRL, CNT, ALR
  Picos write_done_at_ = kNever;
  Picos rsf_at_ = kNever;  // RSF rises then
  std::uint32_t hz_ = 0;
  bool backup_access_ = false;
  bool irq_driven_ = false;
  Line<bool> irq_;
};

}  // namespace sim
