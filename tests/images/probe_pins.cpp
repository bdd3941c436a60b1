// Pins driven from outside the chip: an input's IDR bit follows the level held on it, and its
// pull when nothing holds it (RM0008 9.1.1); an open-drain output at 0 holds its pin low
// (9.1.9); EXTI13 takes PC13's edges (10.2.5, EXTICR4 9.4.6); TIM3 measures a pulse on PA6
// with CH1 capturing TI1's rising edges and CH2 its falling ones (15.3.6, PWM input).
//
// The results, for a scenario to watch: PB8 toggles at each falling edge EXTI13 sees, PB9 at
// each rising one; PB10 is high while the last pulse measured 1 ms, 1000 ticks of the 1 MHz
// TIM3 runs at, give or take the few core cycles a drive from outside may come late; PB11 follows
// PA6's IDR bit and PB12 PC13's.
#include "tiny.h"

namespace {

#define RCC_APB2ENR TINY_REG(0x40021018u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define AFIO_EXTICR4 TINY_REG(0x40010014u)
#define EXTI_IMR TINY_REG(0x40010400u)
#define EXTI_RTSR TINY_REG(0x40010408u)
#define EXTI_FTSR TINY_REG(0x4001040Cu)
#define EXTI_PR TINY_REG(0x40010414u)

constexpr std::uint32_t kGpioa = 0x4001'0800u;
constexpr std::uint32_t kGpiob = 0x4001'0C00u;
constexpr std::uint32_t kGpioc = 0x4001'1000u;
#define GPIO_CRL(p) TINY_REG((p) + 0x00u)
#define GPIO_CRH(p) TINY_REG((p) + 0x04u)
#define GPIO_IDR(p) TINY_REG((p) + 0x08u)
#define GPIO_BSRR(p) TINY_REG((p) + 0x10u)
#define GPIO_BRR(p) TINY_REG((p) + 0x14u)

#define TIM3_CR1 TINY_REG(0x40000400u)
#define TIM3_DIER TINY_REG(0x4000040Cu)
#define TIM3_SR TINY_REG(0x40000410u)
#define TIM3_EGR TINY_REG(0x40000414u)
#define TIM3_CCMR1 TINY_REG(0x40000418u)
#define TIM3_CCER TINY_REG(0x40000420u)
#define TIM3_PSC TINY_REG(0x40000428u)
#define TIM3_CCR1 TINY_REG(0x40000434u)
#define TIM3_CCR2 TINY_REG(0x40000438u)

constexpr std::uint32_t kPc13 = 1u << 13;
constexpr std::uint32_t kCc2if = 1u << 2;

void show(unsigned pin, bool level) {
  GPIO_BSRR(kGpiob) = level ? 1u << pin : 1u << (16 + pin);
}

}  // namespace

extern "C" {
volatile std::uint32_t g_falls;   // EXTI13's falling edges
volatile std::uint32_t g_rises;   // and rising ones
volatile std::uint32_t g_width;   // the last pulse on PA6, in TIM3 ticks
volatile std::uint32_t g_pulses;  // pulses measured
volatile std::uint32_t g_idr_a;   // GPIOA's and GPIOC's IDR, as the main loop last read them
volatile std::uint32_t g_idr_c;
volatile std::uint32_t g_done;

void IRQ40_Handler() {  // EXTI15_10
  EXTI_PR = kPc13;      // rc_w1
  if (GPIO_IDR(kGpioc) & kPc13) {
    g_rises = g_rises + 1;
    show(9, (g_rises & 1u) != 0);
  } else {
    g_falls = g_falls + 1;
    show(8, (g_falls & 1u) != 0);
  }
}

void IRQ29_Handler() {  // TIM3
  if (TIM3_SR & kCc2if) {
    // Reading CCR2 clears CC2IF (15.4.5); the counter wraps at 16 bits.
    const std::uint32_t fall = TIM3_CCR2;
    g_width = (fall - TIM3_CCR1) & 0xFFFFu;
    g_pulses = g_pulses + 1;
    show(10, g_width >= 998 && g_width <= 1002);
  }
}
}

int main() {
  RCC_APB2ENR = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 4);  // AFIOEN, IOPAEN-IOPCEN
  RCC_APB1ENR = 1u << 1;                                        // TIM3EN

  // PA6 a floating input (CNF 01); PA7 an open-drain output (CNF 01, MODE 10) at 0.
  GPIO_CRL(kGpioa) = (GPIO_CRL(kGpioa) & ~(0xFFu << 24)) | (0x4u << 24) | (0x6u << 28);
  GPIO_BRR(kGpioa) = 1u << 7;
  // PC13 an input with pull-up (CNF 10, ODR 1).
  GPIO_CRH(kGpioc) = (GPIO_CRH(kGpioc) & ~(0xFu << 20)) | (0x8u << 20);
  GPIO_BSRR(kGpioc) = kPc13;
  // PB8-PB12 push-pull outputs, 2 MHz.
  GPIO_CRH(kGpiob) = (GPIO_CRH(kGpiob) & ~0xF'FFFFu) | 0x2'2222u;

  AFIO_EXTICR4 = 2u << 4;  // EXTI13 on port C
  EXTI_FTSR = kPc13;
  EXTI_RTSR = kPc13;
  EXTI_IMR = kPc13;
  NVIC_ISER(1) = 1u << (40 - 32);

  // TIM3 at 1 MHz from the 8 MHz HSI; IC1 on TI1 rising, IC2 on TI1 falling (CC2S 10, CC2P).
  TIM3_PSC = 7;
  TIM3_EGR = 1u;
  TIM3_CCMR1 = 0x1u | (0x2u << 8);
  TIM3_CCER = 0x1u | (0x3u << 4);
  TIM3_SR = 0;
  TIM3_DIER = kCc2if;
  NVIC_ISER(0) = 1u << 29;
  TIM3_CR1 = 1u;

  g_done = 1;
  for (;;) {
    g_idr_a = GPIO_IDR(kGpioa);
    g_idr_c = GPIO_IDR(kGpioc);
    show(11, (g_idr_a >> 6) & 1u);
    show(12, (g_idr_c >> 13) & 1u);
  }
}
