// Probes of the Cortex-M3 core, one routine each, for the CPU layer's tests. Every fault
// handler records the fault and returns past the faulting instruction, in privileged Thread
// mode, so that a probe runs on to its end and the host reads what the chip would have done.
#include "tiny.h"

extern "C" {

volatile std::uint32_t g_faults;
volatile std::uint32_t g_fault_pc[4];
volatile std::uint32_t g_fault_exception[4];
volatile std::uint32_t g_fault_cfsr[4];
volatile std::uint32_t g_fault_hfsr[4];
volatile std::uint32_t g_irq_entries;
volatile std::uint32_t g_svc_entries;

void note_fault(std::uint32_t* frame, std::uint32_t exception) {
  const std::uint32_t at = g_faults;
  const std::uint32_t cfsr = TINY_REG(0xE000ED28u);
  const std::uint32_t hfsr = TINY_REG(0xE000ED2Cu);
  if (at < 4) {
    g_fault_pc[at] = frame[6];
    g_fault_exception[at] = exception;
    g_fault_cfsr[at] = cfsr;
    g_fault_hfsr[at] = hfsr;
  }
  g_faults = at + 1;
  TINY_REG(0xE000ED28u) = cfsr;  // write 1 to clear
  TINY_REG(0xE000ED2Cu) = hfsr;
  const std::uint16_t first = *reinterpret_cast<const volatile std::uint16_t*>(frame[6]);
  frame[6] += (first >> 11) >= 0x1D ? 4u : 2u;
  asm volatile(
      "mrs r3, control\n"
      "bic r3, r3, #1\n"
      "msr control, r3\n" ::
          : "r3");
}

__attribute__((naked)) void HardFault_Handler() {
  asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "mrs r1, ipsr\n"
      "b note_fault\n");
}
__attribute__((naked)) void MemManage_Handler() {
  asm volatile("b HardFault_Handler");
}
__attribute__((naked)) void BusFault_Handler() {
  asm volatile("b HardFault_Handler");
}
__attribute__((naked)) void UsageFault_Handler() {
  asm volatile("b HardFault_Handler");
}

void IRQ3_Handler() {
  TEST_IRQ_LINE(3) = 0;
  g_irq_entries = g_irq_entries + 1;
}

void SVC_Handler() {
  g_svc_entries = g_svc_entries + 1;
}

// Two loads through an unmapped pointer with an add between them: each load faults alone,
// and the add runs.
__attribute__((naked)) std::uint32_t probe_data_fault() {
  asm volatile(
      "movw r0, #0\n"
      "movt r0, #0x3000\n"
      "movs r1, #0\n"
      ".global probe_data_fault_first\n"
      "probe_data_fault_first:\n"
      "ldr r0, [r0]\n"
      "adds r1, #1\n"
      ".global probe_data_fault_second\n"
      "probe_data_fault_second:\n"
      "ldr r2, [r0]\n"
      "mov r0, r1\n"
      "bx lr\n");
}

__attribute__((naked)) std::uint32_t probe_sev_wfe() {
  asm volatile(
      "sev\n"
      "wfe\n"
      "movs r0, #1\n"
      "bx lr\n");
}

__attribute__((naked)) std::uint32_t probe_yield() {
  asm volatile(
      "yield\n"
      "movs r0, #2\n"
      "bx lr\n");
}

void enable_irq3() {
  NVIC_IPR(3) = 0x80;
  NVIC_ISER(0) = 1u << 3;
}

std::uint32_t probe_wfe() {
  enable_irq3();
  asm volatile("wfe" ::: "memory");
  return 3;
}

__attribute__((noinline)) void pend_irq3() {
  enable_irq3();
  NVIC_ISPR(0) = 1u << 3;
}

// A pending interrupt wakes WFI with PRIMASK set; it is taken once PRIMASK clears.
std::uint32_t probe_wfi_masked() {
  asm volatile("cpsid i" ::: "memory");
  pend_irq3();
  asm volatile("dsb\n wfi" ::: "memory");
  const std::uint32_t before = g_irq_entries;
  asm volatile("cpsie i\n isb" ::: "memory");
  return before;
}

// SVC from unprivileged Thread mode, on the main stack (CONTROL = 1) or the process stack
// (CONTROL = 3): the handler runs and returns to Thread mode as it was. Returns CONTROL << 4
// with the count of SVC entries.
__attribute__((naked)) std::uint32_t probe_unprivileged_svc(std::uint32_t /*control*/) {
  asm volatile(
      "mrs r1, msp\n"
      "sub r1, #256\n"
      "msr psp, r1\n"
      "msr control, r0\n"
      "isb\n"
      "svc #0\n"
      "mrs r1, control\n"
      "ldr r0, =g_svc_entries\n"
      "ldr r0, [r0]\n"
      "orr r0, r0, r1, lsl #4\n"
      "bx lr\n"
      ".ltorg\n");
}

int main() {
  for (;;) {
  }
}
}
