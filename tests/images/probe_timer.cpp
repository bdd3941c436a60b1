// The timers as firmware uses them, at the reset clock (HSI, 8 MHz; PCLK1 = PCLK2 = 8 MHz):
// reset values; TIM2 update interrupts at 10 kHz with the core asleep in WFI between them;
// the timer clock doubled when the APB1 prescaler is not 1; one-pulse mode; input capture of
// the edges of a pin the probe drives itself; TIM1's outputs gated by MOE, its four vectors and
// a break; a timer held in reset. It ends with PWM on three LEDs' pins for the test to measure:
// TIM4 CH3 on PB8, TIM2 CH3 remapped to PB10, and TIM1 CH1 on PA8.
#include "tiny.h"

namespace {

#define RCC_CFGR TINY_REG(0x40021004u)
#define RCC_APB2RSTR TINY_REG(0x4002100Cu)
#define RCC_APB1RSTR TINY_REG(0x40021010u)
#define RCC_APB2ENR TINY_REG(0x40021018u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define AFIO_MAPR TINY_REG(0x40010004u)
#define GPIOA_CRL TINY_REG(0x40010800u)
#define GPIOA_CRH TINY_REG(0x40010804u)
#define GPIOA_BSRR TINY_REG(0x40010810u)
#define GPIOB_CRH TINY_REG(0x40010C04u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

// RM0008 15.4.18 (TIM2-TIM4) and 14.4.21 (TIM1) register maps.
constexpr std::uint32_t kTim2 = 0x4000'0000u;
constexpr std::uint32_t kTim3 = 0x4000'0400u;
constexpr std::uint32_t kTim4 = 0x4000'0800u;
constexpr std::uint32_t kTim1 = 0x4001'2C00u;
#define TIM_CR1(t) TINY_REG((t) + 0x00u)
#define TIM_DIER(t) TINY_REG((t) + 0x0Cu)
#define TIM_SR(t) TINY_REG((t) + 0x10u)
#define TIM_EGR(t) TINY_REG((t) + 0x14u)
#define TIM_CCMR1(t) TINY_REG((t) + 0x18u)
#define TIM_CCMR2(t) TINY_REG((t) + 0x1Cu)
#define TIM_CCER(t) TINY_REG((t) + 0x20u)
#define TIM_CNT(t) TINY_REG((t) + 0x24u)
#define TIM_PSC(t) TINY_REG((t) + 0x28u)
#define TIM_ARR(t) TINY_REG((t) + 0x2Cu)
#define TIM_CCR1(t) TINY_REG((t) + 0x34u)
#define TIM_CCR3(t) TINY_REG((t) + 0x3Cu)
#define TIM_BDTR(t) TINY_REG((t) + 0x44u)

constexpr std::uint32_t kCen = 1u << 0;
constexpr std::uint32_t kOpm = 1u << 3;
constexpr std::uint32_t kUif = 1u << 0;  // SR, DIER (UIE), EGR (UG)
constexpr std::uint32_t kCc1if = 1u << 1;
constexpr std::uint32_t kBif = 1u << 7;
constexpr std::uint32_t kCc1of = 1u << 9;
constexpr std::uint32_t kMoe = 1u << 15;
constexpr std::uint32_t kPwm1 = 6u;  // OCxM 110
constexpr std::uint32_t kAfPushPull2MHz = 0xAu;
constexpr std::uint32_t kOutputPushPull2MHz = 0x2u;

constexpr unsigned kUpdates = 20;

void wait_cycles(std::uint32_t cycles) {
  const std::uint32_t start = DWT_CYCCNT;
  while (DWT_CYCCNT - start < cycles) {
  }
}

// PSC and ARR through an update event, its UIF cleared.
void set_period(std::uint32_t tim, std::uint32_t psc, std::uint32_t arr) {
  TIM_PSC(tim) = psc;
  TIM_ARR(tim) = arr;
  TIM_EGR(tim) = kUif;
  TIM_SR(tim) = 0;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_reset[7];  // TIM2 CR1, DIER, SR, CNT, PSC, ARR, CCR1 after reset
volatile std::uint32_t g_sr_after_ug;
volatile std::uint32_t g_updates;
volatile std::uint32_t g_update_cycles[kUpdates];
volatile std::uint32_t g_counts[3];  // TIM3 over 4000 HCLK cycles with PPRE1 /1, /2, /4
volatile std::uint32_t g_opm[3];     // CR1, CNT, SR after the pulse
volatile std::uint32_t g_capture[2];
volatile std::uint32_t g_capture_cycles[2];
volatile std::uint32_t g_capture_sr[2];  // after the second capture, after two unread ones
volatile std::uint32_t g_tim1_up;
volatile std::uint32_t g_tim1_cc;
volatile std::uint32_t g_tim1_brk;
volatile std::uint32_t g_break[2];  // BDTR's MOE and SR's BIF after BG
volatile std::uint32_t g_held[2];   // TIM3 PSC and ARR after its reset through APB1RSTR
volatile std::uint32_t g_done;

void IRQ28_Handler() {    // TIM2
  TIM_SR(kTim2) = ~kUif;  // rc_w0: only UIF cleared
  const std::uint32_t n = g_updates;
  if (n < kUpdates) g_update_cycles[n] = DWT_CYCCNT;
  g_updates = n + 1;
}

void IRQ24_Handler() {  // TIM1_BRK
  TIM_SR(kTim1) = ~kBif;
  g_tim1_brk = g_tim1_brk + 1;
}

void IRQ25_Handler() {  // TIM1_UP
  TIM_SR(kTim1) = ~kUif;
  g_tim1_up = g_tim1_up + 1;
}

void IRQ27_Handler() {  // TIM1_CC
  TIM_SR(kTim1) = ~kCc1if;
  g_tim1_cc = g_tim1_cc + 1;
}
}

int main() {
  DEMCR = 1u << 24;                 // TRCENA
  DWT_CTRL = 1u;                    // CYCCNTENA
  RCC_APB1ENR = 0x7u;               // TIM2EN, TIM3EN, TIM4EN
  RCC_APB2ENR = (1u << 11) | 0xDu;  // TIM1EN, IOPBEN, IOPAEN, AFIOEN
  const std::uint32_t regs[7] = {0x00, 0x0C, 0x10, 0x24, 0x28, 0x2C, 0x34};
  for (unsigned i = 0; i < 7; ++i) g_reset[i] = TINY_REG(kTim2 + regs[i]);

  // 8 MHz / (7 + 1) / (99 + 1): an update every 100 us.
  TIM_PSC(kTim2) = 7;
  TIM_ARR(kTim2) = 99;
  TIM_EGR(kTim2) = kUif;
  g_sr_after_ug = TIM_SR(kTim2);
  TIM_SR(kTim2) = 0;
  TIM_DIER(kTim2) = kUif;
  NVIC_ISER(0) = 1u << 28;
  TIM_CR1(kTim2) = kCen;
  while (g_updates < kUpdates) __asm volatile("wfi");
  TIM_CR1(kTim2) = 0;
  TIM_DIER(kTim2) = 0;
  NVIC_ICER(0) = 1u << 28;

  const std::uint32_t ppre1[3] = {0u, 4u, 5u};  // /1, /2, /4
  for (unsigned i = 0; i < 3; ++i) {
    RCC_CFGR = ppre1[i] << 8;
    set_period(kTim3, 0, 0xFFFF);
    const std::uint32_t start = DWT_CYCCNT;
    TIM_CR1(kTim3) = kCen;
    while (DWT_CYCCNT - start < 4000) {
    }
    g_counts[i] = TIM_CNT(kTim3);
    TIM_CR1(kTim3) = 0;
  }
  RCC_CFGR = 0;

  set_period(kTim3, 0, 99);
  TIM_CR1(kTim3) = kOpm | kCen;
  wait_cycles(300);
  g_opm[0] = TIM_CR1(kTim3);
  g_opm[1] = TIM_CNT(kTim3);
  g_opm[2] = TIM_SR(kTim3);

  // TIM3 CH1 captures rising edges of PA6, which the probe drives as a plain output.
  GPIOA_CRL = (GPIOA_CRL & ~(0xFu << 24)) | (kOutputPushPull2MHz << 24);
  set_period(kTim3, 0, 0xFFFF);
  TIM_CCMR1(kTim3) = 1u;  // CC1S 01: IC1 on TI1
  TIM_CCER(kTim3) = 1u;   // CC1E, rising edge
  TIM_CR1(kTim3) = kCen;
  for (unsigned i = 0; i < 2; ++i) {
    wait_cycles(1000);
    g_capture_cycles[i] = DWT_CYCCNT;
    GPIOA_BSRR = 1u << 6;
    if (i == 1) g_capture_sr[0] = TIM_SR(kTim3);
    g_capture[i] = TIM_CCR1(kTim3);
    GPIOA_BSRR = 1u << 22;
  }
  GPIOA_BSRR = 1u << 6;
  GPIOA_BSRR = 1u << 22;
  GPIOA_BSRR = 1u << 6;
  g_capture_sr[1] = TIM_SR(kTim3);
  TIM_CR1(kTim3) = 0;

  // TIM3 held in reset through its bit in APB1RSTR.
  TIM_PSC(kTim3) = 5;
  RCC_APB1RSTR = 1u << 1;
  RCC_APB1RSTR = 0;
  g_held[0] = TIM_PSC(kTim3);
  g_held[1] = TIM_ARR(kTim3);

  // TIM1 CH1 on PA8: PWM 1 at 10 kHz, 30 % active, gated off by MOE until it is set.
  GPIOA_CRH = (GPIOA_CRH & ~0xFu) | kAfPushPull2MHz;
  set_period(kTim1, 7, 99);
  TIM_CCR1(kTim1) = 30;
  TIM_CCMR1(kTim1) = kPwm1 << 4;
  TIM_CCER(kTim1) = 1u;
  TIM_DIER(kTim1) = kUif | kCc1if | kBif;
  NVIC_ISER(0) = (1u << 24) | (1u << 25) | (1u << 27);
  TIM_CR1(kTim1) = kCen;
  while (g_tim1_up < 3) __asm volatile("wfi");
  TIM_BDTR(kTim1) = kMoe;
  while (g_tim1_up < 6) __asm volatile("wfi");
  TIM_EGR(kTim1) = kBif;  // BG: a break
  g_break[0] = TIM_BDTR(kTim1) & kMoe;
  wait_cycles(100);  // the break's handler has run
  g_break[1] = g_tim1_brk;
  TIM_DIER(kTim1) = 0;
  TIM_BDTR(kTim1) = kMoe;

  // TIM4 CH3 on PB8: PWM 1 at 1 kHz, 25 % active.
  GPIOB_CRH = (GPIOB_CRH & ~0xFu) | kAfPushPull2MHz;
  set_period(kTim4, 7, 999);
  TIM_CCR3(kTim4) = 250;
  TIM_CCMR2(kTim4) = (kPwm1 << 4) | (1u << 3);  // OC3PE: CCR3 through the update
  TIM_CCER(kTim4) = 1u << 8;                    // CC3E
  TIM_EGR(kTim4) = kUif;
  TIM_CR1(kTim4) = kCen;

  // TIM2 fully remapped, CH3 on PB10: PWM 1 at 10 kHz, CCR3 20 of 100, active low.
  AFIO_MAPR = 3u << 8;
  GPIOB_CRH = (GPIOB_CRH & ~(0xFu << 8)) | (kAfPushPull2MHz << 8);
  set_period(kTim2, 7, 99);
  TIM_CCR3(kTim2) = 20;
  TIM_CCMR2(kTim2) = kPwm1 << 4;
  TIM_CCER(kTim2) = 3u << 8;  // CC3E, CC3P
  TIM_CR1(kTim2) = kCen;
  g_done = 1;
  for (;;) {
  }
}
