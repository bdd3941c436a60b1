// SysTick as firmware uses it for a 1 ms tick at the reset clock (HSI, 8 MHz): LOAD 7999 on
// HCLK, the exception counting ticks; then a busy wait on COUNTFLAG with the exception off.
#include "tiny.h"

namespace {

#define SYST_CSR TINY_REG(0xE000E010u)  // ARMv7-M B3.3.2: SysTick at 0xE000_E010
#define SYST_RVR TINY_REG(0xE000E014u)
#define SYST_CVR TINY_REG(0xE000E018u)
#define SYST_CALIB TINY_REG(0xE000E01Cu)

constexpr std::uint32_t kEnable = 1u << 0;
constexpr std::uint32_t kTickInt = 1u << 1;
constexpr std::uint32_t kClkSource = 1u << 2;
constexpr std::uint32_t kCountFlag = 1u << 16;

}  // namespace

extern "C" {
volatile std::uint32_t g_ticks;
volatile std::uint32_t g_calib;
volatile std::uint32_t g_polled;  // COUNTFLAG seen set, with the exception off

void SysTick_Handler() {
  g_ticks = g_ticks + 1;
}
}

int main() {
  g_calib = SYST_CALIB;
  SYST_RVR = 7999;
  SYST_CVR = 0;
  SYST_CSR = kEnable | kTickInt | kClkSource;
  while (g_ticks < 10) {
  }
  SYST_CSR = kEnable | kClkSource;
  for (;;) {
    if (SYST_CSR & kCountFlag) g_polled = g_polled + 1;
  }
}
