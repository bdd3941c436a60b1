// The independent watchdog (IWDG, RM0008 chapter 19): a 12-bit down-counter on the LSI through
// a prescaler of 4 to 256. 0xCCCC in KR starts it, 0xAAAA reloads it from RLR, 0x5555 opens PR
// and RLR to writes until any other key. Their new values cross into the watchdog's own domain
// in 5 LSI periods, with PVU and RVU set meanwhile. When the counter reaches 0 the chip resets.
// Nothing but a reset stops it, so the board needs only its expiry time.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Iwdg final : public RegisterBlock<Iwdg> {
 public:
  static constexpr std::uint32_t kKr = 0x0;
  static constexpr std::uint32_t kPr = 0x4;
  static constexpr std::uint32_t kRlr = 0x8;
  static constexpr std::uint32_t kSr = 0xC;
  static constexpr std::uint32_t kKeyAccess = 0x5555;
  static constexpr std::uint32_t kKeyReload = 0xAAAA;
  static constexpr std::uint32_t kKeyStart = 0xCCCC;
  static constexpr std::uint32_t kPvu = 1u << 0;
  static constexpr std::uint32_t kRvu = 1u << 1;
  // A value written to PR or RLR takes up to 5 LSI periods to reach the counter's domain.
  static constexpr unsigned kUpdatePeriods = 5;

  Iwdg() { reset(); }
  void reset() override;

  // The LSI's frequency; the board hands it at power-up.
  void set_clock(std::uint32_t hz, Picos now) override;
  Picos next_event() const override;
  void advance(Picos now) override;

  bool running() const { return running_; }
  // When the counter reaches 0, or kNever while stopped.
  Picos expiry() const { return expires_at_; }

  // The counter reached 0: the chip resets (IWDGRSTF).
  Line<> reset_request;

  static const RegisterTable<Iwdg, 4> kRegisters;

 private:
  void write_kr(std::uint32_t word, Picos now);
  void write_pr(std::uint32_t word, Picos now);
  void write_rlr(std::uint32_t word, Picos now);
  std::uint32_t read_sr(Picos now);
  void reload(Picos now);
  Picos lsi_periods(std::uint64_t periods) const;

  std::uint32_t pr_;   // the value in the counter's domain, as a read gives it
  std::uint32_t rlr_;  // likewise
  std::uint32_t sr_;
  std::uint32_t pr_written_ = 0;
  std::uint32_t rlr_written_ = 0;
  Picos pr_update_at_ = kNever;
  Picos rlr_update_at_ = kNever;
  bool unlocked_ = false;
  bool running_ = false;
  Picos expires_at_ = kNever;
  std::uint32_t lsi_hz_ = 40'000;
};

}  // namespace sim
