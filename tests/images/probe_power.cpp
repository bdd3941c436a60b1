// Low-power modes at the reset clock: SLEEPONEXIT keeping the core asleep between interrupts;
// Stop (SLEEPDEEP, PDDS 0) entered from the HSE, which a timer's interrupt does not end and the
// RTC alarm on EXTI line 17 does, back on the HSI with the HSE off; Standby (PDDS 1) left by
// the RTC alarm through a reset with SBF and WUF, SRAM lost, the backup domain kept; Standby
// again, left by the IWDG's reset with SBF alone and IWDGRSTF. The stage
// lives in BKP_DR1, which Standby keeps; results in BKP_DR2 on and in SRAM before Standby.
#include "tiny.h"

namespace {

#define RCC_CR TINY_REG(0x40021000u)       // RM0008 7.3.1
#define RCC_CFGR TINY_REG(0x40021004u)     // RM0008 7.3.2
#define RCC_APB1ENR TINY_REG(0x4002101Cu)  // RM0008 7.3.8
#define RCC_BDCR TINY_REG(0x40021020u)
#define RCC_CSR TINY_REG(0x40021024u)
#define PWR_CR TINY_REG(0x40007000u)   // RM0008 5.4.1
#define PWR_CSR TINY_REG(0x40007004u)  // RM0008 5.4.2
#define BKP_DR(n) TINY_REG(0x40006C00u + 4u * (n))
#define RTC_REG(offset) TINY_REG(0x40002800u + (offset))  // RM0008 18.4
#define RTC_CRL RTC_REG(0x04u)
#define RTC_PRLL RTC_REG(0x0Cu)
#define RTC_CNTL RTC_REG(0x1Cu)
#define RTC_ALRH RTC_REG(0x20u)
#define RTC_ALRL RTC_REG(0x24u)
#define EXTI_IMR TINY_REG(0x40010400u)
#define EXTI_RTSR TINY_REG(0x40010408u)
#define EXTI_PR TINY_REG(0x40010414u)
#define TIM2_CR1 TINY_REG(0x40000000u)  // RM0008 15.4
#define TIM2_DIER TINY_REG(0x4000000Cu)
#define TIM2_SR TINY_REG(0x40000010u)
#define TIM2_PSC TINY_REG(0x40000028u)
#define TIM2_ARR TINY_REG(0x4000002Cu)
#define IWDG_KR TINY_REG(0x40003000u)  // RM0008 19.4
#define IWDG_PR TINY_REG(0x40003004u)
#define IWDG_RLR TINY_REG(0x40003008u)
#define IWDG_SR TINY_REG(0x4000300Cu)

constexpr std::uint32_t kScrSleepOnExit = 1u << 1;  // ARMv7-M B3.2.7
constexpr std::uint32_t kScrSleepDeep = 1u << 2;
constexpr std::uint32_t kPdds = 1u << 1;
constexpr std::uint32_t kCwuf = 1u << 2;
constexpr std::uint32_t kCsbf = 1u << 3;
constexpr std::uint32_t kDbp = 1u << 8;
constexpr std::uint32_t kRtoff = 1u << 5;
constexpr std::uint32_t kCnf = 1u << 4;
constexpr std::uint32_t kCrlFlags = 0xFu;
constexpr std::uint32_t kAlrf = 1u << 1;

// Results, in the data registers that Standby keeps: DR1 the stage, DR2 PWR_CSR's WUF and
// SBF after Standby, DR3 the same after CSBF and CWUF, DR4 whether an SRAM word written before
// Standby survived it, DR5 the RTC count after Standby, DR6 SysTick entries when main went on
// after WFI under SLEEPONEXIT, DR7 the RTC ticks Stop lasted, DR8 RCC_CR's HSEON and HSERDY
// after Stop (>> 16), DR9 CFGR.SWS before Stop << 4 | after it, DR10 the count Standby began at.
// After the IWDG's Standby, DR2 also gets PWR_CSR's WUF and SBF in bits 7:4 and RCC_CSR's
// reset flags (31:24) in bits 15:8.
#define PATTERN TINY_REG(0x20004000u)  // start-up leaves it alone
constexpr std::uint32_t kPatternValue = 0xC0FF'EE00u;

}  // namespace

extern "C" {
volatile std::uint32_t g_ticks;
volatile std::uint32_t g_timer;
volatile std::uint32_t g_alarms;

void SysTick_Handler() {
  g_ticks = g_ticks + 1;
  if (g_ticks == 5) SCB_SCR = 0;  // the fifth return goes back to Thread mode
}

void IRQ28_Handler() {  // TIM2 update
  TIM2_SR = 0;
  g_timer = g_timer + 1;
}

void IRQ41_Handler() {  // RTCAlarm through EXTI line 17
  g_alarms = g_alarms + 1;
  EXTI_PR = 1u << 17;
  RTC_CRL = kCrlFlags & ~kAlrf;
}
}

namespace {

std::uint32_t rtc_count() {
  return RTC_CNTL;
}

// The alarm `ticks` seconds (of 1 ms) from now, through configuration mode (18.3.4).
void alarm_in(std::uint32_t ticks) {
  while (!(RTC_CRL & kRtoff)) {
  }
  const std::uint32_t at = rtc_count() + ticks;
  RTC_CRL = kCrlFlags | kCnf;
  RTC_ALRH = 0;
  RTC_ALRL = at;
  RTC_CRL = kCrlFlags;
  while (!(RTC_CRL & kRtoff)) {
  }
}

}  // namespace

int main() {
  RCC_APB1ENR = (1u << 28) | (1u << 27) | 1u;  // PWREN, BKPEN, TIM2EN
  PWR_CR = kDbp;
  if (BKP_DR(1) == 0) {
    // SLEEPONEXIT (B1.5.17): SysTick every 1000 cycles; main goes on only once a handler has
    // cleared the bit.
    SYST_RVR = 999;
    SYST_CVR = 0;
    SCB_SCR = kScrSleepOnExit;
    SYST_CSR = kSystEnable | kSystTickInt | kSystClkSource;
    __asm volatile("wfi");
    BKP_DR(6) = g_ticks;
    SYST_CSR = 0;

    // The RTC on the LSI, a second every 40 periods: 1 ms.
    RCC_CSR = 1u;  // LSION
    while (!(RCC_CSR & 2u)) {
    }
    RCC_BDCR = (2u << 8) | (1u << 15);
    while (!(RTC_CRL & kRtoff)) {
    }
    RTC_CRL = kCrlFlags | kCnf;
    RTC_PRLL = 39;
    RTC_CRL = kCrlFlags;
    EXTI_RTSR = 1u << 17;
    EXTI_IMR = 1u << 17;
    NVIC_ISER(1) = 1u << (41 - 32);

    // Stop from the HSE, with TIM2's update interrupt every 0.1 ms.
    RCC_CR = RCC_CR | (1u << 16);
    while (!(RCC_CR & (1u << 17))) {
    }
    RCC_CFGR = 1u;
    while ((RCC_CFGR & 0xCu) != 0x4u) {
    }
    const std::uint32_t sws_before = (RCC_CFGR >> 2) & 3u;
    TIM2_PSC = 7;
    TIM2_ARR = 99;
    TIM2_DIER = 1u;
    NVIC_ISER(0) = 1u << 28;
    TIM2_CR1 = 1u;
    while (g_timer < 3) {
    }
    alarm_in(3);
    PWR_CR = kDbp;  // PDDS 0: Stop
    SCB_SCR = kScrSleepDeep;
    __asm volatile("cpsid i");  // what the wake-up finds is seen before any handler runs
    const std::uint32_t stopped = rtc_count();
    __asm volatile("wfi");
    BKP_DR(7) = rtc_count() - stopped;
    BKP_DR(8) = (RCC_CR >> 16) & 3u;
    BKP_DR(9) = sws_before << 4 | ((RCC_CFGR >> 2) & 3u);
    __asm volatile("cpsie i");
    TIM2_CR1 = 0;
    NVIC_ICER(0) = 1u << 28;

    // Standby: left by the alarm 5 ms on, through a reset.
    PATTERN = kPatternValue;
    BKP_DR(1) = 1;
    alarm_in(5);
    BKP_DR(10) = rtc_count();
    PWR_CR = kDbp | kPdds | kCwuf;
    SCB_SCR = kScrSleepDeep;
    __asm volatile("wfi");
    BKP_DR(1) = 0xBAD;  // never: Standby ends in a reset
    for (;;) {
    }
  }
  if (BKP_DR(1) == 1) {
    // After Standby: SBF and WUF (5.4.2), then CSBF and CWUF clear them.
    BKP_DR(2) = PWR_CSR & 3u;
    PWR_CR = kDbp | kCsbf | kCwuf;
    BKP_DR(3) = PWR_CSR & 3u;
    BKP_DR(4) = PATTERN == kPatternValue;
    BKP_DR(5) = rtc_count();
    // Standby again, with no alarm to come: the IWDG's 10 ms ((99 + 1) x 4 / 40 kHz) ends it.
    BKP_DR(1) = 2;
    RCC_CSR = 1u << 24;  // RMVF
    IWDG_KR = 0x5555;
    IWDG_PR = 0;
    IWDG_RLR = 99;
    while (IWDG_SR & 3u) {
    }
    IWDG_KR = 0xCCCC;
    PWR_CR = kDbp | kPdds | kCwuf;
    SCB_SCR = kScrSleepDeep;
    __asm volatile("wfi");
    BKP_DR(1) = 0xBAD;
  }
  if (BKP_DR(1) == 2) {
    BKP_DR(2) = BKP_DR(2) | (PWR_CSR & 3u) << 4 | (RCC_CSR >> 24) << 8;
    BKP_DR(1) = 0xD0E;
  }
  for (;;) {
  }
}
