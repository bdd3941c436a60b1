// The window watchdog (WWDG, RM0008 chapter 20): a 7-bit down-counter ticking once every
// 4096 x 2^WDGTB periods of PCLK1. Once WDGA is set, the chip resets when T6 clears (the count
// passing 0x40 to 0x3F, or software writing it so) or when software reloads the counter while
// it is still above the window W. EWIF rises as the count reaches 0x40, and with EWI it raises
// the early wake-up interrupt. The count is kept at an anchor time, so the board stops the core
// at each tick, which a read of CR shows.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Wwdg final : public RegisterBlock<Wwdg> {
 public:
  static constexpr std::uint32_t kCr = 0x0;
  static constexpr std::uint32_t kCfr = 0x4;
  static constexpr std::uint32_t kSr = 0x8;
  static constexpr std::uint32_t kWdga = 1u << 7;  // CR
  static constexpr std::uint32_t kT6 = 1u << 6;
  static constexpr std::uint32_t kEwi = 1u << 9;   // CFR
  static constexpr std::uint32_t kEwif = 1u << 0;  // SR

  Wwdg() { reset(); }
  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void reset() override;

  // PCLK1, 0 while the clock gate is off: the count stands still.
  void set_clock(std::uint32_t hz, Picos now) override;
  Picos next_event() const override;
  void advance(Picos now) override;

  Line<bool>* interrupt(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
  bool interrupt_level(unsigned /*index*/) const override { return irq_level(); }

  // T6 cleared or a reload outside the window with WDGA set: the chip resets (WWDGRSTF).
  Line<> reset_request;

  static const RegisterTable<Wwdg, 3> kRegisters;

 private:
  std::uint64_t tick_cycles() const { return std::uint64_t{4096} << ((cfr_ >> 7) & 3u); }
  Picos tick_time(std::uint64_t tick) const;
  std::uint64_t ticks_at(Picos t) const;
  std::uint32_t count_after(std::uint64_t ticks) const {
    return (start_ - static_cast<std::uint32_t>(ticks % 128)) & 0x7Fu;
  }
  std::uint64_t next_tick_with(std::uint32_t count) const;
  void rebase(Picos now);
  std::uint32_t read_cr(Picos now);
  void write_cr(std::uint32_t word, Picos now);
  void write_cfr(std::uint32_t word, Picos now);
  void write_sr(std::uint32_t word, Picos now);
  bool irq_level() const { return (cfr_ & kEwi) != 0 && (sr_ & kEwif) != 0; }
  void drive_irq();

  std::uint32_t cr_;  // WDGA and T as last written; the count runs from `start_`
  std::uint32_t cfr_;
  std::uint32_t sr_;
  std::uint32_t start_ = 0x7F;  // the count at anchor_
  Picos anchor_ = 0;
  std::uint64_t done_ = 0;  // ticks after anchor_ already acted on
  std::uint32_t hz_ = 8'000'000;
  bool irq_driven_ = false;
  Line<bool> irq_;
};

}  // namespace sim
