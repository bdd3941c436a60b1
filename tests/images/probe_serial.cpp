// SPI1, SPI2 and I2C1 as masters at the reset clock (HSI 8 MHz: PCLK1 = PCLK2 = HCLK), with
// nothing attached to their pins: SPI1 frames timed with DWT's cycle counter, an overrun,
// SPI2's interrupt, and an I2C address that no device acknowledges. The test runs it with
// MOSI looped to MISO and without.
#include "tiny.h"

namespace {

#define RCC_APB2ENR TINY_REG(0x40021018u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

// RM0008 memory map: SPI1 0x4001_3000, SPI2 0x4000_3800, I2C1 0x4000_5400; 25.5 and 26.6.
constexpr std::uint32_t kSpi1 = 0x4001'3000u;
constexpr std::uint32_t kSpi2 = 0x4000'3800u;
constexpr std::uint32_t kI2c1 = 0x4000'5400u;
#define SPI_CR1(base) TINY_REG((base) + 0x00u)
#define SPI_CR2(base) TINY_REG((base) + 0x04u)
#define SPI_SR(base) TINY_REG((base) + 0x08u)
#define SPI_DR(base) TINY_REG((base) + 0x0Cu)
#define I2C_CR1 TINY_REG(kI2c1 + 0x00u)
#define I2C_CR2 TINY_REG(kI2c1 + 0x04u)
#define I2C_DR TINY_REG(kI2c1 + 0x10u)
#define I2C_SR1 TINY_REG(kI2c1 + 0x14u)
#define I2C_SR2 TINY_REG(kI2c1 + 0x18u)
#define I2C_CCR TINY_REG(kI2c1 + 0x1Cu)

// RM0008 7.3.7, 7.3.8.
constexpr std::uint32_t kSpi1En = 1u << 12;  // APB2ENR
constexpr std::uint32_t kSpi2En = 1u << 14;  // APB1ENR
constexpr std::uint32_t kI2c1En = 1u << 21;  // APB1ENR
// RM0008 25.5.1-25.5.3: a master, NSS high by software, at PCLK / 8 (BR 010), enabled.
constexpr std::uint32_t kMaster = 1u << 2 | 2u << 3 | 1u << 6 | 1u << 8 | 1u << 9;
constexpr std::uint32_t kRxne = 1u << 0;
constexpr std::uint32_t kTxe = 1u << 1;
constexpr std::uint32_t kBsy = 1u << 7;
constexpr std::uint32_t kRxneie = 1u << 6;
// RM0008 26.6.
constexpr std::uint32_t kPe = 1u << 0;
constexpr std::uint32_t kStart = 1u << 8;
constexpr std::uint32_t kStop = 1u << 9;
constexpr std::uint32_t kSb = 1u << 0;
constexpr std::uint32_t kAf = 1u << 10;
constexpr std::uint32_t kBusy = 1u << 1;

}  // namespace

extern "C" {
volatile std::uint32_t g_spi_reset[2];  // SPI1 SR, CR1 once clocked
volatile std::uint32_t g_spi_frame[3];  // SR just after the DR write, cycles to RXNE, DR
volatile std::uint32_t g_spi_ovr[2];    // SR after two unread frames, SR after DR then SR read
volatile std::uint32_t g_spi2_irq;      // DR read in SPI2's handler
volatile std::uint32_t g_i2c[5];        // SR1 at SB, cycles to SB, SR1 after the address,
                                        // cycles to AF, SR2 after STOP
volatile std::uint32_t g_done;

void IRQ36_Handler() {  // SPI2
  g_spi2_irq = SPI_DR(kSpi2) | 0x100u;
}
}

int main() {
  DEMCR = 1u << 24;  // TRCENA
  DWT_CTRL = 1u;     // CYCCNTENA
  RCC_APB2ENR = kSpi1En;
  RCC_APB1ENR = kSpi2En | kI2c1En;

  g_spi_reset[0] = SPI_SR(kSpi1);
  g_spi_reset[1] = SPI_CR1(kSpi1);

  // 25.3.5: 8 bits at PCLK / 8 is 64 core cycles.
  SPI_CR1(kSpi1) = kMaster;
  std::uint32_t start = DWT_CYCCNT;
  SPI_DR(kSpi1) = 0xA5;
  g_spi_frame[0] = SPI_SR(kSpi1);
  while ((SPI_SR(kSpi1) & kRxne) == 0) {
  }
  g_spi_frame[1] = DWT_CYCCNT - start;
  g_spi_frame[2] = SPI_DR(kSpi1);

  // 25.4.7: the second of two frames ends with RXNE still set.
  SPI_DR(kSpi1) = 0x11;
  while ((SPI_SR(kSpi1) & kTxe) == 0) {
  }
  SPI_DR(kSpi1) = 0x22;
  while (SPI_SR(kSpi1) & kBsy) {
  }
  g_spi_ovr[0] = SPI_SR(kSpi1);
  (void)SPI_DR(kSpi1);
  (void)SPI_SR(kSpi1);
  g_spi_ovr[1] = SPI_SR(kSpi1);

  // 25.4.10: RXNE with RXNEIE on SPI2's vector.
  NVIC_ISER(1) = 1u << (36 - 32);
  SPI_CR2(kSpi2) = kRxneie;
  SPI_CR1(kSpi2) = kMaster;
  SPI_DR(kSpi2) = 0x3C;
  while (g_spi2_irq == 0) {
  }

  // 26.3.3 master transmitter at 100 kHz (FREQ 8 MHz, CCR 40: SCL high and low 40 PCLK1
  // cycles each), to address 0x50, which nobody acknowledges.
  I2C_CR2 = 8;
  I2C_CCR = 40;
  I2C_CR1 = kPe;
  start = DWT_CYCCNT;
  I2C_CR1 = kPe | kStart;
  while ((I2C_SR1 & kSb) == 0) {
  }
  g_i2c[1] = DWT_CYCCNT - start;
  g_i2c[0] = I2C_SR1;
  start = DWT_CYCCNT;
  I2C_DR = 0xA0;
  g_i2c[2] = I2C_SR1;
  while ((I2C_SR1 & kAf) == 0) {
  }
  g_i2c[3] = DWT_CYCCNT - start;
  I2C_CR1 = kPe | kStop;
  while (I2C_SR2 & kBusy) {
  }
  g_i2c[4] = I2C_SR2;
  g_done = 1;
  for (;;) {
  }
}
