// Reset flags and peripheral resets: the flags after power-up, RMVF clearing them, the flags
// after a SYSRESETREQ, and USART2's registers put back by its bit in APB1RSTR. The results
// go to a block of SRAM that start-up does not touch, which a system reset keeps. The store
// after the one to AIRCR never happens: the reset comes first.
#include "tiny.h"

namespace {

#define RCC_APB1RSTR TINY_REG(0x40021010u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define RCC_CSR TINY_REG(0x40021024u)  // RM0008 7.3.10
#define USART2_BRR TINY_REG(0x40004408u)
#define USART2_CR1 TINY_REG(0x4000440Cu)

// Results: marker, CSR at power-up, CSR after RMVF, CSR after the software reset, BRR before,
// while and after its reset, done, the store after SYSRESETREQ.
#define RESULT(n) TINY_REG(0x20004000u + 4u * (n))
constexpr std::uint32_t kMarker = 0x5EED'F1A6;
constexpr std::uint32_t kRmvf = 1u << 24;
constexpr std::uint32_t kUsart2 = 1u << 17;

}  // namespace

int main() {
  if (RESULT(0) != kMarker) {
    RESULT(0) = kMarker;
    RESULT(1) = RCC_CSR;
    RCC_CSR = kRmvf;
    RESULT(2) = RCC_CSR;
    RESULT(8) = 0;
    SCB_AIRCR = 0x05FA'0004u;  // SYSRESETREQ
    RESULT(8) = kMarker;
    for (;;) {
    }
  }
  RESULT(3) = RCC_CSR;
  RCC_APB1ENR = kUsart2;
  USART2_BRR = 0x1A1;
  USART2_CR1 = 1u << 13;
  RESULT(4) = USART2_BRR;
  RCC_APB1RSTR = kUsart2;
  USART2_BRR = 0x753;  // lost: held in reset
  RCC_APB1RSTR = 0;
  RESULT(5) = USART2_BRR;
  RESULT(6) = USART2_CR1;
  RESULT(7) = 1;
  for (;;) {
  }
}
