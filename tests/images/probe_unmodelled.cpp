// Touches peripherals the simulator does not model, as firmware with an ADC and an SPI link
// would: the converter's data register read twice, the SPI's data register written, a second
// register of each, then an idle loop. Each block must be reported once, by name.
#include "tiny.h"

namespace {

constexpr std::uint32_t kAdc1 = 0x4001'2400;  // RM0008 memory map: ADC1 on APB2
constexpr std::uint32_t kSpi2 = 0x4000'3800;  // RM0008 memory map: SPI2 on APB1

}  // namespace

int main() {
  std::uint32_t sum = TINY_REG(kAdc1 + 0x4C);  // DR
  sum += TINY_REG(kAdc1 + 0x4C);
  TINY_REG(kSpi2 + 0x0C) = 0xCC;      // DR: a byte out
  TINY_REG(kAdc1 + 0x08) = sum | 1u;  // CR2.ADON
  TINY_REG(kSpi2 + 0x0C) = 0xAA;
  for (;;) {
  }
}
