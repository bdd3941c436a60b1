// ADC1 and ADC2 as firmware uses them at the reset clock (HSI 8 MHz: PCLK2 8 MHz, ADCPRE /2,
// ADCCLK 4 MHz, two core cycles an ADC cycle): a write while the clock is off, the reset values,
// power-up and calibration, a single conversion of PA1 timed with DWT's cycle counter, left
// alignment, the end-of-conversion interrupt, the analog watchdog, the temperature sensor and
// V_REFINT as an injected group, and the regular simultaneous dual mode. The test sets PA1 and
// PA4's voltages.
#include "tiny.h"

namespace {

#define RCC_AHBENR TINY_REG(0x40021014u)
#define RCC_APB2ENR TINY_REG(0x40021018u)
// RM0008 13.4.7: DMA1 at 0x4002_0000, channel 1's CCR, CNDTR, CPAR, CMAR from 0x08; ISR at 0.
#define DMA1_ISR TINY_REG(0x40020000u)
#define DMA1_CCR1 TINY_REG(0x40020008u)
#define DMA1_CNDTR1 TINY_REG(0x4002000Cu)
#define DMA1_CPAR1 TINY_REG(0x40020010u)
#define DMA1_CMAR1 TINY_REG(0x40020014u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

// RM0008 memory map: ADC1 at 0x4001_2400, ADC2 at 0x4001_2800; 11.12.15 register map.
constexpr std::uint32_t kAdc1 = 0x4001'2400u;
constexpr std::uint32_t kAdc2 = 0x4001'2800u;
#define ADC_SR(base) TINY_REG((base) + 0x00u)
#define ADC_CR1(base) TINY_REG((base) + 0x04u)
#define ADC_CR2(base) TINY_REG((base) + 0x08u)
#define ADC_SMPR2(base) TINY_REG((base) + 0x10u)
#define ADC_HTR(base) TINY_REG((base) + 0x24u)
#define ADC_SQR1(base) TINY_REG((base) + 0x2Cu)
#define ADC_SQR3(base) TINY_REG((base) + 0x34u)
#define ADC_JSQR(base) TINY_REG((base) + 0x38u)
#define ADC_JDR1(base) TINY_REG((base) + 0x3Cu)
#define ADC_JDR2(base) TINY_REG((base) + 0x40u)
#define ADC_DR(base) TINY_REG((base) + 0x4Cu)

// RM0008 7.3.7 APB2ENR.
constexpr std::uint32_t kAdc1En = 1u << 9;
constexpr std::uint32_t kAdc2En = 1u << 10;
// RM0008 11.12.1-11.12.3.
constexpr std::uint32_t kAwd = 1u << 0;
constexpr std::uint32_t kEoc = 1u << 1;
constexpr std::uint32_t kJeoc = 1u << 2;
constexpr std::uint32_t kEocie = 1u << 5;
constexpr std::uint32_t kScan = 1u << 8;
constexpr std::uint32_t kAwden = 1u << 23;
constexpr std::uint32_t kRegularSimultaneous = 6u << 16;  // DUALMOD 0110
constexpr std::uint32_t kAdon = 1u << 0;
constexpr std::uint32_t kCal = 1u << 2;
constexpr std::uint32_t kRstcal = 1u << 3;
constexpr std::uint32_t kAlign = 1u << 11;
constexpr std::uint32_t kJswstartSelected = 7u << 12 | 1u << 15;  // JEXTSEL 111, JEXTTRIG
constexpr std::uint32_t kSwstartSelected = 7u << 17 | 1u << 20;   // EXTSEL 111, EXTTRIG
constexpr std::uint32_t kJswstart = 1u << 21;
constexpr std::uint32_t kSwstart = 1u << 22;
constexpr std::uint32_t kTsvrefe = 1u << 23;
constexpr std::uint32_t kDma = 1u << 8;
// RM0008 13.4.3: EN, MINC, PSIZE and MSIZE 16 bits; 13.4.1 TCIF1.
constexpr std::uint32_t kDmaHalfwords = 1u << 0 | 1u << 7 | 1u << 8 | 1u << 10;
constexpr std::uint32_t kTcif1 = 1u << 1;

void wait_cycles(std::uint32_t cycles) {
  const std::uint32_t start = DWT_CYCCNT;
  while (DWT_CYCCNT - start < cycles) {
  }
}

// Cycles from `start` until SR shows `flag`.
std::uint32_t cycles_until(std::uint32_t base, std::uint32_t flag, std::uint32_t start) {
  while ((ADC_SR(base) & flag) == 0) {
  }
  return DWT_CYCCNT - start;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_gated;        // ADC1 CR2 written while ADC1EN is clear
volatile std::uint32_t g_reset[4];     // SR, CR2, HTR, DR once clocked
volatile std::uint32_t g_calibration;  // cycles from CAL until it clears
volatile std::uint32_t g_rstcal;       // CR2.RSTCAL once cleared
volatile std::uint32_t g_single[3];    // cycles to EOC, DR, SR after the DR read
volatile std::uint32_t g_left;         // DR, left aligned
volatile std::uint32_t g_irq[3];       // in the ADC1_2 handler: SR, DR, SR after the DR read
volatile std::uint32_t g_awd;          // SR after converting PA1 with HTR below it
volatile std::uint32_t g_internal[3];  // JDR1 (sensor), JDR2 (V_REFINT), SR
volatile std::uint32_t g_dual[2];      // ADC1 DR, ADC2 SR
volatile std::uint32_t g_shared[2];    // IRQ 18 pending after ICPR: ADC1 still asking, then not
volatile std::uint16_t g_dma[2];       // IN1 and IN4 scanned, moved by DMA1 channel 1
volatile std::uint32_t g_done;

void IRQ18_Handler() {  // ADC1_2
  g_irq[0] = ADC_SR(kAdc1);
  g_irq[1] = ADC_DR(kAdc1);
  g_irq[2] = ADC_SR(kAdc1);
}
}

int main() {
  DEMCR = 1u << 24;  // TRCENA
  DWT_CTRL = 1u;     // CYCCNTENA

  ADC_CR2(kAdc1) = kAdon;  // lost: no clock
  RCC_APB2ENR = kAdc1En | kAdc2En;
  g_gated = ADC_CR2(kAdc1);
  g_reset[0] = ADC_SR(kAdc1);
  g_reset[1] = ADC_CR2(kAdc1);
  g_reset[2] = ADC_HTR(kAdc1);
  g_reset[3] = ADC_DR(kAdc1);

  // 11.3.1: ADON wakes the ADC; t_STAB (datasheet, 1 us at most) before converting.
  ADC_CR2(kAdc1) = kAdon;
  wait_cycles(8);
  ADC_CR2(kAdc1) = kAdon | kRstcal;
  while (ADC_CR2(kAdc1) & kRstcal) {
  }
  g_rstcal = ADC_CR2(kAdc1) & kRstcal;
  std::uint32_t start = DWT_CYCCNT;
  ADC_CR2(kAdc1) = kAdon | kCal;
  while (ADC_CR2(kAdc1) & kCal) {
  }
  g_calibration = DWT_CYCCNT - start;

  // One conversion of IN1 (PA1) at 239.5 cycles' sampling (SMP1 111), started by ADON
  // written again.
  ADC_SMPR2(kAdc1) = 7u << 3;
  ADC_SQR3(kAdc1) = 1;
  start = DWT_CYCCNT;
  ADC_CR2(kAdc1) = kAdon;
  g_single[0] = cycles_until(kAdc1, kEoc, start);
  g_single[1] = ADC_DR(kAdc1);
  g_single[2] = ADC_SR(kAdc1);

  ADC_CR2(kAdc1) = kAdon | kAlign;
  ADC_CR2(kAdc1) = kAdon | kAlign;
  cycles_until(kAdc1, kEoc, 0);
  g_left = ADC_DR(kAdc1);

  ADC_SR(kAdc1) = 0;
  ADC_CR1(kAdc1) = kEocie;
  NVIC_ISER(0) = 1u << 18;
  ADC_CR2(kAdc1) = kAdon;
  ADC_CR2(kAdc1) = kAdon;
  while (g_irq[0] == 0) {
  }
  NVIC_ICER(0) = 1u << 18;

  ADC_SR(kAdc1) = 0;
  ADC_HTR(kAdc1) = 1000;
  ADC_CR1(kAdc1) = kAwden;
  ADC_CR2(kAdc1) = kAdon;
  cycles_until(kAdc1, kEoc, 0);
  g_awd = ADC_SR(kAdc1) & (kAwd | kEoc);

  // 11.10: IN16 and IN17 with TSVREFE, as the injected group JSQ3, JSQ4 (JL = 1).
  ADC_SR(kAdc1) = 0;
  ADC_CR1(kAdc1) = kScan;
  ADC_JSQR(kAdc1) = 1u << 20 | 16u << 10 | 17u << 15;
  ADC_CR2(kAdc1) = kAdon | kTsvrefe | kJswstartSelected;
  ADC_CR2(kAdc1) = kAdon | kTsvrefe | kJswstartSelected | kJswstart;
  cycles_until(kAdc1, kJeoc, 0);
  g_internal[0] = ADC_JDR1(kAdc1);
  g_internal[1] = ADC_JDR2(kAdc1);
  g_internal[2] = ADC_SR(kAdc1) & (kJeoc | kEoc);

  // 11.9.2 regular simultaneous mode: SWSTART on ADC1 starts both; ADC2 (IN4, PA4) waits on
  // its SWSTART selection; ADC1's DR holds ADC2's result in 31:16.
  ADC_SR(kAdc1) = 0;
  ADC_CR2(kAdc2) = kAdon;
  ADC_SQR3(kAdc2) = 4;
  ADC_SQR1(kAdc2) = 0;
  ADC_CR2(kAdc2) = kAdon | kSwstartSelected;
  ADC_CR1(kAdc1) = kRegularSimultaneous;
  ADC_CR2(kAdc1) = kAdon | kSwstartSelected;
  ADC_CR2(kAdc1) = kAdon | kSwstartSelected | kSwstart;
  cycles_until(kAdc1, kEoc, 0);
  cycles_until(kAdc2, kEoc, 0);
  g_dual[0] = ADC_DR(kAdc1);
  g_dual[1] = ADC_SR(kAdc2) & kEoc;

  // ADC1 and ADC2 share the ADC1_2 vector: its line stays high while either asks (the NVIC
  // input is level-sensitive, ICPR does not clear a pending interrupt whose line is high).
  ADC_CR1(kAdc1) = kEocie;
  ADC_CR1(kAdc2) = kEocie;
  ADC_SR(kAdc1) = 0;
  ADC_SR(kAdc2) = 0;
  ADC_CR2(kAdc1) = kAdon;
  ADC_CR2(kAdc1) = kAdon;
  cycles_until(kAdc1, kEoc, 0);
  ADC_CR2(kAdc2) = kAdon;
  ADC_CR2(kAdc2) = kAdon;
  cycles_until(kAdc2, kEoc, 0);
  (void)ADC_DR(kAdc2);  // ADC2's request drops
  NVIC_ICPR(0) = 1u << 18;
  g_shared[0] = NVIC_ISPR(0) & (1u << 18);
  (void)ADC_DR(kAdc1);
  NVIC_ICPR(0) = 1u << 18;
  g_shared[1] = NVIC_ISPR(0) & (1u << 18);

  // 11.8 and 13.3.7: with DMA set, each regular result of a scan of IN1 then IN4 is moved
  // by DMA1 channel 1 from DR.
  ADC_CR1(kAdc1) = kScan;
  ADC_CR1(kAdc2) = 0;
  ADC_SQR1(kAdc1) = 1u << 20;  // L = 1: two conversions
  ADC_SQR3(kAdc1) = 1u | 4u << 5;
  RCC_AHBENR = RCC_AHBENR | 1u;  // DMA1EN
  DMA1_CPAR1 = kAdc1 + 0x4Cu;
  DMA1_CMAR1 = reinterpret_cast<std::uint32_t>(&g_dma[0]);
  DMA1_CNDTR1 = 2;
  DMA1_CCR1 = kDmaHalfwords;
  ADC_CR2(kAdc1) = kAdon | kDma;
  ADC_CR2(kAdc1) = kAdon | kDma;
  while ((DMA1_ISR & kTcif1) == 0) {
  }
  g_done = 1;
  for (;;) {
  }
}
