// The backup domain at the reset clock (HSI 8 MHz): BKP's data registers behind PWR_CR.DBP;
// the LSI's start-up; the RTC on the LSI with its configuration mode, RTOFF and RSF, its
// second interrupt and its alarm through EXTI line 17; a CNT write outside configuration mode
// lost. Then a software reset: the data registers, RCC_BDCR and the counter kept, DBP and
// LSION cleared, CRL back to its reset value. Then BDRST: the whole domain back to its reset
// values. Last the LSE (the test sets its start-up time) as RTCCLK. Stages and results live
// in a block of SRAM start-up does not touch; CYCCNT, reset only at power-up, times it all.
#include "tiny.h"

namespace {

#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define RCC_BDCR TINY_REG(0x40021020u)                    // RM0008 7.3.9
#define RCC_CSR TINY_REG(0x40021024u)                     // RM0008 7.3.10
#define PWR_CR TINY_REG(0x40007000u)                      // RM0008 5.4.1
#define BKP_DR(n) TINY_REG(0x40006C00u + 4u * (n))        // RM0008 6.4.1: DR1 at 0x04
#define RTC_REG(offset) TINY_REG(0x40002800u + (offset))  // RM0008 18.4
#define RTC_CRH RTC_REG(0x00u)
#define RTC_CRL RTC_REG(0x04u)
#define RTC_PRLH RTC_REG(0x08u)
#define RTC_PRLL RTC_REG(0x0Cu)
#define RTC_CNTH RTC_REG(0x18u)
#define RTC_CNTL RTC_REG(0x1Cu)
#define RTC_ALRH RTC_REG(0x20u)
#define RTC_ALRL RTC_REG(0x24u)
#define EXTI_IMR TINY_REG(0x40010400u)  // RM0008 10.3
#define EXTI_RTSR TINY_REG(0x40010408u)
#define EXTI_PR TINY_REG(0x40010414u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

#define STAGE TINY_REG(0x20004000u)
#define RESULT(n) TINY_REG(0x20004004u + 4u * (n))
constexpr std::uint32_t kMarker = 0xBAC0'0000;
constexpr std::uint32_t kPwrBkpEn = (1u << 28) | (1u << 27);
constexpr std::uint32_t kDbp = 1u << 8;
constexpr std::uint32_t kLsion = 1u << 0;
constexpr std::uint32_t kLsirdy = 1u << 1;
constexpr std::uint32_t kLseon = 1u << 0;
constexpr std::uint32_t kLserdy = 1u << 1;
constexpr std::uint32_t kRtcselLse = 1u << 8;
constexpr std::uint32_t kRtcselLsi = 2u << 8;
constexpr std::uint32_t kRtcen = 1u << 15;
constexpr std::uint32_t kBdrst = 1u << 16;
constexpr std::uint32_t kSecf = 1u << 0;
constexpr std::uint32_t kAlrf = 1u << 1;
constexpr std::uint32_t kRsf = 1u << 3;
constexpr std::uint32_t kCnf = 1u << 4;
constexpr std::uint32_t kRtoff = 1u << 5;
constexpr std::uint32_t kSecie = 1u << 0;
// CRL's flags are rc_w0: a write of all flags but one clears that one alone (and leaves CNF).
constexpr std::uint32_t kCrlFlags = kSecf | kAlrf | (1u << 2) | kRsf;

enum : unsigned {
  kBdcrReset,     // BDCR after power-on
  kDrWithoutDbp,  // DR1 after a write without DBP
  kDr1,           // DR1 and DR10 written with DBP
  kDr10,
  kDrWide,           // DR2 after 0xFFFFFFFF: 16 bits
  kLsiAtOnce,        // CSR right after LSION
  kLsiStartup,       // cycles from LSION to LSIRDY
  kCrlReset,         // CRL before any write
  kRtoffInWrite,     // CRL right after CNF cleared
  kWriteCycles,      // cycles from CNF cleared to RTOFF set
  kRsfCleared,       // CRL right after RSF written 0
  kRsfCycles,        // cycles until RSF rises again
  kSeconds,          // RTC interrupt entries (SECF) when the alarm came
  kAlarmCycles,      // cycles from the end of the write to the RTCAlarm entry
  kAlarmCrl,         // CRL's ALRF as the alarm's handler found it
  kCntAtAlarm,       // CNT in the alarm's handler
  kCntUnconfigured,  // CNT after CNTL written outside configuration mode
  kCntBeforeReset,
  kDr1AfterReset,  // after the software reset
  kBdcrAfterReset,
  kCsrLsiAfterReset,
  kPwrCrAfterReset,
  kCrlAfterReset,
  kCntAfterReset,
  kDr1AfterBdrst,  // after BDRST
  kBdcrAfterBdrst,
  kCntAfterBdrst,
  kLseStartup,  // cycles from LSEON to LSERDY
  kLseTick,     // cycles between two seconds of the RTC on the LSE, PRL 327
  kResults
};

void wait_rtoff() {
  while (!(RTC_CRL & kRtoff)) {
  }
}

// 18.3.4: the configuration procedure.
void configure(std::uint32_t prl, std::uint32_t cnt, std::uint32_t alr) {
  wait_rtoff();
  RTC_CRL = kCrlFlags | kCnf;
  RTC_PRLH = prl >> 16;
  RTC_PRLL = prl & 0xFFFFu;
  RTC_CNTH = cnt >> 16;
  RTC_CNTL = cnt & 0xFFFFu;
  RTC_ALRH = alr >> 16;
  RTC_ALRL = alr & 0xFFFFu;
  RTC_CRL = kCrlFlags;
}

std::uint32_t counter() {
  return RTC_CNTH << 16 | RTC_CNTL;
}

std::uint32_t cycles_until(volatile std::uint32_t& reg, std::uint32_t mask) {
  const std::uint32_t start = DWT_CYCCNT;
  while (!(reg & mask)) {
  }
  return DWT_CYCCNT - start;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_seconds;
volatile std::uint32_t g_write_done;

void IRQ3_Handler() {  // RTC: the second flag
  RTC_CRL = kCrlFlags & ~kSecf;
  g_seconds = g_seconds + 1;
}

void IRQ41_Handler() {  // RTCAlarm, through EXTI line 17
  RESULT(kAlarmCycles) = DWT_CYCCNT - g_write_done;
  RESULT(kSeconds) = g_seconds;
  RESULT(kAlarmCrl) = RTC_CRL & kAlrf;
  RESULT(kCntAtAlarm) = counter();
  EXTI_PR = 1u << 17;
  RTC_CRL = kCrlFlags & ~kAlrf;
}
}

int main() {
  if ((STAGE & 0xFFFF'0000u) != kMarker) {
    DEMCR = 1u << 24;
    DWT_CTRL = 1u;
    for (unsigned i = 0; i < kResults; ++i) RESULT(i) = 0;
    STAGE = kMarker;
    RCC_APB1ENR = kPwrBkpEn;
    RESULT(kBdcrReset) = RCC_BDCR;
    BKP_DR(1) = 0x1111;  // DBP clear: lost
    RESULT(kDrWithoutDbp) = BKP_DR(1);
    PWR_CR = kDbp;
    BKP_DR(1) = 0xA5A5;
    BKP_DR(10) = 0x1234;
    BKP_DR(2) = 0xFFFF'FFFFu;
    RESULT(kDr1) = BKP_DR(1);
    RESULT(kDr10) = BKP_DR(10);
    RESULT(kDrWide) = BKP_DR(2);

    RCC_CSR = kLsion;
    RESULT(kLsiAtOnce) = RCC_CSR & kLsirdy;
    RESULT(kLsiStartup) = cycles_until(RCC_CSR, kLsirdy);
    RCC_BDCR = kRtcselLsi | kRtcen;
    RESULT(kCrlReset) = RTC_CRL;

    // PRL 39: a second every 40 LSI periods, 1 ms; the alarm at CNT 5.
    NVIC_ISER(0) = 1u << 3;
    NVIC_ISER(1) = 1u << (41 - 32);
    EXTI_RTSR = 1u << 17;
    EXTI_IMR = 1u << 17;
    configure(39, 0, 5);
    RESULT(kRtoffInWrite) = RTC_CRL & kRtoff;
    RESULT(kWriteCycles) = cycles_until(RTC_CRL, kRtoff);
    g_write_done = DWT_CYCCNT;
    RTC_CRH = kSecie;
    RTC_CRL = kCrlFlags & ~kRsf;
    RESULT(kRsfCleared) = RTC_CRL & kRsf;
    RESULT(kRsfCycles) = cycles_until(RTC_CRL, kRsf);
    while (RESULT(kCntAtAlarm) == 0) {
    }
    RTC_CRH = 0;
    wait_rtoff();
    RTC_CNTL = 100;  // CNF clear: lost
    RESULT(kCntUnconfigured) = counter();
    RESULT(kCntBeforeReset) = counter();
    STAGE = kMarker + 1;
    SCB_AIRCR = 0x05FA'0004u;
    for (;;) {
    }
  }
  if (STAGE == kMarker + 1) {
    RCC_APB1ENR = kPwrBkpEn;
    RESULT(kDr1AfterReset) = BKP_DR(1);
    RESULT(kBdcrAfterReset) = RCC_BDCR;
    RESULT(kCsrLsiAfterReset) = RCC_CSR & (kLsion | kLsirdy);
    RESULT(kPwrCrAfterReset) = PWR_CR;
    RESULT(kCrlAfterReset) = RTC_CRL;
    RESULT(kCntAfterReset) = counter();

    PWR_CR = kDbp;
    RCC_BDCR = RCC_BDCR | kBdrst;
    RCC_BDCR = 0;
    RESULT(kDr1AfterBdrst) = BKP_DR(1);
    RESULT(kBdcrAfterBdrst) = RCC_BDCR;
    RESULT(kCntAfterBdrst) = counter();

    RCC_BDCR = kLseon;
    RESULT(kLseStartup) = cycles_until(RCC_BDCR, kLserdy);
    RCC_BDCR = kLseon | kRtcselLse | kRtcen;
    configure(327, 0, 0xFFFF'FFFFu);
    wait_rtoff();
    RTC_CRL = kCrlFlags & ~kSecf;
    while (!(RTC_CRL & kSecf)) {
    }
    const std::uint32_t first = DWT_CYCCNT;
    RTC_CRL = kCrlFlags & ~kSecf;
    while (!(RTC_CRL & kSecf)) {
    }
    RESULT(kLseTick) = DWT_CYCCNT - first;
    STAGE = kMarker | 0xD0E;
  }
  for (;;) {
  }
}
