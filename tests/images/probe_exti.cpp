// EXTI as firmware uses it, at the reset clock: reset values; lines triggered by software on
// each kind of vector (EXTI0-4, EXTI9_5, EXTI15_10); a pin the probe drives as an output
// reaching its line through EXTICR, on the edges RTSR and FTSR select; a masked line; PR
// cleared by writing 1; and an event (EMR) from a timer's output waking WFE.
#include "tiny.h"

namespace {

#define RCC_APB2ENR TINY_REG(0x40021018u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define AFIO_EXTICR2 TINY_REG(0x4001000Cu)
#define GPIOA_CRL TINY_REG(0x40010800u)
#define GPIOB_CRL TINY_REG(0x40010C00u)
#define GPIOB_BSRR TINY_REG(0x40010C10u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

// RM0008 10.3.7 register map.
#define EXTI_REG(n) TINY_REG(0x40010400u + 4u * (n))
#define EXTI_IMR EXTI_REG(0)
#define EXTI_EMR EXTI_REG(1)
#define EXTI_RTSR EXTI_REG(2)
#define EXTI_FTSR EXTI_REG(3)
#define EXTI_SWIER EXTI_REG(4)
#define EXTI_PR EXTI_REG(5)

constexpr std::uint32_t kTim3 = 0x4000'0400u;
#define TIM3_CR1 TINY_REG(kTim3 + 0x00u)
#define TIM3_EGR TINY_REG(kTim3 + 0x14u)
#define TIM3_CCMR1 TINY_REG(kTim3 + 0x18u)
#define TIM3_CCER TINY_REG(kTim3 + 0x20u)
#define TIM3_PSC TINY_REG(kTim3 + 0x28u)
#define TIM3_ARR TINY_REG(kTim3 + 0x2Cu)
#define TIM3_CCR1 TINY_REG(kTim3 + 0x34u)

}  // namespace

extern "C" {
volatile std::uint32_t g_reset[6];    // IMR, EMR, RTSR, FTSR, SWIER, PR
volatile std::uint32_t g_entries[5];  // EXTI0, EXTI4, EXTI9_5, EXTI15_10, EXTI1 (masked)
volatile std::uint32_t g_pr_seen;     // PR as EXTI9_5's handler found it, ORed
volatile std::uint32_t g_edges[3];    // EXTI9_5 entries after rising, falling, both
volatile std::uint32_t g_masked_pr;   // PR after an edge on a masked line
volatile std::uint32_t g_pr_after_zero;
volatile std::uint32_t g_moved;   // EXTI9_5 entries with line 5 moved to port A
volatile std::uint32_t g_wfe[3];  // CYCCNT before WFE, after the one SWIER's event let
                                  // through, after the one the timer's edge woke
volatile std::uint32_t g_done;

void IRQ6_Handler() {  // EXTI0
  EXTI_PR = 1u << 0;
  g_entries[0] = g_entries[0] + 1;
}

void IRQ10_Handler() {  // EXTI4
  EXTI_PR = 1u << 4;
  g_entries[1] = g_entries[1] + 1;
}

void IRQ23_Handler() {  // EXTI9_5
  const std::uint32_t pr = EXTI_PR;
  g_pr_seen = g_pr_seen | pr;
  EXTI_PR = pr & 0x3E0u;  // rc_w1: only the lines found pending
  g_entries[2] = g_entries[2] + 1;
}

void IRQ40_Handler() {  // EXTI15_10
  EXTI_PR = 1u << 13;
  g_entries[3] = g_entries[3] + 1;
}

void IRQ7_Handler() {  // EXTI1: masked, never entered
  EXTI_PR = 1u << 1;
  g_entries[4] = g_entries[4] + 1;
}
}

namespace {

// High, then low 100 cycles later: time for the rising edge's handler to run first.
void pulse_pb5() {
  GPIOB_BSRR = 1u << 5;
  const std::uint32_t start = DWT_CYCCNT;
  while (DWT_CYCCNT - start < 100) {
  }
  GPIOB_BSRR = 1u << 21;
  while (DWT_CYCCNT - start < 200) {
  }
}

}  // namespace

int main() {
  DEMCR = 1u << 24;
  DWT_CTRL = 1u;
  for (unsigned i = 0; i < 6; ++i) g_reset[i] = EXTI_REG(i);
  RCC_APB2ENR = 0xDu;     // IOPBEN, IOPAEN, AFIOEN
  RCC_APB1ENR = 1u << 1;  // TIM3EN
  NVIC_ISER(0) = (1u << 6) | (1u << 7) | (1u << 10) | (1u << 23);
  NVIC_ISER(1) = 1u << (40 - 32);

  // Software triggers on lines 0, 4 and 13.
  EXTI_IMR = (1u << 0) | (1u << 4) | (1u << 13);
  EXTI_SWIER = (1u << 0) | (1u << 4) | (1u << 13);

  // PB5, a push-pull output, on EXTI5 (EXTICR2 EXTI5 = 0001: port B).
  GPIOB_CRL = (GPIOB_CRL & ~(0xFu << 20)) | (0x2u << 20);
  AFIO_EXTICR2 = 1u << 4;
  EXTI_IMR = 1u << 5;
  const std::uint32_t selections[3][2] = {{1u << 5, 0}, {0, 1u << 5}, {1u << 5, 1u << 5}};
  for (unsigned i = 0; i < 3; ++i) {
    EXTI_RTSR = selections[i][0];
    EXTI_FTSR = selections[i][1];
    const std::uint32_t before = g_entries[2];
    pulse_pb5();
    g_edges[i] = g_entries[2] - before;
  }

  // Line 1 masked: a software trigger leaves no pending bit and takes no vector.
  EXTI_SWIER = 1u << 1;
  g_masked_pr = EXTI_PR;

  // A pending bit kept by writing 0 to PR: line 5 pended with EXTI9_5 off in the NVIC.
  NVIC_ICER(0) = 1u << 23;
  EXTI_RTSR = 1u << 5;
  EXTI_FTSR = 0;
  pulse_pb5();
  EXTI_PR = 0;
  g_pr_after_zero = EXTI_PR;
  EXTI_PR = 1u << 5;
  NVIC_ICPR(0) = 1u << 23;
  NVIC_ISER(0) = 1u << 23;

  // Line 5 moved to port A: PB5's edges no longer reach it.
  AFIO_EXTICR2 = 0;
  const std::uint32_t before = g_entries[2];
  pulse_pb5();
  g_moved = g_entries[2] - before;

  // TIM3 CH1 on PA6 toggles 1000 counts (1 ms at 1 MHz) after UG; EXTI6, event mask only,
  // takes its rising edge to the core's event input while WFE sleeps.
  GPIOA_CRL = (GPIOA_CRL & ~(0xFu << 24)) | (0xAu << 24);  // PA6: alternate push-pull
  EXTI_IMR = 0;
  EXTI_EMR = (1u << 6) | (1u << 8);
  EXTI_RTSR = 1u << 6;
  TIM3_PSC = 7;
  TIM3_ARR = 0xFFFF;
  TIM3_CCR1 = 1000;
  TIM3_CCMR1 = 3u << 4;  // toggle on match
  TIM3_CCER = 1u;
  TIM3_EGR = 1u;
  __asm volatile("sev");
  __asm volatile("wfe");  // clears the event register SEV set
  TIM3_CR1 = 1u;
  g_wfe[0] = DWT_CYCCNT;
  EXTI_SWIER = 1u << 8;  // an event on line 8: the next WFE does not sleep
  __asm volatile("wfe");
  g_wfe[1] = DWT_CYCCNT;
  __asm volatile("wfe");  // sleeps until PA6's rising edge
  g_wfe[2] = DWT_CYCCNT;
  g_done = 1;
  for (;;) {
  }
}
