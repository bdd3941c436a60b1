// Touches peripherals the simulator does not model, as firmware with a timer and a watchdog
// would: the timer's counter read twice, the watchdog's key written, a second register of
// each, then an idle loop. Each block must be reported once, by name.
#include "tiny.h"

namespace {

constexpr std::uint32_t kTim2 = 0x4000'0000;  // RM0008 memory map: TIM2 on APB1
constexpr std::uint32_t kIwdg = 0x4000'3000;  // RM0008 memory map: IWDG on APB1

}  // namespace

int main() {
  std::uint32_t sum = TINY_REG(kTim2 + 0x24);  // CNT
  sum += TINY_REG(kTim2 + 0x24);
  TINY_REG(kIwdg + 0x00) = 0xCCCC;    // KR: start the watchdog
  TINY_REG(kTim2 + 0x00) = sum | 1u;  // CR1.CEN
  TINY_REG(kIwdg + 0x00) = 0xAAAA;    // KR: reload
  for (;;) {
  }
}
