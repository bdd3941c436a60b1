// Echoes every byte USART2 receives back out of USART2, through its interrupts, with its own
// register code: clock tree to 72 MHz from the crystal (or the 8 MHz HSI without one), PA2 as
// the alternate-function TX output, PA3 as RX input, 19200 baud 8N1.
//
// Broken variants, each of which must stop the echo as it would on the chip:
//   ECHO_WRONG_BAUD      the divider for an 8 MHz bus while APB1 runs at 36 MHz
//   ECHO_PA2_NOT_AF      PA2 left a general-purpose output: USART2 TX never reaches the pin
//   ECHO_NO_USART_CLOCK  USART2's clock gate never opened: its registers ignore the set-up
//   ECHO_NO_WAIT_STATES  72 MHz with the flash still at zero wait states
#include "tiny.h"

namespace {

constexpr std::uint32_t kRcc = 0x4002'1000;
constexpr std::uint32_t kFlash = 0x4002'2000;
constexpr std::uint32_t kGpioa = 0x4001'0800;
constexpr std::uint32_t kUsart2 = 0x4000'4400;

#define RCC_CR TINY_REG(kRcc + 0x00)
#define RCC_CFGR TINY_REG(kRcc + 0x04)
#define RCC_APB2ENR TINY_REG(kRcc + 0x18)
#define RCC_APB1ENR TINY_REG(kRcc + 0x1C)
#define FLASH_ACR TINY_REG(kFlash + 0x00)
#define GPIOA_CRL TINY_REG(kGpioa + 0x00)
#define USART2_SR TINY_REG(kUsart2 + 0x00)
#define USART2_DR TINY_REG(kUsart2 + 0x04)
#define USART2_BRR TINY_REG(kUsart2 + 0x08)
#define USART2_CR1 TINY_REG(kUsart2 + 0x0C)

constexpr std::uint32_t kHseon = 1u << 16;
constexpr std::uint32_t kHserdy = 1u << 17;
constexpr std::uint32_t kPllon = 1u << 24;
constexpr std::uint32_t kPllrdy = 1u << 25;
constexpr std::uint32_t kSrRxne = 1u << 5;
constexpr std::uint32_t kSrTxe = 1u << 7;
constexpr std::uint32_t kCr1Re = 1u << 2;
constexpr std::uint32_t kCr1Te = 1u << 3;
constexpr std::uint32_t kCr1Rxneie = 1u << 5;
constexpr std::uint32_t kCr1Txeie = 1u << 7;
constexpr std::uint32_t kCr1Ue = 1u << 13;
constexpr unsigned kUsart2Irq = 38;

// Received bytes waiting to go back out; written by the handler only.
volatile std::uint8_t g_ring[64];
volatile std::uint32_t g_head;
volatile std::uint32_t g_tail;

// Returns PCLK1 in Hz.
std::uint32_t clock_setup() {
  RCC_CR = RCC_CR | kHseon;
  std::uint32_t polls = 0;
  while ((RCC_CR & kHserdy) == 0) {
    // A crystal typically starts in 2 ms; these polls last over 3 ms at 8 MHz.
    if (++polls == 3'500) return 8'000'000;  // no crystal: stay on the HSI
  }
#ifndef ECHO_NO_WAIT_STATES
  FLASH_ACR = 0x10 | 2;  // prefetch, two wait states for 72 MHz
#endif
  // AHB /1, APB2 /1, APB1 /2, PLL from HSE x9.
  RCC_CFGR = (4u << 8) | (1u << 16) | (7u << 18);
  RCC_CR = RCC_CR | kPllon;
  while ((RCC_CR & kPllrdy) == 0) {
  }
  RCC_CFGR = (RCC_CFGR & ~3u) | 2u;
  while ((RCC_CFGR & 0xCu) != 0x8u) {
  }
  return 36'000'000;
}

}  // namespace

extern "C" {

std::uint32_t g_pclk1;

void USART2_IRQHandler() {
  const std::uint32_t sr = USART2_SR;
  if (sr & kSrRxne) {
    const std::uint8_t byte = static_cast<std::uint8_t>(USART2_DR);
    g_ring[g_head % 64] = byte;
    g_head = g_head + 1;
    USART2_CR1 = USART2_CR1 | kCr1Txeie;
  }
  if ((USART2_CR1 & kCr1Txeie) && (sr & kSrTxe)) {
    if (g_tail != g_head) {
      USART2_DR = g_ring[g_tail % 64];
      g_tail = g_tail + 1;
    } else {
      USART2_CR1 = USART2_CR1 & ~kCr1Txeie;
    }
  }
}

int main() {
  g_pclk1 = clock_setup();
  RCC_APB2ENR = RCC_APB2ENR | (1u << 2) | (1u << 0);  // GPIOA, AFIO
#ifndef ECHO_NO_USART_CLOCK
  RCC_APB1ENR = RCC_APB1ENR | (1u << 17);
#endif
  // PA2: alternate push-pull 50 MHz (0xB); PA3: floating input (0x4).
#ifdef ECHO_PA2_NOT_AF
  const std::uint32_t pa2 = 0x3;  // general-purpose push-pull output
#else
  const std::uint32_t pa2 = 0xB;
#endif
  GPIOA_CRL = (GPIOA_CRL & ~0xFF00u) | (pa2 << 8) | (0x4u << 12);
#ifdef ECHO_WRONG_BAUD
  USART2_BRR = 0x1A1;  // right for PCLK1 8 MHz only
#else
  // USARTDIV = PCLK1 / (16 x 19200): 0x753 at 36 MHz, 0x1A1 at 8 MHz.
  USART2_BRR = g_pclk1 == 36'000'000 ? 0x753 : 0x1A1;
#endif
  USART2_CR1 = kCr1Ue | kCr1Te | kCr1Re | kCr1Rxneie;
  NVIC_IPR(kUsart2Irq) = 0;
  NVIC_ISER(kUsart2Irq / 32) = 1u << (kUsart2Irq % 32);
  for (;;) {
  }
}
}
