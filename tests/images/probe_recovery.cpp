// A program that lives through its faults and takes interrupts of its own: the HardFault
// handler steps over the faulting instruction and returns (after the second fault it first
// waits for three SysTick wraps, as a handler reporting over a peripheral waits for it), and
// IRQ 0 and SysTick each have a handler that returns. It ends idle in Thread mode.
#include "tiny.h"

extern "C" {
volatile std::uint32_t g_recovered;  // faults stepped over
volatile std::uint32_t g_steps;      // main's steps done after a fault
volatile std::uint32_t g_irq0;
volatile std::uint32_t g_ticks;
volatile std::uint32_t g_done;

void step_over_fault(std::uint32_t* frame) {
  if (g_recovered == 1) {
    for (std::uint32_t wraps = 0; wraps < 3;) {
      if (SYST_CSR & kSystCountFlag) ++wraps;
    }
  }
  g_recovered = g_recovered + 1;
  frame[6] += 2;  // the stacked PC: each faulting instruction here is 16 bits wide
}

__attribute__((naked)) void HardFault_Handler() {
  asm volatile(
      "mrs r0, msp\n"
      "b step_over_fault\n");
}

void IRQ0_Handler() {
  g_irq0 = g_irq0 + 1;
}

void SysTick_Handler() {
  g_ticks = g_ticks + 1;
  if (g_ticks == 3) SYST_CSR = 0;
}
}

int main() {
  asm volatile(
      ".global recovery_udf_at\n"
      "recovery_udf_at: udf #1" ::
          : "memory");
  g_steps = 1;
  SYST_RVR = 7999;  // a wrap each millisecond at 8 MHz
  SYST_CVR = 0;
  SYST_CSR = kSystEnable | kSystClkSource;
  std::uint32_t value = 0;
  // Nothing answers at 0x3000_0000: a precise BusFault, escalated to HardFault.
  asm volatile("ldr %0, [%1]" : "=l"(value) : "l"(0x3000'0000u) : "memory");
  (void)value;
  g_steps = 2;
  NVIC_ISER(0) = 1u;
  NVIC_ISPR(0) = 1u;
  SYST_CSR = kSystEnable | kSystTickInt | kSystClkSource;
  while (g_ticks < 3) {
  }
  g_done = 1;
  for (;;) {
  }
}
