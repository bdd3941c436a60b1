// Faulting accesses and instructions for the CPU layer's tests. The HardFault handler keeps
// the stacked PC and the fault status, then stops in a loop as the firmware's does.
#include "tiny.h"

extern "C" {

volatile std::uint32_t g_fault_pc;
volatile std::uint32_t g_hfsr;
volatile std::uint32_t g_cfsr;
volatile std::uint32_t g_fault_twice;
volatile std::uint32_t g_bad_pointer = 0x30000010u;

void record_fault(const std::uint32_t* frame) {
  g_fault_pc = frame[6];
  g_hfsr = TINY_REG(0xE000ED2Cu);
  g_cfsr = TINY_REG(0xE000ED28u);
  if (g_fault_twice != 0) (void)TINY_REG(0x30000020u);
  for (;;) {
  }
}

__attribute__((naked)) void HardFault_Handler() {
  asm volatile(
      "mrs r0, msp\n"
      "b record_fault\n");
}

__attribute__((naked)) void fault_read() {
  asm volatile(
      "movw r0, #0\n"
      "movt r0, #0x3000\n"
      "movs r1, #1\n"
      ".global fault_read_at\n"
      "fault_read_at:\n"
      "ldr r2, [r0, #4]\n"
      "bx lr\n");
}

// With ACTLR.DISDEFWBUF set, so that the store's bus fault is precise.
__attribute__((naked)) void fault_write() {
  asm volatile(
      "ldr r0, =0xE000E008\n"
      "movs r1, #2\n"
      "str r1, [r0]\n"
      "movw r0, #0\n"
      "movt r0, #0x3000\n"
      "ldr r2, [sp]\n"
      "movs r1, #1\n"
      ".global fault_write_at\n"
      "fault_write_at:\n"
      "str r1, [r0, #8]\n"
      "bx lr\n"
      ".ltorg\n");
}

__attribute__((naked)) void fault_flash_write() {
  asm volatile(
      "movw r0, #0x0100\n"
      "movt r0, #0x0800\n"
      "movs r1, #1\n"
      ".global fault_flash_write_at\n"
      "fault_flash_write_at:\n"
      "str r1, [r0]\n"
      "bx lr\n");
}

// The first load fetches a bad pointer, the second faults through it.
__attribute__((naked)) void fault_pointer_chase() {
  asm volatile(
      "ldr r0, =g_bad_pointer\n"
      "ldr r0, [r0]\n"
      ".global fault_pointer_chase_at\n"
      "fault_pointer_chase_at:\n"
      "ldr r0, [r0]\n"
      "bx lr\n"
      ".ltorg\n");
}

__attribute__((naked)) void fault_undefined() {
  asm volatile(
      "movs r0, #1\n"
      "adds r0, #1\n"
      ".global fault_undefined_at\n"
      "fault_undefined_at:\n"
      "udf #7\n"
      "bx lr\n");
}

__attribute__((naked)) void fault_fetch() {
  asm volatile(
      "movw r0, #0x0001\n"
      "movt r0, #0x3000\n"
      "bx r0\n");
}

void fault_in_fault_handler() {
  g_fault_twice = 1;
  fault_read();
}

int main() {
  for (;;) {
  }
}
}
