// The debug blocks firmware reads for timing and identity: DEMCR (in the system control
// space), the DWT's cycle counter, and DBGMCU's ID code.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

// DEMCR at 0xE000_EDFC: TRCENA (bit 24) powers the DWT; the vector-catch and monitor bits are
// kept but do nothing without a debugger.
class Demcr final : public RegisterBlock<Demcr> {
 public:
  static constexpr std::uint32_t kTrcena = 1u << 24;  // ARMv7-M C1.6.5

  Demcr() { kRegisters.reset(*this); }

  Line<bool, Picos> trace_enable;  // TRCENA as it changes

  static const RegisterTable<Demcr, 1> kRegisters;

 private:
  void write_demcr(std::uint32_t word, Picos now);

  std::uint32_t value_;
};

// The DWT at 0xE000_1000: CTRL and CYCCNT. CYCCNT counts HCLK cycles while TRCENA and
// CYCCNTENA are both set, and wraps at 32 bits.
class Dwt final : public RegisterBlock<Dwt> {
 public:
  static constexpr std::uint32_t kCtrl = 0x0;
  static constexpr std::uint32_t kCyccnt = 0x4;
  static constexpr std::uint32_t kCyccntena = 1u << 0;
  // NUMCOMP 4 comparators on the Cortex-M3 (TRM 11.4; ARMv7-M C1.8.7).
  static constexpr std::uint32_t kCtrlReset = 0x4000'0000;

  Dwt() { kRegisters.reset(*this); }

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  void reset() override { *this = Dwt(hclk_hz_); }

  void set_trace_enabled(bool enabled, Picos now);
  void set_hclk_hz(std::uint32_t hz, Picos now);
  void set_clock(std::uint32_t hz, Picos now) override { set_hclk_hz(hz, now); }

  static const RegisterTable<Dwt, 2> kRegisters;

 private:
  explicit Dwt(std::uint32_t hclk_hz) : Dwt() { hclk_hz_ = hclk_hz; }
  bool counting() const { return trcena_ && (ctrl_ & kCyccntena) != 0; }
  std::uint32_t cyccnt(Picos now) const;
  std::uint32_t read_cyccnt(Picos now) { return cyccnt(now); }
  void rebase(Picos now);

  std::uint32_t ctrl_;
  std::uint32_t count_;  // at anchor_
  Picos anchor_ = 0;
  bool trcena_ = false;
  std::uint32_t hclk_hz_ = 8'000'000;
};

// DBGMCU at 0xE004_2000: IDCODE (medium density, revision X) and CR.
class Dbgmcu final : public RegisterBlock<Dbgmcu> {
 public:
  static constexpr std::uint32_t kIdcode = 0x0;
  static constexpr std::uint32_t kCr = 0x4;
  // RM0008 31.6.1: DEV_ID 0x410 (medium density), REV_ID 0x2003 (revision X).
  static constexpr std::uint32_t kIdcodeValue = 0x2003'6410;

  Dbgmcu() { kRegisters.reset(*this); }

  static const RegisterTable<Dbgmcu, 2> kRegisters;

 private:
  std::uint32_t idcode_;
  std::uint32_t cr_;
};

}  // namespace sim
