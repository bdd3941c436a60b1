// Alternate-function I/O (AFIO): remapping and external-interrupt line selection.
#pragma once

#include <cstdint>

#include "chip/register_table.h"

namespace sim {

class Afio final : public RegisterBlock<Afio> {
 public:
  static constexpr std::uint32_t kEvcr = 0x00;
  static constexpr std::uint32_t kMapr = 0x04;
  static constexpr std::uint32_t kExticr1 = 0x08;  // EXTICR2-4 follow at 4-byte steps
  static constexpr std::uint32_t kMapr2 = 0x1C;
  static constexpr std::uint32_t kUsart2Remap = 1u << 3;  // MAPR

  Afio() { reset(); }

  std::uint32_t mapr() const { return mapr_; }
  // USART2 on PD5/PD6 instead of PA2/PA3.
  bool usart2_remapped() const { return (mapr_ & kUsart2Remap) != 0; }
  // The port (0: A, 1: B, ...) whose pin `line` EXTI line 0-15 takes (EXTICR1-4, 4 bits a line).
  unsigned exti_port(unsigned line) const {
    const std::uint32_t exticr[] = {exticr1_, exticr2_, exticr3_, exticr4_};
    return (exticr[(line / 4) % 4] >> (4 * (line % 4))) & 0xFu;
  }

  static const RegisterTable<Afio, 7> kRegisters;

 private:
  std::uint32_t evcr_;
  std::uint32_t mapr_;
  std::uint32_t exticr1_;
  std::uint32_t exticr2_;
  std::uint32_t exticr3_;
  std::uint32_t exticr4_;
  std::uint32_t mapr2_;
};

}  // namespace sim
