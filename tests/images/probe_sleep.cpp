// WFI and WFE wait for a real wake-up (ARMv7-M B1.5.18, B1.5.19): USART2's transmission-
// complete interrupt, a frame time after the byte is written, with SysTick wrapping many
// times meanwhile (its TICKINT off: a wrap wakes nothing). At the reset clock, 8 MHz.
#include "tiny.h"

namespace {

constexpr std::uint32_t kUsart2 = 0x4000'4400;
#define RCC_APB1ENR TINY_REG(0x4002'1000u + 0x1C)
#define USART2_SR TINY_REG(kUsart2 + 0x00)
#define USART2_DR TINY_REG(kUsart2 + 0x04)
#define USART2_BRR TINY_REG(kUsart2 + 0x08)
#define USART2_CR1 TINY_REG(kUsart2 + 0x0C)

constexpr std::uint32_t kSrTc = 1u << 6;
constexpr std::uint32_t kCr1Te = 1u << 3;
constexpr std::uint32_t kCr1Tcie = 1u << 6;
constexpr std::uint32_t kCr1Ue = 1u << 13;
constexpr unsigned kUsart2Irq = 38;

// A byte out with TCIE set: TC is cleared first (an SR read, then the DR write).
void send_with_tc_interrupt() {
  (void)USART2_SR;
  USART2_DR = 0x55;
  USART2_CR1 = kCr1Ue | kCr1Te | kCr1Tcie;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_tc_entries;
// The handler entries seen right after WFI returned, then after WFE.
volatile std::uint32_t g_after_wfi;
volatile std::uint32_t g_after_wfe;
volatile std::uint32_t g_done;

void USART2_IRQHandler() {
  if (USART2_SR & kSrTc) {
    USART2_CR1 = kCr1Ue | kCr1Te;  // TCIE off: TC stays set
    g_tc_entries = g_tc_entries + 1;
  }
}
}

int main() {
  SYST_RVR = 999;  // wraps every 125 us
  SYST_CVR = 0;
  SYST_CSR = kSystEnable | kSystClkSource;
  RCC_APB1ENR = 1u << 17;  // USART2EN
  USART2_BRR = 833;        // 9600 baud at 8 MHz: a frame takes about 1 ms
  USART2_CR1 = kCr1Ue | kCr1Te;
  while ((USART2_SR & kSrTc) == 0) {  // the idle frame sent as TE is set
  }
  NVIC_ISER(kUsart2Irq / 32) = 1u << (kUsart2Irq % 32);
  send_with_tc_interrupt();
  asm volatile("wfi" ::: "memory");
  g_after_wfi = g_tc_entries;
  send_with_tc_interrupt();
  asm volatile("sev\n wfe\n wfe" ::: "memory");  // the second WFE with the event register clear
  g_after_wfe = g_tc_entries;
  g_done = 1;
  for (;;) {
  }
}
