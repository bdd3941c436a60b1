// The Cortex-M3 SysTick timer: a 24-bit down-counter on HCLK or HCLK/8 that reloads from LOAD,
// sets COUNTFLAG and requests exception 15 each time it reaches 0. Kept as a count at an anchor
// time, so the board needs to stop the core only for the ticks that raise the exception.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class SysTick final : public RegisterBlock<SysTick> {
 public:
  // Offsets from 0xE000_E010.
  static constexpr std::uint32_t kCtrl = 0x0;
  static constexpr std::uint32_t kLoad = 0x4;
  static constexpr std::uint32_t kVal = 0x8;
  static constexpr std::uint32_t kCalib = 0xC;

  static constexpr std::uint32_t kEnable = 1u << 0;
  static constexpr std::uint32_t kTickInt = 1u << 1;
  static constexpr std::uint32_t kClkSource = 1u << 2;  // 1: HCLK; 0: HCLK/8 (RM0008 7.2)
  static constexpr std::uint32_t kCountFlag = 1u << 16;
  // 1 ms at HCLK/8 = 9 MHz, exact (PM0056 4.5.4: CALIB reset value 0x2328).
  static constexpr std::uint32_t kCalibValue = 9000;

  SysTick() { kRegisters.reset(*this); }

  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  // The registers and the count to their reset values, the clock kept.
  void reset() override { *this = SysTick(hclk_hz_); }

  // The next tick at which the count reaches 0 while it runs, or kNever.
  Picos next_event() const override;
  void advance(Picos now) override;

  // The core's clock; the counter keeps its count across a change.
  void set_hclk_hz(std::uint32_t hz, Picos now);
  void set_clock(std::uint32_t hz, Picos now) override { set_hclk_hz(hz, now); }

  // Pulsed when the counter reaches 0 with TICKINT set: SysTick's pending bit.
  Line<> exception;

  static const RegisterTable<SysTick, 4> kRegisters;

 private:
  explicit SysTick(std::uint32_t hclk_hz) : SysTick() { hclk_hz_ = hclk_hz; }
  std::uint32_t read_ctrl(Picos now);
  std::uint32_t read_val(Picos now);
  void write_val(std::uint32_t word, Picos now);
  bool running() const { return (ctrl_ & kEnable) != 0; }
  std::uint64_t tick_hz() const { return (ctrl_ & kClkSource) ? hclk_hz_ : hclk_hz_ / 8; }
  std::uint64_t ticks_at(Picos t) const;
  Picos tick_time(std::uint64_t tick) const;
  std::uint64_t zeros_up_to(std::uint64_t ticks) const;  // times it reached 0 in ticks 1..n
  std::uint32_t value_at(Picos t) const;
  void rebase(Picos now);  // the count at `now` becomes the anchor

  std::uint32_t ctrl_;
  std::uint32_t load_;  // ARMv7-M B3.3.4: 24 bits
  std::uint32_t calib_;
  std::uint32_t value_ = 0;  // at anchor_ (the count, whether running or not)
  Picos anchor_ = 0;
  std::uint32_t hclk_hz_ = 8'000'000;
  bool count_flag_ = false;  // latched up to flag_from_
  Picos flag_from_ = 0;      // ticks after this may still set COUNTFLAG
  Picos pended_to_ = 0;      // exception requests made for ticks up to here
};

}  // namespace sim
