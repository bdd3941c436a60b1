// A board that counts its starts in flash, as a firmware keeps a setting: each start reads the
// last count from a log of half-words in the last page, programs the next one, and reports
// it on the serial link every 100 ms ("boot 3"). A full page is erased and the log begins
// again; a system reset, a power cycle and, with --flash-state, the next run all count.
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

constexpr std::uint32_t kIopaEn = 1u << 2;     // RM0008 7.3.7
constexpr std::uint32_t kUsart2En = 1u << 17;  // RM0008 7.3.8
constexpr std::uint32_t kTxe = 1u << 7;        // RM0008 27.6.1
constexpr std::uint32_t kUe = 1u << 13;        // RM0008 27.6.4
constexpr std::uint32_t kTe = 1u << 3;
constexpr std::uint32_t kBsy = 1u << 0;  // PM0075 3.4
constexpr std::uint32_t kPg = 1u << 0;   // PM0075 3.5
constexpr std::uint32_t kPer = 1u << 1;
constexpr std::uint32_t kStrt = 1u << 6;
constexpr std::uint32_t kLock = 1u << 7;
constexpr std::uint32_t kKey1 = 0x4567'0123u;  // PM0075 2.3.1
constexpr std::uint32_t kKey2 = 0xCDEF'89ABu;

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

void send(const char* text) {
  for (; *text != '\0'; ++text) {
    while ((USART2_SR & kTxe) == 0) {
    }
    USART2_DR = static_cast<std::uint8_t>(*text);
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

}  // namespace

extern "C" {
volatile std::uint32_t g_count;  // for the tests: this start's count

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

  // USART2 TX on PA2 (alternate push-pull, 50 MHz), 19200 baud 8N1 from PCLK1 = 8 MHz.
  RCC_APB2ENR = RCC_APB2ENR | kIopaEn;
  RCC_APB1ENR = RCC_APB1ENR | kUsart2En;
  GPIOA_CRL = (GPIOA_CRL & ~(0xFu << 8)) | (0xBu << 8);
  USART2_BRR = 0x1A1;
  USART2_CR1 = kUe | kTe;

  char line[24];
  char* end = line;
  for (const char* word = "boot "; *word != '\0'; ++word) *end++ = *word;
  end = decimal(end, g_count);
  *end++ = '\r';
  *end++ = '\n';
  *end = '\0';
  for (;;) {
    send(line);
    wait_ms(100);
  }
}
