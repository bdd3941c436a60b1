// The backup registers (BKP, RM0008 chapter 6) and the power controller (PWR, chapter 5) as
// far as the backup domain needs it. BKP's ten data registers keep their contents across
// system resets and Standby, and lose them only at power-on or a backup domain reset (BDRST);
// like the RTC and RCC_BDCR, they take writes only while PWR_CR.DBP is set.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Bkp final : public RegisterBlock<Bkp> {
 public:
  static constexpr std::uint32_t kDr1 = 0x04;  // DR1 to DR10 at 0x04 to 0x28
  static constexpr std::uint32_t kRtccr = 0x2C;
  static constexpr std::uint32_t kCr = 0x30;
  static constexpr std::uint32_t kCsr = 0x34;
  static constexpr unsigned kDataRegisters = 10;

  Bkp() { reset(); }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  // PWR_CR.DBP: writes to the backup domain allowed.
  void set_backup_access(bool allowed) { backup_access_ = allowed; }

  static const RegisterTable<Bkp, 13> kRegisters;

 private:
  std::uint32_t dr1_, dr2_, dr3_, dr4_, dr5_, dr6_, dr7_, dr8_, dr9_, dr10_;
  std::uint32_t rtccr_;
  std::uint32_t cr_;
  std::uint32_t csr_;
  bool backup_access_ = false;
};

class Pwr final : public RegisterBlock<Pwr> {
 public:
  static constexpr std::uint32_t kCr = 0x0;
  static constexpr std::uint32_t kCsr = 0x4;
  // CR
  static constexpr std::uint32_t kLpds = 1u << 0;
  static constexpr std::uint32_t kPdds = 1u << 1;
  static constexpr std::uint32_t kCwuf = 1u << 2;
  static constexpr std::uint32_t kCsbf = 1u << 3;
  static constexpr std::uint32_t kPvde = 1u << 4;
  static constexpr std::uint32_t kDbp = 1u << 8;
  // CSR
  static constexpr std::uint32_t kWuf = 1u << 0;
  static constexpr std::uint32_t kSbf = 1u << 1;
  static constexpr std::uint32_t kPvdo = 1u << 2;
  static constexpr std::uint32_t kEwup = 1u << 8;

  Pwr() {
    kRegisters.reset(*this);
    flags_ = 0;
  }
  // A system reset: CR and EWUP to 0; WUF and SBF stay until power-on or CWUF/CSBF (5.4.2).
  void reset() override;

  bool backup_access() const { return (cr_ & kDbp) != 0; }
  std::uint32_t cr() const { return cr_; }
  bool wakeup_pin_enabled() const { return (csr_ & kEwup) != 0; }
  // Standby left through a reset: SBF, and WUF when a wake-up event came.
  void set_standby_flags(bool woken) { flags_ |= kSbf | (woken ? kWuf : 0u); }

  // DBP as it changes.
  Line<bool> backup_access_changed;

  static const RegisterTable<Pwr, 2> kRegisters;

 private:
  void write_cr(std::uint32_t word, Picos now);
  std::uint32_t read_csr(Picos now);

  std::uint32_t cr_;
  std::uint32_t csr_;        // EWUP as written
  std::uint32_t flags_ = 0;  // WUF and SBF
};

}  // namespace sim
