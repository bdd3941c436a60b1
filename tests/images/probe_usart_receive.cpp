// USART2's receiver in frame formats other than the sender's: the module, reached through the
// paired terminal, sends 8N1 at 19200 baud; the probe sets CR1.M, PCE/PS and CR2.STOP for each
// step, says it is ready, and keeps what SR and DR show for the byte that comes. At the reset
// clock (HSI 8 MHz) with BRR 0x1A1.
#include "tiny.h"

namespace {

#define RCC_APB2ENR TINY_REG(0x4002'1000u + 0x18)
#define RCC_APB1ENR TINY_REG(0x4002'1000u + 0x1C)
#define GPIOA_CRL TINY_REG(0x4001'0800u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)
constexpr std::uint32_t kUsart2 = 0x4000'4400;
#define USART2_SR TINY_REG(kUsart2 + 0x00)
#define USART2_DR TINY_REG(kUsart2 + 0x04)
#define USART2_BRR TINY_REG(kUsart2 + 0x08)
#define USART2_CR1 TINY_REG(kUsart2 + 0x0C)
#define USART2_CR2 TINY_REG(kUsart2 + 0x10)

// RM0008 27.6.1 SR, 27.6.4 CR1, 27.6.5 CR2.
constexpr std::uint32_t kSrErrors = 0x0Fu;  // PE, FE, NE, ORE
constexpr std::uint32_t kSrPe = 1u << 0;
constexpr std::uint32_t kSrRxne = 1u << 5;
constexpr std::uint32_t kCr1Re = 1u << 2;
constexpr std::uint32_t kCr1Te = 1u << 3;
constexpr std::uint32_t kCr1Peie = 1u << 8;
constexpr std::uint32_t kCr1Ps = 1u << 9;
constexpr std::uint32_t kCr1Pce = 1u << 10;
constexpr std::uint32_t kCr1M = 1u << 12;
constexpr std::uint32_t kCr1Ue = 1u << 13;
constexpr std::uint32_t kStop2 = 2u << 12;
constexpr unsigned kUsart2Irq = 38;

struct Step {
  std::uint32_t cr1;  // besides UE, TE and RE
  std::uint32_t cr2;
};

// In the order of the board test's rows; the last one takes its byte in the interrupt.
constexpr Step kSteps[] = {
    {kCr1M, 0},                     // 9N1
    {kCr1Pce, 0},                   // 8 bits, even parity
    {kCr1Pce | kCr1Ps, 0},          // 8 bits, odd parity
    {kCr1M | kCr1Pce, 0},           // 9 bits, even parity
    {kCr1M | kCr1Pce | kCr1Ps, 0},  // 9 bits, odd parity
    {0, kStop2},                    // 8N2
    {kCr1M, 0},                     // 9N1, two bytes back to back
    {kCr1Pce | kCr1Peie, 0},        // even parity, PE's interrupt
};
constexpr unsigned kCount = sizeof kSteps / sizeof kSteps[0];

constexpr std::uint32_t kConnectReady = 0xC0;

void wait_cycles(std::uint32_t cycles) {
  const std::uint32_t start = DWT_CYCCNT;
  while (DWT_CYCCNT - start < cycles) {
  }
}

}  // namespace

extern "C" {
volatile std::uint32_t g_ready;       // step + 1 when its format is set; kConnectReady first
volatile std::uint32_t g_connect[2];  // bytes of the CONNECT line, and their error flags
volatile std::uint32_t g_sr[kCount];  // SR's PE, FE, NE, ORE and RXNE on RXNE
volatile std::uint32_t g_dr[kCount];
volatile std::uint32_t g_taken;  // steps done
volatile std::uint32_t g_interrupts;

void USART2_IRQHandler() {
  const unsigned step = kCount - 1;
  g_sr[step] = USART2_SR & (kSrErrors | kSrRxne);
  g_dr[step] = USART2_DR;  // SR then DR clears PE (27.6.1) and drops the request
  g_interrupts = g_interrupts + 1;
}
}

int main() {
  DEMCR = 1u << 24;                            // TRCENA
  DWT_CTRL = 1u;                               // CYCCNTENA
  RCC_APB2ENR = 1u << 2;                       // IOPAEN
  RCC_APB1ENR = 1u << 17;                      // USART2EN
  GPIOA_CRL = (GPIOA_CRL & ~0xF00u) | 0xA00u;  // PA2 alternate push-pull; PA3 floating input
  USART2_BRR = 0x1A1;
  USART2_CR1 = kCr1Ue | kCr1Te | kCr1Re;
  // The module's CONNECT line, in its own 8N1.
  g_ready = kConnectReady;
  for (std::uint32_t c = 0; c != '\n';) {
    while ((USART2_SR & kSrRxne) == 0) {
    }
    g_connect[1] = g_connect[1] | (USART2_SR & kSrErrors);
    c = USART2_DR;
    g_connect[0] = g_connect[0] + 1;
  }
  NVIC_ISER(kUsart2Irq / 32) = 1u << (kUsart2Irq % 32);
  for (unsigned i = 0; i < kCount; ++i) {
    USART2_CR2 = kSteps[i].cr2;
    USART2_CR1 = kCr1Ue | kCr1Te | kCr1Re | kSteps[i].cr1;
    g_ready = i + 1;
    if (kSteps[i].cr1 & kCr1Peie) {
      while (g_interrupts == 0) {
      }
    } else {
      while ((USART2_SR & kSrRxne) == 0) {
      }
      g_sr[i] = USART2_SR & (kSrErrors | kSrRxne);
      g_dr[i] = USART2_DR;
    }
    // Whatever else the step's bytes gave: 4 ms is past any frame of the step.
    wait_cycles(32'000);
    (void)USART2_SR;
    (void)USART2_DR;
    g_taken = i + 1;
  }
  for (;;) {
  }
}
