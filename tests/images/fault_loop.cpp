// A HardFault handler that counts the fault and returns into it: the stacked PC still points
// at the faulting load, so the core retries it and faults again, for ever (ARMv7-M B1.5.6:
// a precise fault's stacked return address is the faulting instruction's).
// With FAULT_LOOP_STEP_OVER the handler steps over the load instead, and main's loop comes
// back to it: the same fault, over and over, but with the program going on between.
#include "tiny.h"

extern "C" {
volatile std::uint32_t g_faults;  // handler entries
volatile std::uint32_t g_passes;  // main's passes through its loop

void count_fault(std::uint32_t* frame) {
  g_faults = g_faults + 1;
#ifdef FAULT_LOOP_STEP_OVER
  frame[6] += 2;  // the stacked PC, past the 16-bit load
#else
  (void)frame;
#endif
}

__attribute__((naked)) void HardFault_Handler() {
  asm volatile(
      "mrs r0, msp\n"
      "b count_fault\n");
}
}

int main() {
  for (;;) {
    std::uint32_t value = 0;
    // Nothing answers at 0x3000_0000: a precise BusFault, escalated to HardFault.
    asm volatile(
        ".global fault_loop_load_at\n"
        "fault_loop_load_at: ldr %0, [%1]"
        : "=l"(value)
        : "l"(0x3000'0000u)
        : "memory");
    (void)value;
    g_passes = g_passes + 1;
  }
}
