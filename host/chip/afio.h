// Alternate-function I/O (AFIO): remapping and external-interrupt line selection.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Afio final : public RegisterBlock<Afio> {
 public:
  static constexpr std::uint32_t kEvcr = 0x00;
  static constexpr std::uint32_t kMapr = 0x04;
  static constexpr std::uint32_t kExticr1 = 0x08;  // EXTICR2-4 follow at 4-byte steps
  static constexpr std::uint32_t kMapr2 = 0x1C;
  static constexpr std::uint32_t kUsart1Remap = 1u << 2;  // MAPR
  static constexpr std::uint32_t kUsart2Remap = 1u << 3;  // MAPR
  static constexpr unsigned kUsart3RemapShift = 4;        // MAPR, 2 bits

  Afio() { reset(); }

  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;

  std::uint32_t mapr() const { return mapr_; }
  // USART2 on PD5/PD6 instead of PA2/PA3.
  bool usart2_remapped() const { return (mapr_ & kUsart2Remap) != 0; }
  // USART1 on PB6/PB7 instead of PA9/PA10.
  bool usart1_remapped() const { return (mapr_ & kUsart1Remap) != 0; }
  // USART3's pins: 0 PB10/PB11, 1 (partial) PC10/PC11, 3 (full) PD8/PD9; 2 is not used.
  unsigned usart3_remap() const { return (mapr_ >> kUsart3RemapShift) & 0x3u; }
  // The port (0: A, 1: B, ...) whose pin `line` EXTI line 0-15 takes (EXTICR1-4, 4 bits a line).
  unsigned exti_port(unsigned line) const {
    const std::uint32_t exticr[] = {exticr1_, exticr2_, exticr3_, exticr4_};
    return (exticr[(line / 4) % 4] >> (4 * (line % 4))) & 0xFu;
  }

  // After each write: the peripherals' remapped pins or the EXTI lines' ports may have
  // changed.
  Line<Picos> selection_changed;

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
