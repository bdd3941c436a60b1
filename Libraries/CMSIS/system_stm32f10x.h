// Device start-up clock routine, run by Reset_Handler before main.
#pragma once

extern "C" {
void SystemInit();

// The clock tree from its reset state to SYSCLK 72 MHz from the 8 MHz crystal through the PLL
// (AHB 72, APB2 72, APB1 36 MHz, two flash wait states, prefetch on); when the crystal does not
// start, to all clocks 8 MHz on the internal oscillator. Peripheral clock gates stay as they are.
void SetSystemClock();
}
