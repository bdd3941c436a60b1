// Ports C, D and E as ports A and B work (RM0008 9): reset values, an input's pull-up and
// pull-down, BSRR and BRR, LCKR's key sequence freezing a pin's configuration; TIM3's full
// remap driving PC6 and TIM4's remap PD12; EXTI13 taking port C's pin.
#include "tiny.h"

namespace {

#define RCC_APB2ENR TINY_REG(0x40021018u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define AFIO_MAPR TINY_REG(0x40010004u)
#define AFIO_EXTICR4 TINY_REG(0x40010014u)
#define EXTI_IMR TINY_REG(0x40010400u)
#define EXTI_RTSR TINY_REG(0x40010408u)
#define EXTI_PR TINY_REG(0x40010414u)

constexpr std::uint32_t kGpioc = 0x4001'1000u;
constexpr std::uint32_t kGpiod = 0x4001'1400u;
constexpr std::uint32_t kGpioe = 0x4001'1800u;
#define GPIO_CRL(p) TINY_REG((p) + 0x00u)
#define GPIO_CRH(p) TINY_REG((p) + 0x04u)
#define GPIO_IDR(p) TINY_REG((p) + 0x08u)
#define GPIO_ODR(p) TINY_REG((p) + 0x0Cu)
#define GPIO_BSRR(p) TINY_REG((p) + 0x10u)
#define GPIO_BRR(p) TINY_REG((p) + 0x14u)
#define GPIO_LCKR(p) TINY_REG((p) + 0x18u)

constexpr std::uint32_t kTim3 = 0x4000'0400u;
constexpr std::uint32_t kTim4 = 0x4000'0800u;
#define TIM_CR1(t) TINY_REG((t) + 0x00u)
#define TIM_EGR(t) TINY_REG((t) + 0x14u)
#define TIM_CCMR1(t) TINY_REG((t) + 0x18u)
#define TIM_CCER(t) TINY_REG((t) + 0x20u)
#define TIM_PSC(t) TINY_REG((t) + 0x28u)
#define TIM_ARR(t) TINY_REG((t) + 0x2Cu)
#define TIM_CCR1(t) TINY_REG((t) + 0x34u)

constexpr std::uint32_t kLckk = 1u << 16;

// PWM 1 on CH1: PSC 7 (1 MHz at 8 MHz), ARR 99, CCR1 `high`.
void pwm(std::uint32_t tim, std::uint32_t high) {
  TIM_PSC(tim) = 7;
  TIM_ARR(tim) = 99;
  TIM_CCR1(tim) = high;
  TIM_CCMR1(tim) = 6u << 4;
  TIM_CCER(tim) = 1u;
  TIM_EGR(tim) = 1u;
  TIM_CR1(tim) = 1u;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_reset[3][3];    // CRL, CRH, ODR of C, D and E
volatile std::uint32_t g_pull[2];        // PC0's IDR bit with ODR 1 (pull-up), then 0 (pull-down)
volatile std::uint32_t g_odr[2];         // PD's ODR after BSRR, after BRR
volatile std::uint32_t g_idr_out;        // PD2 as a push-pull output at 1
volatile std::uint32_t g_lckr[2];        // the two reads of the key sequence
volatile std::uint32_t g_crl_locked;     // PE's CRL after a write over the locked PE3
volatile std::uint32_t g_lckr_wrong[2];  // LCKR after two wrong sequences on port D
volatile std::uint32_t g_crl_unlocked;   // PD's CRL written after them
volatile std::uint32_t g_exti13;
volatile std::uint32_t g_done;

void IRQ40_Handler() {  // EXTI15_10
  EXTI_PR = 1u << 13;
  g_exti13 = g_exti13 + 1;
}
}

int main() {
  RCC_APB2ENR = 0x71u;                  // IOPCEN, IOPDEN, IOPEEN, AFIOEN
  RCC_APB1ENR = (1u << 1) | (1u << 2);  // TIM3EN, TIM4EN
  const std::uint32_t ports[3] = {kGpioc, kGpiod, kGpioe};
  for (unsigned i = 0; i < 3; ++i) {
    g_reset[i][0] = GPIO_CRL(ports[i]);
    g_reset[i][1] = GPIO_CRH(ports[i]);
    g_reset[i][2] = GPIO_ODR(ports[i]);
  }

  GPIO_CRL(kGpioc) = (GPIO_CRL(kGpioc) & ~0xFu) | 0x8u;  // PC0: input with pull-up/down
  GPIO_BSRR(kGpioc) = 1u;
  g_pull[0] = GPIO_IDR(kGpioc) & 1u;
  GPIO_BRR(kGpioc) = 1u;
  g_pull[1] = GPIO_IDR(kGpioc) & 1u;

  GPIO_CRL(kGpiod) = (GPIO_CRL(kGpiod) & ~(0xFu << 8)) | (0x2u << 8);  // PD2: output
  GPIO_BSRR(kGpiod) = (1u << 2) | (1u << 9);
  g_odr[0] = GPIO_ODR(kGpiod);
  g_idr_out = GPIO_IDR(kGpiod) & (1u << 2);
  GPIO_BRR(kGpiod) = 1u << 9;
  g_odr[1] = GPIO_ODR(kGpiod);

  // LCKK: write 1, write 0, write 1, read 0, read 1, the pin bits alike each time (9.2.7).
  GPIO_LCKR(kGpioe) = kLckk | (1u << 3);
  GPIO_LCKR(kGpioe) = 1u << 3;
  GPIO_LCKR(kGpioe) = kLckk | (1u << 3);
  g_lckr[0] = GPIO_LCKR(kGpioe);
  g_lckr[1] = GPIO_LCKR(kGpioe);
  GPIO_CRL(kGpioe) = 0x2222'2222u;
  g_crl_locked = GPIO_CRL(kGpioe);

  // A sequence with other pin bits in its last write, and one without the write of 0: neither
  // locks (9.2.7: LCK[15:0] must not change during the sequence; any error aborts the lock).
  GPIO_LCKR(kGpiod) = kLckk | (1u << 4);
  GPIO_LCKR(kGpiod) = 1u << 4;
  GPIO_LCKR(kGpiod) = kLckk | (1u << 5);
  (void)GPIO_LCKR(kGpiod);
  g_lckr_wrong[0] = GPIO_LCKR(kGpiod);
  GPIO_LCKR(kGpiod) = kLckk | (1u << 4);
  GPIO_LCKR(kGpiod) = kLckk | (1u << 4);
  (void)GPIO_LCKR(kGpiod);
  g_lckr_wrong[1] = GPIO_LCKR(kGpiod);
  GPIO_CRL(kGpiod) = 0x2222'2222u;
  g_crl_unlocked = GPIO_CRL(kGpiod);

  // EXTI13 on port C (EXTICR4 EXTI13 = 0010): PC13 driven as an output.
  GPIO_CRH(kGpioc) = (GPIO_CRH(kGpioc) & ~(0xFu << 20)) | (0x2u << 20);
  AFIO_EXTICR4 = 2u << 4;
  EXTI_RTSR = 1u << 13;
  EXTI_IMR = 1u << 13;
  NVIC_ISER(1) = 1u << (40 - 32);
  GPIO_BSRR(kGpioc) = 1u << 13;
  GPIO_BSRR(kGpioc) = 1u << 29;

  // TIM3 fully remapped: CH1 on PC6; TIM4 remapped: CH1 on PD12 (9.3.7).
  AFIO_MAPR = (3u << 10) | (1u << 12);
  GPIO_CRL(kGpioc) = (GPIO_CRL(kGpioc) & ~(0xFu << 24)) | (0xAu << 24);
  GPIO_CRH(kGpiod) = (GPIO_CRH(kGpiod) & ~(0xFu << 16)) | (0xAu << 16);
  pwm(kTim3, 40);
  pwm(kTim4, 70);
  g_done = 1;
  for (;;) {
  }
}
