// A board that counts its starts in flash, as a firmware keeps a setting: each start reads the
// last count from a log of half-words in the last page, programs the next one, measures the
// internal reference V_REFINT on ADC1, and reports both on the serial link every 100 ms
// ("boot 3 vrefint 1489"), the line handed to USART2 by DMA1 channel 7. A full page is erased and
// the log begins again; a system reset, a power cycle and, with --flash-state, the next run all
// count.
#include "tiny.h"

namespace {

#define RCC_APB2ENR TINY_REG(0x40021018u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define GPIOA_CRL TINY_REG(0x40010800u)
#define USART2_SR TINY_REG(0x40004400u)
#define USART2_DR TINY_REG(0x40004404u)
#define USART2_BRR TINY_REG(0x40004408u)
#define USART2_CR1 TINY_REG(0x4000440Cu)
#define FLASH_KEYR TINY_REG(0x40022004u)
#define FLASH_SR TINY_REG(0x4002200Cu)
#define FLASH_CR TINY_REG(0x40022010u)
#define FLASH_AR TINY_REG(0x40022014u)
#define RCC_AHBENR TINY_REG(0x40021014u)
#define USART2_CR3 TINY_REG(0x40004414u)
#define DMA1_IFCR TINY_REG(0x40020004u)
#define DMA1_CCR7 TINY_REG(0x40020080u)
#define DMA1_CNDTR7 TINY_REG(0x40020084u)
#define DMA1_CPAR7 TINY_REG(0x40020088u)
#define DMA1_CMAR7 TINY_REG(0x4002008Cu)
#define DMA1_ISR TINY_REG(0x40020000u)
#define ADC1_SR TINY_REG(0x40012400u)
#define ADC1_CR2 TINY_REG(0x40012408u)
#define ADC1_SMPR1 TINY_REG(0x4001240Cu)
#define ADC1_SQR3 TINY_REG(0x40012434u)
#define ADC1_DR TINY_REG(0x4001244Cu)

constexpr std::uint32_t kIopaEn = 1u << 2;  // RM0008 7.3.7
constexpr std::uint32_t kAdc1En = 1u << 9;
constexpr std::uint32_t kDma1En = 1u << 0;  // RM0008 7.3.6
constexpr std::uint32_t kDmat = 1u << 7;    // RM0008 27.6.6 CR3
// RM0008 13.4: channel 7's flags in ISR and IFCR, CCR's enable, memory increment and
// memory-to-peripheral direction.
constexpr std::uint32_t kTcif7 = 1u << 25;
constexpr std::uint32_t kCgif7 = 1u << 24;
constexpr std::uint32_t kCcrEn = 1u << 0;
constexpr std::uint32_t kCcrDir = 1u << 4;
constexpr std::uint32_t kCcrMinc = 1u << 7;
constexpr std::uint32_t kUsart2En = 1u << 17;  // RM0008 7.3.8
constexpr std::uint32_t kUe = 1u << 13;        // RM0008 27.6.4
constexpr std::uint32_t kTe = 1u << 3;
constexpr std::uint32_t kBsy = 1u << 0;  // PM0075 3.4
constexpr std::uint32_t kPg = 1u << 0;   // PM0075 3.5
constexpr std::uint32_t kPer = 1u << 1;
constexpr std::uint32_t kStrt = 1u << 6;
constexpr std::uint32_t kLock = 1u << 7;
constexpr std::uint32_t kKey1 = 0x4567'0123u;  // PM0075 2.3.1
constexpr std::uint32_t kKey2 = 0xCDEF'89ABu;
constexpr std::uint32_t kEoc = 1u << 1;   // RM0008 11.12.1
constexpr std::uint32_t kAdon = 1u << 0;  // RM0008 11.12.3
constexpr std::uint32_t kCal = 1u << 2;
constexpr std::uint32_t kSoftwareStart = 7u << 17;  // EXTSEL: SWSTART
constexpr std::uint32_t kExttrig = 1u << 20;
constexpr std::uint32_t kSwstart = 1u << 22;
constexpr std::uint32_t kTsvrefe = 1u << 23;
constexpr std::uint32_t kVrefintChannel = 17;

// The last 1 KiB page: 512 half-words of counts, erased ones (0xFFFF) after the last.
constexpr std::uint32_t kLog = 0x0800'FC00u;
constexpr std::uint32_t kLogSlots = 512;

volatile std::uint16_t& slot(std::uint32_t index) {
  return *reinterpret_cast<volatile std::uint16_t*>(kLog + 2 * index);
}

void wait_flash() {
  while ((FLASH_SR & kBsy) != 0) {
  }
}

// The next count, programmed into the log's first erased slot.
std::uint16_t count_this_start() {
  std::uint32_t used = 0;
  std::uint16_t last = 0;
  while (used < kLogSlots && slot(used) != 0xFFFFu) last = slot(used++);
  const auto count = static_cast<std::uint16_t>(last == 0xFFFEu ? 1u : last + 1u);
  FLASH_KEYR = kKey1;
  FLASH_KEYR = kKey2;
  if (used == kLogSlots) {
    FLASH_CR = kPer;
    FLASH_AR = kLog;
    FLASH_CR = kPer | kStrt;
    wait_flash();
    used = 0;
  }
  FLASH_CR = kPg;
  slot(used) = count;
  wait_flash();
  FLASH_CR = kLock;
  return count;
}

// The line goes out by DMA: USART2's TXE requests channel 7 for each byte (RM0008 13.3.7).
char g_line[40];

void send_by_dma(std::uint32_t length) {
  DMA1_CCR7 = 0;
  DMA1_IFCR = kCgif7;
  DMA1_CPAR7 = 0x4000'4404u;  // USART2_DR
  DMA1_CMAR7 = reinterpret_cast<std::uint32_t>(g_line);
  DMA1_CNDTR7 = length;
  DMA1_CCR7 = kCcrDir | kCcrMinc | kCcrEn;
  while ((DMA1_ISR & kTcif7) == 0) {
  }
}

// `value` in decimal at `out`; returns the end.
char* decimal(char* out, std::uint32_t value) {
  char digits[10];
  unsigned n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

volatile std::uint32_t g_ticks;  // milliseconds, counted by SysTick_Handler

void wait_ms(std::uint32_t ms) {
  const std::uint32_t start = g_ticks;
  while (g_ticks - start < ms) asm volatile("wfi");
}

// One conversion of V_REFINT: ADC1 powered up (t_STAB, 1 us), calibrated, channel 17 sampled
// for 239.5 ADCCLK cycles (60 us at PCLK2 / 2 = 4 MHz; the datasheet asks 17.1 us of it).
std::uint32_t read_vrefint() {
  RCC_APB2ENR = RCC_APB2ENR | kAdc1En;
  ADC1_CR2 = kAdon | kTsvrefe;
  wait_ms(1);
  ADC1_CR2 = kAdon | kTsvrefe | kCal;
  while ((ADC1_CR2 & kCal) != 0) {
  }
  ADC1_SMPR1 = 7u << (3 * (kVrefintChannel - 10));
  ADC1_SQR3 = kVrefintChannel;
  const std::uint32_t cr2 = kAdon | kTsvrefe | kExttrig | kSoftwareStart;
  ADC1_CR2 = cr2;
  ADC1_CR2 = cr2 | kSwstart;
  while ((ADC1_SR & kEoc) == 0) {
  }
  return ADC1_DR;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_count;    // for the tests: this start's count
volatile std::uint32_t g_vrefint;  // and its V_REFINT reading

void SysTick_Handler() {
  g_ticks = g_ticks + 1;
}
}

int main() {
  g_count = count_this_start();
  // SysTick on HCLK/8 (1 MHz at the reset clock): an interrupt a millisecond.
  SYST_RVR = 1000 - 1;
  SYST_CVR = 0;
  SYST_CSR = kSystEnable | kSystTickInt;
  g_vrefint = read_vrefint();

  // USART2 TX on PA2 (alternate push-pull, 50 MHz), 19200 baud 8N1 from PCLK1 = 8 MHz.
  RCC_APB2ENR = RCC_APB2ENR | kIopaEn;
  RCC_APB1ENR = RCC_APB1ENR | kUsart2En;
  GPIOA_CRL = (GPIOA_CRL & ~(0xFu << 8)) | (0xBu << 8);
  USART2_BRR = 0x1A1;
  USART2_CR1 = kUe | kTe;
  RCC_AHBENR = RCC_AHBENR | kDma1En;
  USART2_CR3 = kDmat;

  char* end = g_line;
  for (const char* word = "boot "; *word != '\0'; ++word) *end++ = *word;
  end = decimal(end, g_count);
  for (const char* word = " vrefint "; *word != '\0'; ++word) *end++ = *word;
  end = decimal(end, g_vrefint);
  *end++ = '\r';
  *end++ = '\n';
  const auto length = static_cast<std::uint32_t>(end - g_line);
  for (;;) {
    send_by_dma(length);
    wait_ms(100);
  }
}
