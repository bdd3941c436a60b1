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
volatile std::uint32_t g_fault_dfsr[4];
volatile std::uint32_t g_irq_entries;
volatile std::uint32_t g_svc_entries;
volatile std::uint32_t g_stacked_r0;
volatile std::uint32_t g_svc_xpsr;
volatile std::uint32_t g_svc_frame;
volatile std::uint32_t g_svc_return;  // an EXC_RETURN for the SVC handler to use, or 0
volatile std::uint32_t g_words[4] = {0x11223344u, 0x55667788u, 0x99AABBCCu, 0xDDEEFF00u};

void note_fault(std::uint32_t* frame, std::uint32_t exception) {
  const std::uint32_t at = g_faults;
  const std::uint32_t cfsr = TINY_REG(0xE000ED28u);
  const std::uint32_t hfsr = TINY_REG(0xE000ED2Cu);
  const std::uint32_t dfsr = TINY_REG(0xE000ED30u);
  if (at < 4) {
    g_fault_dfsr[at] = dfsr;
    g_fault_pc[at] = frame[6];
    g_fault_exception[at] = exception;
    g_fault_cfsr[at] = cfsr;
    g_fault_hfsr[at] = hfsr;
  }
  g_faults = at + 1;
  if (at > 8) {
    for (;;) {
    }
  }
  TINY_REG(0xE000ED28u) = cfsr;  // write 1 to clear
  TINY_REG(0xE000ED2Cu) = hfsr;
  TINY_REG(0xE000ED30u) = dfsr;
  const std::uint16_t first = *reinterpret_cast<const volatile std::uint16_t*>(frame[6]);
  frame[6] += (first >> 11) >= 0x1D ? 4u : 2u;
  asm volatile(
      "mrs r3, control\n"
      "bic r3, r3, #1\n"
      "msr control, r3\n" ::
          : "r3");
}

// After an INVPC the handler returns to Thread mode, as a handler that recovers must.
__attribute__((naked)) void HardFault_Handler() {
  asm volatile(
      "ldr r2, =0xE000ED28\n"
      "ldr r2, [r2]\n"
      "tst r2, #0x40000\n"
      "it ne\n"
      "mvnne lr, #6\n"
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "mrs r1, ipsr\n"
      "b note_fault\n"
      ".ltorg\n");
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

// Keeps R0 of the interrupted code and lowers the test line that may have raised it.
__attribute__((naked)) void IRQ4_Handler() {
  asm volatile(
      "ldr r0, [sp]\n"
      "ldr r1, =g_stacked_r0\n"
      "str r0, [r1]\n"
      "ldr r1, =0x40000010\n"
      "movs r0, #0\n"
      "str r0, [r1]\n"
      "bx lr\n"
      ".ltorg\n");
}

std::uint32_t note_svc(const std::uint32_t* frame) {
  g_svc_entries = g_svc_entries + 1;
  g_svc_xpsr = frame[7];
  g_svc_frame = reinterpret_cast<std::uint32_t>(frame);
  return g_svc_return;
}

__attribute__((naked)) void SVC_Handler() {
  asm volatile(
      "tst lr, #4\n"
      "ite eq\n"
      "mrseq r0, msp\n"
      "mrsne r0, psp\n"
      "push {r4, lr}\n"
      "bl note_svc\n"
      "pop {r4, lr}\n"
      "cmp r0, #0\n"
      "it ne\n"
      "movne lr, r0\n"
      "bx lr\n");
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

// IRQ 5 made pending while it cannot be taken (disabled, or enabled below BASEPRI), then WFE
// with the event register clear; SCR.SEVONPEND as given. Nothing of IRQ 5 is left behind.
std::uint32_t probe_wfe_on_pend(std::uint32_t sevonpend, std::uint32_t masked) {
  SCB_SCR = sevonpend != 0 ? 1u << 4 : 0;
  if (masked != 0) {
    asm volatile("msr basepri, %0" ::"r"(0x40u) : "memory");
    NVIC_IPR(5) = 0x80;
    NVIC_ISER(0) = 1u << 5;
  }
  asm volatile("sev\n wfe" ::: "memory");  // the event register is clear
  NVIC_ISPR(0) = 1u << 5;
  asm volatile("wfe" ::: "memory");
  NVIC_ICER(0) = 1u << 5;
  NVIC_ICPR(0) = 1u << 5;
  asm volatile("msr basepri, %0" ::"r"(0u) : "memory");
  SCB_SCR = 0;
  return 5;
}

volatile std::uint32_t g_wfe_passes;

// As probe_wfe_on_pend, with IRQ 5 pended by the host while the second WFE sleeps; a third
// WFE follows with nothing new pending. g_wfe_passes counts the WFEs that have returned.
std::uint32_t probe_wfe_after_pend_wake(std::uint32_t sevonpend, std::uint32_t masked) {
  SCB_SCR = sevonpend != 0 ? 1u << 4 : 0;
  if (masked != 0) {
    asm volatile("msr basepri, %0" ::"r"(0x40u) : "memory");
    NVIC_IPR(5) = 0x80;
    NVIC_ISER(0) = 1u << 5;
  }
  g_wfe_passes = 0;
  asm volatile("sev\n wfe" ::: "memory");  // the event register is clear
  g_wfe_passes = 1;
  asm volatile("wfe" ::: "memory");
  g_wfe_passes = 2;
  asm volatile("wfe" ::: "memory");
  g_wfe_passes = 3;
  NVIC_ICER(0) = 1u << 5;
  NVIC_ICPR(0) = 1u << 5;
  asm volatile("msr basepri, %0" ::"r"(0u) : "memory");
  SCB_SCR = 0;
  return 5;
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

// Unprivileged accesses to the NVIC and SCB: each faults, and the write changes nothing
// (the load after it runs privileged again and reads ISER0).
__attribute__((naked)) std::uint32_t probe_unprivileged_write() {
  asm volatile(
      "movs r0, #1\n"
      "msr control, r0\n"
      "isb\n"
      "ldr r1, =0xE000E100\n"
      "movs r0, #32\n"
      ".global probe_unprivileged_write_at\n"
      "probe_unprivileged_write_at:\n"
      "str r0, [r1]\n"
      "ldr r0, [r1]\n"
      "bx lr\n"
      ".ltorg\n");
}

__attribute__((naked)) std::uint32_t probe_unprivileged_read() {
  asm volatile(
      "movs r0, #1\n"
      "msr control, r0\n"
      "isb\n"
      "ldr r1, =0xE000ED04\n"
      "movs r0, #7\n"
      ".global probe_unprivileged_read_at\n"
      "probe_unprivileged_read_at:\n"
      "ldr r0, [r1]\n"
      "bx lr\n"
      ".ltorg\n");
}

// Stores `value` to `where`, which pends IRQ 4, then counts in R0 until the handler runs.
__attribute__((naked)) void pend_and_count(volatile std::uint32_t* /*where*/,
                                           std::uint32_t /*value*/) {
  asm volatile(
      "movs r2, r0\n"
      "movs r0, #0\n"
      "str r1, [r2]\n"
      "adds r0, #1\n"
      "adds r0, #1\n"
      "adds r0, #1\n"
      "adds r0, #1\n"
      "adds r0, #1\n"
      "adds r0, #1\n"
      "bx lr\n");
}

// Instructions run after the store that pends the interrupt (through ISPR, or through a
// test line a bus store raises) before its handler.
std::uint32_t probe_pend_latency(std::uint32_t through_line) {
  g_stacked_r0 = 0xFF;
  NVIC_IPR(4) = 0x80;
  NVIC_ISER(0) = 1u << 4;
  if (through_line != 0) {
    pend_and_count(&TEST_IRQ_LINE(4), 1);
  } else {
    pend_and_count(&NVIC_ISPR(0), 1u << 4);
  }
  return g_stacked_r0;
}

// BASEPRI keeps the implemented priority bits only: writing 0x45 reads 0x40.
__attribute__((naked)) std::uint32_t probe_basepri() {
  asm volatile(
      "movs r0, #0x45\n"
      "msr basepri, r0\n"
      "mrs r0, basepri\n"
      "movs r1, #0\n"
      "msr basepri, r1\n"
      "bx lr\n");
}

// An SVC handler that returns to Handler mode with nothing else active: INVPC. The fault
// handler returns to Thread mode past the NOP; R0 then counts on to 9.
__attribute__((naked)) std::uint32_t probe_invalid_return() {
  asm volatile(
      "ldr r1, =g_svc_return\n"
      "mvn r0, #14\n"
      "str r0, [r1]\n"
      "movs r0, #0\n"
      "svc #1\n"
      "nop\n"
      "adds r0, #9\n"
      "bx lr\n"
      ".ltorg\n");
}

// An exception entered with SP in flash: the frame is not written (STKERR).
__attribute__((naked)) void probe_stack_in_flash() {
  asm volatile(
      "ldr r0, =0x08000800\n"
      "mov sp, r0\n"
      "svc #0\n"
      "b .\n"
      ".ltorg\n");
}

// With CCR.STKALIGN set and SP 4 mod 8, the entry pads the frame to 8 bytes and the return
// takes the pad off again: returns SP after the SVC less SP before it.
__attribute__((naked)) std::uint32_t probe_stack_pad() {
  asm volatile(
      "ldr r0, =0xE000ED14\n"
      "ldr r1, [r0]\n"
      "orr r1, r1, #0x200\n"
      "str r1, [r0]\n"
      "push {r4, r5}\n"
      "mov r4, sp\n"
      "tst r4, #4\n"
      "bne 1f\n"
      "sub sp, #4\n"
      "1:\n"
      "mov r5, sp\n"
      "svc #0\n"
      "mov r0, sp\n"
      "subs r0, r0, r5\n"
      "mov sp, r4\n"
      "pop {r4, r5}\n"
      "bx lr\n"
      ".ltorg\n");
}

// LDREXH and STREXH need halfword alignment only: at a word's upper halfword they run (the
// store succeeds: 0 in R1) and give the halfword | R1 << 16; one byte on, LDREXH faults and
// gives 11 << 16.
__attribute__((naked)) std::uint32_t probe_exclusive_halfword() {
  asm volatile(
      "ldr r2, =g_words + 2\n"
      "ldrexh r0, [r2]\n"
      "strexh r1, r0, [r2]\n"
      "orr r0, r0, r1, lsl #16\n"
      "bx lr\n"
      ".ltorg\n");
}

__attribute__((naked)) std::uint32_t probe_exclusive_odd() {
  asm volatile(
      "ldr r2, =g_words + 1\n"
      "movs r0, #0\n"
      "movs r1, #11\n"
      ".global probe_exclusive_odd_at\n"
      "probe_exclusive_odd_at:\n"
      "ldrexh r0, [r2]\n"
      "clrex\n"
      "orr r0, r0, r1, lsl #16\n"
      "bx lr\n"
      ".ltorg\n");
}

// LDREX, then nothing (mode 0), an SVC (1) or IRQ 4 pended through ISPR (2), then STREX of
// 0x42 to the same word: returns STREX's status.
__attribute__((naked)) std::uint32_t exclusive_across(std::uint32_t /*mode*/,
                                                      volatile std::uint32_t* /*word*/) {
  asm volatile(
      "ldr r2, =0xE000E200\n"
      "movs r3, #16\n"
      "ldrex r12, [r1]\n"
      "cmp r0, #1\n"
      "bne 1f\n"
      "svc #0\n"
      "1:\n"
      "cmp r0, #2\n"
      "bne 2f\n"
      "str r3, [r2]\n"
      "2:\n"
      "movs r3, #0x42\n"
      "strex r0, r3, [r1]\n"
      "bx lr\n"
      ".ltorg\n");
}

// Exception entry and return clear the local monitor: STREX after one fails (1) and leaves
// the word. Returns the status << 8 | the word's low byte.
std::uint32_t probe_exclusive_across(std::uint32_t mode) {
  NVIC_IPR(4) = 0x80;
  NVIC_ISER(0) = 1u << 4;
  g_words[2] = 0x99AABBCCu;
  const std::uint32_t status = exclusive_across(mode, &g_words[2]);
  return status << 8 | (g_words[2] & 0xFFu);
}

// A store to a reserved address, with ACTLR.DISDEFWBUF as given. Precise, the handler steps
// over the store and the ADDS after it runs: 2. Imprecise, the core has gone past the store,
// the handler steps over the ADDS: 1.
__attribute__((naked)) std::uint32_t store_fault() {
  asm volatile(
      "ldr r1, =0x30000000\n"
      "movs r0, #1\n"
      ".global store_fault_at\n"
      "store_fault_at:\n"
      "str r0, [r1]\n"
      ".global store_fault_next\n"
      "store_fault_next:\n"
      "adds r0, #1\n"
      "bx lr\n"
      ".ltorg\n");
}

std::uint32_t probe_store_fault(std::uint32_t disdefwbuf) {
  TINY_REG(0xE000E008u) = disdefwbuf != 0 ? 2u : 0u;  // ACTLR
  return store_fault();
}

// BKPT with no debugger attached: a HardFault with HFSR.DEBUGEVT and DFSR.BKPT; the handler
// steps over it and R0 counts on to 4.
__attribute__((naked)) std::uint32_t probe_bkpt() {
  asm volatile(
      "movs r0, #3\n"
      ".global probe_bkpt_at\n"
      "probe_bkpt_at:\n"
      "bkpt #1\n"
      "adds r0, #1\n"
      "bx lr\n");
}

// An SVC under PRIMASK: SVCall (priority 0) cannot preempt, so it escalates to HardFault
// with FORCED, the SVC's own address stacked; the handler steps over it.
__attribute__((naked)) std::uint32_t probe_svc_escalated() {
  asm volatile(
      "movs r0, #5\n"
      "cpsid i\n"
      ".global probe_svc_escalated_at\n"
      "probe_svc_escalated_at:\n"
      "svc #2\n"
      "cpsie i\n"
      "adds r0, #1\n"
      "bx lr\n");
}

// Multi-word accesses 2 bytes past a word boundary: each faults without touching R0, R1 or
// memory; the add after it gives 11.
#define TINY_UNALIGNED_PROBE(name, access)             \
  __attribute__((naked)) std::uint32_t name() {        \
    asm volatile(                                      \
        "ldr r2, =g_words + 2\n"                       \
        "movs r0, #5\n"                                \
        "movs r1, #6\n"                                \
        ".global " #name "_at\n" #name "_at:\n" access \
        "\n"                                           \
        "adds r0, r0, r1\n"                            \
        "bx lr\n"                                      \
        ".ltorg\n");                                   \
  }
TINY_UNALIGNED_PROBE(probe_ldrd_unaligned, "ldrd r0, r1, [r2]")
TINY_UNALIGNED_PROBE(probe_ldm_unaligned, "ldm.w r2, {r0, r1}")
TINY_UNALIGNED_PROBE(probe_stm_unaligned, "stm.w r2, {r0, r1}")
TINY_UNALIGNED_PROBE(probe_strd_unaligned, "strd r0, r1, [r2]")

void set_ccr(std::uint32_t bits) {
  TINY_REG(0xE000ED14u) = TINY_REG(0xE000ED14u) | bits;
  asm volatile("dsb\n isb" ::: "memory");
}

// A word load one byte past a word boundary, with CCR.UNALIGN_TRP as given: without it the
// load reads across the boundary, with it the load faults and R0 keeps 5.
__attribute__((naked)) std::uint32_t unaligned_load() {
  asm volatile(
      "ldr r2, =g_words + 1\n"
      "movs r0, #5\n"
      ".global unaligned_load_at\n"
      "unaligned_load_at:\n"
      "ldr r0, [r2]\n"
      "bx lr\n"
      ".ltorg\n");
}

std::uint32_t probe_unaligned_trap(std::uint32_t trap) {
  if (trap != 0) set_ccr(1u << 3);
  return unaligned_load();
}

// UDIV by zero gives 0, or with CCR.DIV_0_TRP faults and R0 keeps 9.
__attribute__((naked)) std::uint32_t divide_by_zero() {
  asm volatile(
      "movs r0, #9\n"
      "movs r1, #0\n"
      ".global divide_by_zero_at\n"
      "divide_by_zero_at:\n"
      "udiv r0, r0, r1\n"
      "bx lr\n");
}

std::uint32_t probe_divide_trap(std::uint32_t trap) {
  if (trap != 0) set_ccr(1u << 4);
  return divide_by_zero();
}

// Routines that run from SRAM, copied there from between their labels: their addresses are
// built with MOVW/MOVT, so the copy holds no literal pool that depends on where it sits.
extern const std::uint16_t ram_plain[], ram_plain_end[];
extern const std::uint16_t ram_ldm_unaligned[], ram_ldm_unaligned_end[];
extern const std::uint16_t ram_unaligned_load[], ram_unaligned_load_end[];
asm(".text\n"
    ".balign 4\n"
    ".global ram_plain, ram_plain_end\n"
    "ram_plain:\n"
    "movs r0, #7\n"
    "bx lr\n"
    "ram_plain_end:\n"
    ".global ram_ldm_unaligned, ram_ldm_unaligned_at, ram_ldm_unaligned_end\n"
    "ram_ldm_unaligned:\n"
    "movw r2, #:lower16:g_words + 2\n"
    "movt r2, #:upper16:g_words + 2\n"
    "movs r0, #5\n"
    "movs r1, #6\n"
    "ram_ldm_unaligned_at:\n"
    "ldm.w r2, {r0, r1}\n"
    "adds r0, r0, r1\n"
    "bx lr\n"
    "ram_ldm_unaligned_end:\n"
    ".global ram_unaligned_load, ram_unaligned_load_at, ram_unaligned_load_end\n"
    "ram_unaligned_load:\n"
    "movw r2, #:lower16:g_words + 1\n"
    "movt r2, #:upper16:g_words + 1\n"
    "movs r0, #5\n"
    "ram_unaligned_load_at:\n"
    "ldr r0, [r2]\n"
    "bx lr\n"
    "ram_unaligned_load_end:\n");

volatile std::uint16_t g_ram_code[32] __attribute__((aligned(4)));

// Copies routine 0 (plain), 1 (an unaligned LDM) or 2 (an unaligned word load, under
// CCR.UNALIGN_TRP) into g_ram_code, over whatever ran there before, and calls it there.
std::uint32_t probe_ram_code(std::uint32_t routine) {
  const std::uint16_t* const starts[] = {ram_plain, ram_ldm_unaligned, ram_unaligned_load};
  const std::uint16_t* const ends[] = {ram_plain_end, ram_ldm_unaligned_end,
                                       ram_unaligned_load_end};
  if (routine == 2) set_ccr(1u << 3);
  std::uint32_t at = 0;
  for (const std::uint16_t* from = starts[routine]; from < ends[routine]; ++from) {
    g_ram_code[at++] = *from;
  }
  asm volatile("dsb\n isb" ::: "memory");
  const auto code = reinterpret_cast<std::uintptr_t>(&g_ram_code[0]) | 1u;
  return reinterpret_cast<std::uint32_t (*)()>(code)();
}

// Sets bit 0 of g_ram_code's first byte to `bit` through the SRAM bit-band alias (the
// immediate of routine 0's MOVS), then calls the code there.
std::uint32_t probe_ram_code_bit(std::uint32_t bit) {
  const auto byte = reinterpret_cast<std::uintptr_t>(&g_ram_code[0]);
  TINY_REG(0x2200'0000u + (byte - 0x2000'0000u) * 32) = bit;
  asm volatile("dsb\n isb" ::: "memory");
  return reinterpret_cast<std::uint32_t (*)()>(byte | 1u)();
}

int main() {
  for (;;) {
  }
}
}
