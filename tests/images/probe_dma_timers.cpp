// Timers requesting DMA1 at the reset clock (8 MHz HSI): TIM2's update (UDE) on channel 2 and
// TIM4's channel 1 compare (CC1DE) on channel 1, each writing a table of set and reset words to
// GPIOB's BSRR, so that PB8 and PB9 change at the events' times with the core only waiting.
#include "tiny.h"

namespace {

#define RCC_AHBENR TINY_REG(0x40021014u)
#define RCC_APB2ENR TINY_REG(0x40021018u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define GPIOB_CRH TINY_REG(0x40010C04u)
#define GPIOB_BSRR_ADDRESS 0x40010C10u

// RM0008 13.4.7 register map.
#define DMA_ISR TINY_REG(0x40020000u)
#define DMA_CCR(x) TINY_REG(0x40020008u + 20u * ((x)-1u))
#define DMA_CNDTR(x) TINY_REG(0x4002000Cu + 20u * ((x)-1u))
#define DMA_CPAR(x) TINY_REG(0x40020010u + 20u * ((x)-1u))
#define DMA_CMAR(x) TINY_REG(0x40020014u + 20u * ((x)-1u))

// RM0008 15.4.18 register map, at TIM2 0x4000_0000 and TIM4 0x4000_0800.
#define TIM_CR1(base) TINY_REG((base) + 0x00u)
#define TIM_DIER(base) TINY_REG((base) + 0x0Cu)
#define TIM_EGR(base) TINY_REG((base) + 0x14u)
#define TIM_PSC(base) TINY_REG((base) + 0x28u)
#define TIM_ARR(base) TINY_REG((base) + 0x2Cu)
#define TIM_CCR1(base) TINY_REG((base) + 0x34u)
constexpr std::uint32_t kTim2 = 0x4000'0000u;
constexpr std::uint32_t kTim4 = 0x4000'0800u;

constexpr std::uint32_t kCen = 1u << 0;    // CR1
constexpr std::uint32_t kUrs = 1u << 2;    // CR1: UG raises no flag and no request
constexpr std::uint32_t kUg = 1u << 0;     // EGR
constexpr std::uint32_t kUde = 1u << 8;    // DIER
constexpr std::uint32_t kCc1de = 1u << 9;  // DIER

// CCR (13.4.3): memory to peripheral, memory incremented, 32-bit both sides.
constexpr std::uint32_t kToBsrr = (1u << 0) | (1u << 4) | (1u << 7) | (2u << 8) | (2u << 10);

const std::uint32_t kPb8[4] = {1u << 8, 1u << 24, 1u << 8, 1u << 24};
const std::uint32_t kPb9[4] = {1u << 9, 1u << 25, 1u << 9, 1u << 25};

std::uint32_t address_of(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

void feed_bsrr(std::uint32_t channel, const std::uint32_t* table) {
  DMA_CNDTR(channel) = 4;
  DMA_CPAR(channel) = GPIOB_BSRR_ADDRESS;
  DMA_CMAR(channel) = address_of(table);
  DMA_CCR(channel) = kToBsrr;
}

// 1 MHz ticks, an update every 100 ticks; UG loads the prescaler without a request.
void start_timer(std::uint32_t base, std::uint32_t dier) {
  TIM_CR1(base) = kUrs;
  TIM_PSC(base) = 7;
  TIM_ARR(base) = 99;
  TIM_CCR1(base) = 25;
  TIM_EGR(base) = kUg;
  TIM_DIER(base) = dier;
  TIM_CR1(base) = kUrs | kCen;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_counts[2];  // CNDTR1 and CNDTR2 at the end
volatile std::uint32_t g_done;
}

int main() {
  RCC_AHBENR = RCC_AHBENR | 1u;                       // DMA1EN
  RCC_APB2ENR = RCC_APB2ENR | (1u << 3);              // IOPBEN
  RCC_APB1ENR = RCC_APB1ENR | (1u << 0) | (1u << 2);  // TIM2EN, TIM4EN
  GPIOB_CRH = (GPIOB_CRH & ~0xFFu) | 0x22u;           // PB8, PB9 push-pull outputs
  // RM0008 13.3.7: TIM2_UP is channel 2's request, TIM4_CH1 channel 1's.
  feed_bsrr(2, kPb8);
  feed_bsrr(1, kPb9);
  start_timer(kTim2, kUde);
  start_timer(kTim4, kCc1de);
  while ((DMA_ISR & ((1u << 1) | (1u << 5))) != ((1u << 1) | (1u << 5))) {  // TCIF1, TCIF2
  }
  g_counts[0] = DMA_CNDTR(1);
  g_counts[1] = DMA_CNDTR(2);
  TIM_CR1(kTim2) = 0;
  TIM_CR1(kTim4) = 0;
  g_done = 1;
  for (;;) {
  }
}
