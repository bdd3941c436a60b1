// SysTick as firmware uses it for a 1 ms tick at the reset clock (HSI, 8 MHz): LOAD 7999 on
// HCLK, the exception counting ticks; then a busy wait on COUNTFLAG with the exception off.
#include "tiny.h"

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
  SYST_CSR = kSystEnable | kSystTickInt | kSystClkSource;
  while (g_ticks < 10) {
  }
  SYST_CSR = kSystEnable | kSystClkSource;
  for (;;) {
    if (SYST_CSR & kSystCountFlag) g_polled = g_polled + 1;
  }
}
