// Routines for exact-instruction tests: a read-modify-write that an interrupt can tear, the
// same under two kinds of critical section, a straight run of instructions of both widths
// with an IT block, and loops for idle fast-forward.
#include "tiny.h"

extern "C" {

volatile std::uint32_t g_counter;
volatile std::uint32_t g_flag;

// The interrupt adds 100 to the counter and drops its line.
void IRQ0_Handler() {
  g_counter = g_counter + 100;
  TEST_IRQ_LINE(0) = 0;
}

void IRQ1_Handler() {
  g_flag = 1;
  TEST_IRQ_LINE(1) = 0;
}

void enable_irqs() {
  NVIC_ISER(0) = 0x3;
}

__attribute__((naked)) void unprotected_increment(volatile std::uint32_t*) {
  asm volatile(
      "ldr r1, [r0]\n"
      "adds r1, #1\n"
      "str r1, [r0]\n"
      "bx lr\n");
}

__attribute__((naked)) void primask_increment(volatile std::uint32_t*) {
  asm volatile(
      "cpsid i\n"
      "ldr r1, [r0]\n"
      "adds r1, #1\n"
      "str r1, [r0]\n"
      "cpsie i\n"
      "bx lr\n");
}

// Holds IRQ 0 off in the NVIC around the update.
__attribute__((naked)) void nvic_increment(volatile std::uint32_t*) {
  asm volatile(
      "movw r2, #0xE180\n"
      "movt r2, #0xE000\n"
      "movs r3, #1\n"
      "str r3, [r2]\n"  // ICER0: IRQ 0 off
      "dsb\n"
      "isb\n"
      "ldr r1, [r0]\n"
      "adds r1, #1\n"
      "str r1, [r0]\n"
      "str r3, [r2, #-0x80]\n"  // ISER0: IRQ 0 on
      "bx lr\n");
}

// 23 instructions, 16- and 32-bit, with a condition-failed IT block, no branch before the
// end: for exact landing at every instruction.
extern const std::uint32_t straight_line_length = 23;
__attribute__((naked)) void straight_line() {
  asm volatile(
      "movs r0, #1\n"
      "movw r1, #0x1234\n"
      "adds r0, r0, r1\n"
      "mov.w r2, #0x100\n"
      "cmp r0, #0\n"
      "ite eq\n"  // r0 != 0: the first fails, the second runs
      "moveq r3, #7\n"
      "movne r3, #9\n"
      "lsls r3, r3, #2\n"
      "add.w r3, r3, r2\n"
      "itttt ne\n"
      "addne r3, #1\n"
      "addne.w r3, r3, #2\n"
      "subne r3, #1\n"
      "eorne.w r3, r3, #0\n"
      "nop\n"
      "nop.w\n"
      "mvns r1, r1\n"
      "mvns r1, r1\n"
      "orr.w r0, r0, r3\n"
      "movs r2, r2\n"
      "movt r2, #0\n"
      "mov r12, r0\n"
      ".global straight_line_end\n"
      "straight_line_end:\n"
      "bx lr\n");
}

// Spins until g_flag is set (by IRQ 1).
std::uint32_t wait_for_flag() {
  while (g_flag == 0) {
  }
  return g_flag;
}

// Spins reading the test bus's word at 0x4000_0100 until it reads non-zero.
std::uint32_t wait_for_bus() {
  std::uint32_t value;
  while ((value = TINY_REG(0x40000100u)) == 0) {
  }
  return value;
}

// Counts down: every pass changes a register, so nothing may be skipped.
std::uint32_t count_down(std::uint32_t n) {
  asm volatile(
      "1: subs %0, %0, #1\n"
      "bne 1b\n"
      : "+r"(n));
  return n;
}

// Sleeps until IRQ 1 has set g_flag.
std::uint32_t sleep_for_flag() {
  while (g_flag == 0) asm volatile("wfi" ::: "memory");
  return g_flag;
}

// Sits in a branch-to-self.
__attribute__((naked)) void halt() {
  asm volatile("b .\n");
}

int main() {
  for (;;) {
  }
}
}
