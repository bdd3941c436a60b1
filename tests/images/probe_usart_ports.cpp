// USART1 and USART3 talking to serial ports of the host at 115200 8N1, at the reset clock
// (HSI 8 MHz) with APB1 divided by 2: USART1 counts on PCLK2 (8 MHz), USART3 on PCLK1 (4 MHz),
// each BRR for its own bus. Each port greets, then echoes what it is sent in capitals from its
// receive interrupt (IRQ 37 and 39). An 'r' on USART1 moves it to PB6/PB7 through AFIO's
// remap; it says so there.
#include "tiny.h"

namespace {

#define RCC_CFGR TINY_REG(0x4002'1000u + 0x04)
#define RCC_APB2ENR TINY_REG(0x4002'1000u + 0x18)
#define RCC_APB1ENR TINY_REG(0x4002'1000u + 0x1C)
#define AFIO_MAPR TINY_REG(0x4001'0000u + 0x04)
#define GPIOA_CRH TINY_REG(0x4001'0800u + 0x04)
#define GPIOB_CRL TINY_REG(0x4001'0C00u + 0x00)
#define GPIOB_CRH TINY_REG(0x4001'0C00u + 0x04)

// RM0008 3.3 memory map: USART1 on APB2, USART3 on APB1.
constexpr std::uint32_t kUsart1 = 0x4001'3800;
constexpr std::uint32_t kUsart3 = 0x4000'4800;
#define USART_SR(base) TINY_REG((base) + 0x00)
#define USART_DR(base) TINY_REG((base) + 0x04)
#define USART_BRR(base) TINY_REG((base) + 0x08)
#define USART_CR1(base) TINY_REG((base) + 0x0C)

constexpr std::uint32_t kSrRxne = 1u << 5;
constexpr std::uint32_t kSrTxe = 1u << 7;
constexpr std::uint32_t kCr1 = (1u << 13) | (1u << 5) | (1u << 3) | (1u << 2);  // UE RXNEIE TE RE

// RM0008 7.3.2 CFGR PPRE1 = 100: HCLK / 2; 7.3.7 APB2ENR, 7.3.8 APB1ENR.
constexpr std::uint32_t kPpre1Div2 = 4u << 8;
constexpr std::uint32_t kAfioEn = 1u << 0;
constexpr std::uint32_t kIopaEn = 1u << 2;
constexpr std::uint32_t kIopbEn = 1u << 3;
constexpr std::uint32_t kUsart1En = 1u << 14;
constexpr std::uint32_t kUsart3En = 1u << 18;
// 9.4.2 MAPR USART1_REMAP.
constexpr std::uint32_t kUsart1Remap = 1u << 2;
// 9.2.1/9.2.2: a pin's 4 bits, alternate-function push-pull output at 2 MHz.
constexpr std::uint32_t kAfPushPull = 0xA;

// 27.3.4: USARTDIV = PCLK / (16 x baud), BRR holding it in 12.4 fixed point: PCLK / baud,
// rounded. 115200 baud: 69 at 8 MHz, 35 at 4 MHz.
constexpr std::uint32_t brr_for(std::uint32_t pclk_hz, std::uint32_t baud) {
  return (pclk_hz + baud / 2) / baud;
}

void put(std::uint32_t usart, const char* text) {
  for (; *text != '\0'; ++text) {
    while ((USART_SR(usart) & kSrTxe) == 0) {
    }
    USART_DR(usart) = static_cast<std::uint8_t>(*text);
  }
}

void echo(std::uint32_t usart, std::uint32_t c) {
  while ((USART_SR(usart) & kSrTxe) == 0) {
  }
  USART_DR(usart) = c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_remap_asked;
volatile std::uint32_t g_received[2];  // bytes taken by USART1's and USART3's interrupts

void IRQ37_Handler() {
  if ((USART_SR(kUsart1) & kSrRxne) == 0) return;
  const std::uint32_t c = USART_DR(kUsart1);
  g_received[0] = g_received[0] + 1;
  if (c == 'r') {
    g_remap_asked = 1;
  } else {
    echo(kUsart1, c);
  }
}

void IRQ39_Handler() {
  if ((USART_SR(kUsart3) & kSrRxne) == 0) return;
  g_received[1] = g_received[1] + 1;
  echo(kUsart3, USART_DR(kUsart3));
}
}

int main() {
  RCC_CFGR = kPpre1Div2;
  RCC_APB2ENR = kAfioEn | kIopaEn | kIopbEn | kUsart1En;
  RCC_APB1ENR = kUsart3En;
  GPIOA_CRH = (GPIOA_CRH & ~0xF0u) | (kAfPushPull << 4);   // PA9: USART1 TX
  GPIOB_CRH = (GPIOB_CRH & ~0xF00u) | (kAfPushPull << 8);  // PB10: USART3 TX
  USART_BRR(kUsart1) = brr_for(8'000'000, 115'200);
  USART_BRR(kUsart3) = brr_for(4'000'000, 115'200);
  USART_CR1(kUsart1) = kCr1;
  USART_CR1(kUsart3) = kCr1;
  NVIC_ISER(1) = (1u << (37 - 32)) | (1u << (39 - 32));
  put(kUsart1, "usart1 ready\r\n");
  put(kUsart3, "usart3 ready\r\n");
  while (g_remap_asked == 0) {
  }
  // PB6 becomes USART1's TX; PA9 goes back to a floating input (9.2.1 reset value 0x4).
  GPIOB_CRL = (GPIOB_CRL & ~0x0F00'0000u) | (kAfPushPull << 24);
  GPIOA_CRH = (GPIOA_CRH & ~0xF0u) | (0x4u << 4);
  AFIO_MAPR = AFIO_MAPR | kUsart1Remap;
  put(kUsart1, "remapped\r\n");
  for (;;) {
  }
}
