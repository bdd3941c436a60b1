// Flash memory interface: wait states and prefetch (ACR).
#pragma once

#include <cstdint>

#include "chip/device.h"

namespace sim {

// The model keeps ACR only; the programming registers read their reset values and ignore writes,
// since nothing on this board programs its flash. The board hands LATENCY and PRFTBE to the
// core, whose instruction fetches wait them, and checks the wait states against SYSCLK.
class FlashInterface : public Device {
 public:
  static constexpr std::uint32_t kAcr = 0x00;
  static constexpr std::uint32_t kAcrReset = 0x30;
  static constexpr std::uint32_t kMaxSysclkHz = 72'000'000;

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  bool has_register(std::uint32_t offset) const override;

  std::uint32_t acr() const { return acr_; }
  unsigned latency() const { return acr_ & 0x7u; }
  bool prefetch_enabled() const { return (acr_ & 0x10u) != 0; }
  bool half_cycle_enabled() const { return (acr_ & 0x08u) != 0; }

  // Whether `latency` wait states let the core read flash correctly at `sysclk_hz`:
  // 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz; nothing beyond 72 MHz.
  static bool wait_states_allow(unsigned latency, std::uint32_t sysclk_hz);

 private:
  std::uint32_t acr_ = kAcrReset;
};

}  // namespace sim
