// Alternate-function I/O (AFIO): remapping and external-interrupt line selection.
#pragma once

#include <cstdint>

#include "chip/device.h"

namespace sim {

class Afio : public Device {
 public:
  static constexpr std::uint32_t kEvcr = 0x00;
  static constexpr std::uint32_t kMapr = 0x04;
  static constexpr std::uint32_t kExticr1 = 0x08;  // EXTICR2-4 follow at 4-byte steps
  static constexpr std::uint32_t kMapr2 = 0x1C;
  static constexpr std::uint32_t kUsart2Remap = 1u << 3;  // MAPR

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  bool has_register(std::uint32_t offset) const override;

  std::uint32_t mapr() const { return mapr_; }
  // USART2 on PD5/PD6 instead of PA2/PA3.
  bool usart2_remapped() const { return (mapr_ & kUsart2Remap) != 0; }

 private:
  std::uint32_t evcr_ = 0;
  std::uint32_t mapr_ = 0;
  std::uint32_t exticr_[4] = {};
  std::uint32_t mapr2_ = 0;
};

}  // namespace sim
