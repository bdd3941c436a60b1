// TIM2 update interrupts at 10 kHz (HSI 8 MHz, PSC 7, ARR 99) with the core asleep in WFI
// between them: the workload of the simulator's speed figure for a sleeping timer.
#include "tiny.h"

namespace {

#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define TIM2_CR1 TINY_REG(0x40000000u)
#define TIM2_DIER TINY_REG(0x4000000Cu)
#define TIM2_SR TINY_REG(0x40000010u)
#define TIM2_EGR TINY_REG(0x40000014u)
#define TIM2_PSC TINY_REG(0x40000028u)
#define TIM2_ARR TINY_REG(0x4000002Cu)

}  // namespace

extern "C" {
volatile std::uint32_t g_updates;

void IRQ28_Handler() {  // TIM2
  TIM2_SR = ~1u;        // rc_w0: UIF alone
  g_updates = g_updates + 1;
}
}

int main() {
  RCC_APB1ENR = 1u;  // TIM2EN
  TIM2_PSC = 7;
  TIM2_ARR = 99;
  TIM2_EGR = 1u;  // UG: PSC and ARR in effect
  TIM2_SR = 0;
  TIM2_DIER = 1u;  // UIE
  NVIC_ISER(0) = 1u << 28;
  TIM2_CR1 = 1u;  // CEN
  for (;;) __asm volatile("wfi");
}
