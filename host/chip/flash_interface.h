// Flash memory interface: wait states and prefetch (ACR).
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

// The model keeps ACR only; the programming registers read their reset values and ignore writes,
// since nothing on this board programs its flash. The board hands LATENCY and PRFTBE to the
// core, whose instruction fetches wait them, and checks the wait states against SYSCLK.
class FlashInterface final : public RegisterBlock<FlashInterface> {
 public:
  static constexpr std::uint32_t kAcr = 0x00;
  static constexpr std::uint32_t kAcrReset = 0x30;
  static constexpr std::uint32_t kMaxSysclkHz = 72'000'000;

  FlashInterface() { reset(); }

  std::uint32_t acr() const { return acr_; }
  unsigned latency() const { return acr_ & 0x7u; }
  bool prefetch_enabled() const { return (acr_ & 0x10u) != 0; }
  bool half_cycle_enabled() const { return (acr_ & 0x08u) != 0; }

  // Whether `latency` wait states let the core read flash correctly at `sysclk_hz`:
  // 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz; nothing beyond 72 MHz.
  static bool wait_states_allow(unsigned latency, std::uint32_t sysclk_hz);

  // Each ACR write: the wait states and the prefetch buffer the core's fetches see.
  Line<> timing_changed;

  static const RegisterTable<FlashInterface, 8> kRegisters;

 private:
  void write_acr(std::uint32_t word, Picos now);

  std::uint32_t acr_;
  std::uint32_t cr_;
  std::uint32_t obr_;
  std::uint32_t wrpr_;
};

}  // namespace sim
