// Time inside straight-line code, and exception entry, return and tail-chaining, measured
// with DWT's cycle counter (and SysTick's VAL) at the reset clock (HSI 8 MHz, flash at 0 wait
// states). Each figure is the difference of two reads with every instruction between them
// known, none of them a branch.
#include "tiny.h"

#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

// Each routine reads the word at r0, runs its instructions and reads it again: the second
// read less the first.
asm(R"(
  .syntax unified
  .thumb
  .text
  .balign 8
  .global reads_back_to_back
  .thumb_func
reads_back_to_back:
  ldr r2, [r0]
  ldr r3, [r0]
  subs r0, r3, r2
  bx lr

  .balign 8
  .global reads_four_nops
  .thumb_func
reads_four_nops:
  ldr r2, [r0]
  nop
  nop
  nop
  nop
  ldr r3, [r0]
  subs r0, r3, r2
  bx lr

  .balign 8
  .global reads_twenty_adds
  .thumb_func
reads_twenty_adds:
  ldr r2, [r0]
  .rept 20
  adds r1, #1
  .endr
  ldr r3, [r0]
  subs r0, r3, r2
  bx lr

  .balign 8
  .global reads_eight_mla
  .thumb_func
reads_eight_mla:
  ldr r2, [r0]
  .rept 8
  mla r1, r1, r1, r1
  .endr
  ldr r3, [r0]
  subs r0, r3, r2
  bx lr
)");

// The exception probes: CYCCNT read into R2, then an ISPR store of r0's bits (r0 != 0) or an
// SVC (r0 = 0); the handlers read it into R8 (IRQ 0, SVC) and R9 (IRQ 1), registers exception
// entry and return leave alone, as their first instruction and the one before their return;
// back in Thread mode it is read into R3. g_reads gets R2, R8, R9, R3.
asm(R"(
  .syntax unified
  .thumb
  .text
  .balign 8
  .global time_exception
  .thumb_func
time_exception:
  push {r4-r9, lr}
  ldr r4, =0xE0001004
  ldr r5, =0xE000E200
  movs r8, #0
  movs r9, #0
  cbz r0, 1f
  .balign 8
  ldr r2, [r4]
  str r0, [r5]
  ldr r3, [r4]
  b 2f
  .balign 8
1:
  ldr r2, [r4]
  svc #0
  ldr r3, [r4]
2:
  ldr r0, =g_reads
  str r2, [r0]
  str r8, [r0, #4]
  str r9, [r0, #8]
  str r3, [r0, #12]
  pop {r4-r9, pc}
  .ltorg

  .balign 8
  .global IRQ0_Handler
  .thumb_func
IRQ0_Handler:
  ldr r8, [r4]
  bx lr

  .balign 8
  .global IRQ1_Handler
  .thumb_func
IRQ1_Handler:
  ldr r9, [r4]
  bx lr

  .balign 8
  .global SVC_Handler
  .thumb_func
SVC_Handler:
  ldr r8, [r4]
  bx lr
)");

// Late arrival: SysTick (priority 0) reaches 0 while IRQ 2 (priority 0x80) is being entered.
// SysTick runs on HCLK from LOAD 9: the CTRL store starts it and the count reaches 0 ten
// cycles later (ARMv7-M B3.3.1: the reload on the first tick, nine more to 0), three cycles
// into the entry the ISPR store starts; the LOAD store after it puts the next wrap 2^24 cycles
// away. CYCCNT is read into R2 before the ISPR store, by SysTick's handler into R8 first and
// R9 last, by IRQ 2's into R10 first and R7 last, and back in Thread mode into R3. g_late gets
// R2, R8, R9, R10, R7, R3, the handlers' order (one digit each, in hex: F SysTick, 2 IRQ 2),
// and Thread's SP less each handler's.
asm(R"(
  .syntax unified
  .thumb
  .text
  .balign 8
  .global time_late_arrival
  .thumb_func
time_late_arrival:
  push {r4-r11, lr}
  sub sp, #4
  ldr r4, =0xE0001004
  ldr r5, =0xE000E200
  ldr r6, =0xE000E010
  ldr r11, =g_late
  movs r1, #0
  str r1, [r11, #24]
  str r1, [r6]
  movs r1, #9
  str r1, [r6, #4]
  str r1, [r6, #8]
  ldr r1, =0x00FFFFFF
  movs r7, #7
  mov r12, sp
  .balign 8
  str r7, [r6]
  str r1, [r6, #4]
  nop
  nop
  nop
  ldr r2, [r4]
  str r0, [r5]
  ldr r3, [r4]
  movs r1, #0
  str r1, [r6]
  str r2, [r11]
  str r8, [r11, #4]
  str r9, [r11, #8]
  str r10, [r11, #12]
  str r7, [r11, #16]
  str r3, [r11, #20]
  ldr r1, [r11, #28]
  subs r1, r12, r1
  str r1, [r11, #28]
  ldr r1, [r11, #32]
  subs r1, r12, r1
  str r1, [r11, #32]
  add sp, #4
  pop {r4-r11, pc}
  .ltorg

  .balign 8
  .global SysTick_Handler
  .thumb_func
SysTick_Handler:
  ldr r8, [r4]
  mov r0, sp
  str r0, [r11, #28]
  ldr r0, [r11, #24]
  lsls r0, r0, #4
  adds r0, #0xF
  str r0, [r11, #24]
  ldr r9, [r4]
  bx lr

  .balign 8
  .global IRQ2_Handler
  .thumb_func
IRQ2_Handler:
  ldr r10, [r4]
  mov r0, sp
  str r0, [r11, #32]
  ldr r0, [r11, #24]
  lsls r0, r0, #4
  adds r0, #2
  str r0, [r11, #24]
  ldr r7, [r4]
  bx lr
)");

extern "C" {
std::uint32_t reads_back_to_back(volatile std::uint32_t* word);
std::uint32_t reads_four_nops(volatile std::uint32_t* word);
std::uint32_t reads_twenty_adds(volatile std::uint32_t* word);
std::uint32_t reads_eight_mla(volatile std::uint32_t* word);
void time_exception(std::uint32_t ispr_bits);
void time_late_arrival(std::uint32_t ispr_bits);

volatile std::uint32_t g_reads[4];
volatile std::uint32_t g_late[9];
// In the order of the test's rows.
volatile std::uint32_t g_cycles[10];
volatile std::uint32_t g_done;
}

int main() {
  DEMCR = 1u << 24;  // TRCENA
  DWT_CTRL = 1u;     // CYCCNTENA
  SYST_RVR = 0x00FF'FFFFu;
  SYST_CVR = 0;
  SYST_CSR = kSystEnable | kSystClkSource;
  g_cycles[0] = reads_back_to_back(&DWT_CYCCNT);
  g_cycles[1] = reads_four_nops(&DWT_CYCCNT);
  g_cycles[2] = reads_twenty_adds(&DWT_CYCCNT);
  g_cycles[3] = reads_eight_mla(&DWT_CYCCNT);
  g_cycles[4] = 0u - reads_four_nops(&SYST_CVR);  // VAL counts down
  NVIC_ISER(0) = 3u;
  time_exception(1u);  // IRQ 0
  g_cycles[5] = g_reads[1] - g_reads[0];
  g_cycles[6] = g_reads[3] - g_reads[1];
  time_exception(3u);  // IRQ 0, then IRQ 1 tail-chained
  g_cycles[7] = g_reads[2] - g_reads[1];
  g_cycles[8] = g_reads[3] - g_reads[2];
  time_exception(0u);  // SVC
  g_cycles[9] = g_reads[1] - g_reads[0];
  NVIC_IPR(2) = 0x80;  // below SysTick's 0
  NVIC_ISER(0) = 4u;
  time_late_arrival(4u);
  g_done = 1;
  for (;;) {
  }
}
