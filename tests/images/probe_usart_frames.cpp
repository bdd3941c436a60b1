// USART2's transmitter in each frame format CR1.M, CR1.PCE/PS and CR2.STOP give: one byte per
// format, its frame timed with DWT's cycle counter from the DR write to TC, at the reset clock
// (HSI 8 MHz, PCLK1 = HCLK) and BRR 0x753: one bit is 1875 cycles. The frames go out on PA2,
// where the board's test reads their bits.
#include "tiny.h"

namespace {

#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)
#define RCC_APB2ENR TINY_REG(0x4002'1000u + 0x18)
#define RCC_APB1ENR TINY_REG(0x4002'1000u + 0x1C)
#define GPIOA_CRL TINY_REG(0x4001'0800u)
constexpr std::uint32_t kUsart2 = 0x4000'4400;
#define USART2_SR TINY_REG(kUsart2 + 0x00)
#define USART2_DR TINY_REG(kUsart2 + 0x04)
#define USART2_BRR TINY_REG(kUsart2 + 0x08)
#define USART2_CR1 TINY_REG(kUsart2 + 0x0C)
#define USART2_CR2 TINY_REG(kUsart2 + 0x10)

// RM0008 27.6.1 SR, 27.6.4 CR1, 27.6.5 CR2.
constexpr std::uint32_t kSrTc = 1u << 6;
constexpr std::uint32_t kCr1Te = 1u << 3;
constexpr std::uint32_t kCr1Ps = 1u << 9;
constexpr std::uint32_t kCr1Pce = 1u << 10;
constexpr std::uint32_t kCr1M = 1u << 12;
constexpr std::uint32_t kCr1Ue = 1u << 13;
constexpr std::uint32_t kStop1 = 0u << 12;
constexpr std::uint32_t kStopHalf = 1u << 12;
constexpr std::uint32_t kStop2 = 2u << 12;
constexpr std::uint32_t kStop1Half = 3u << 12;

struct Format {
  std::uint32_t cr1;  // besides UE and TE
  std::uint32_t cr2;
  std::uint32_t data;  // written to DR
};

// In the order of the board test's rows.
constexpr Format kFormats[] = {
    {0, kStop1, 0x0D},                          // 8N1
    {kCr1M, kStop1, 0x0D},                      // 9N1, bit 8 clear
    {0, kStop2, 0x0D},                          // 8N2
    {0, kStopHalf, 0x0D},                       // 8N0.5
    {0, kStop1Half, 0x0D},                      // 8N1.5
    {kCr1Pce, kStop1, 0x0D},                    // 7 data bits, even parity
    {kCr1Pce | kCr1Ps, kStop1, 0x8D},           // 7 data bits, odd parity: bit 7 written is lost
    {kCr1M | kCr1Pce, kStop1, 0x0D},            // 8 data bits, even parity
    {kCr1M | kCr1Pce | kCr1Ps, kStop1, 0x10D},  // 8 data bits, odd parity
};
constexpr unsigned kCount = sizeof kFormats / sizeof kFormats[0];

// Reading SR before the DR write clears TC (27.6.1), so that its rise ends this frame.
std::uint32_t timed_frame(std::uint32_t data) {
  (void)USART2_SR;
  const std::uint32_t start = DWT_CYCCNT;
  USART2_DR = data;
  while ((USART2_SR & kSrTc) == 0) {
  }
  return DWT_CYCCNT - start;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_cycles[kCount];
volatile std::uint32_t g_done;
}

int main() {
  DEMCR = 1u << 24;        // TRCENA
  DWT_CTRL = 1u;           // CYCCNTENA
  RCC_APB2ENR = 1u << 2;   // IOPAEN
  RCC_APB1ENR = 1u << 17;  // USART2EN
  // PA2: alternate-function push-pull output, 2 MHz (9.2.1); PA3 stays a floating input.
  GPIOA_CRL = (GPIOA_CRL & ~0xF00u) | 0xA00u;
  USART2_BRR = 0x753;
  USART2_CR1 = kCr1Ue | kCr1Te;
  // The idle frame enabling TE sends goes before this first byte, which is timed by no row.
  (void)timed_frame(0x55);
  for (unsigned i = 0; i < kCount; ++i) {
    // Changed between frames only, with TC set: the manual forbids it during a transmission.
    USART2_CR2 = kFormats[i].cr2;
    USART2_CR1 = kCr1Ue | kCr1Te | kFormats[i].cr1;
    g_cycles[i] = timed_frame(kFormats[i].data);
  }
  g_done = 1;
  for (;;) {
  }
}
