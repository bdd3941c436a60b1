// DMA1 as firmware uses it, at the reset clock (8 MHz HSI): the registers before and after
// DMA1EN; memory-to-memory copies from flash for each pair of PSIZE/MSIZE; the arbiter's order
// between two copies; a bus error; USART2 TX fed by a channel, once and then in circular mode
// with the half-transfer interrupt; and the core's loss of bus cycles to a copy.
#include "tiny.h"

namespace {

#define RCC_AHBENR TINY_REG(0x40021014u)
#define RCC_APB2ENR TINY_REG(0x40021018u)
#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define GPIOA_CRL TINY_REG(0x40010800u)
#define USART2_SR TINY_REG(0x40004400u)
#define USART2_DR_ADDRESS 0x40004404u
#define USART2_BRR TINY_REG(0x40004408u)
#define USART2_CR1 TINY_REG(0x4000440Cu)
#define USART2_CR3 TINY_REG(0x40004414u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

// RM0008 13.4.7 register map: ISR, IFCR, then CCRx, CNDTRx, CPARx, CMARx every 20 bytes.
#define DMA_ISR TINY_REG(0x40020000u)
#define DMA_IFCR TINY_REG(0x40020004u)
#define DMA_CCR(x) TINY_REG(0x40020008u + 20u * ((x)-1u))
#define DMA_CNDTR(x) TINY_REG(0x4002000Cu + 20u * ((x)-1u))
#define DMA_CPAR(x) TINY_REG(0x40020010u + 20u * ((x)-1u))
#define DMA_CMAR(x) TINY_REG(0x40020014u + 20u * ((x)-1u))

constexpr std::uint32_t kDma1En = 1u << 0;  // RM0008 7.3.6 AHBENR
// RM0008 13.4.3 CCR.
constexpr std::uint32_t kEn = 1u << 0;
constexpr std::uint32_t kTcie = 1u << 1;
constexpr std::uint32_t kHtie = 1u << 2;
constexpr std::uint32_t kTeie = 1u << 3;
constexpr std::uint32_t kDir = 1u << 4;
constexpr std::uint32_t kCirc = 1u << 5;
constexpr std::uint32_t kPinc = 1u << 6;
constexpr std::uint32_t kMinc = 1u << 7;
constexpr std::uint32_t kMem2mem = 1u << 14;
constexpr std::uint32_t psize(std::uint32_t code) {
  return code << 8;
}
constexpr std::uint32_t msize(std::uint32_t code) {
  return code << 10;
}
constexpr std::uint32_t priority(std::uint32_t level) {
  return level << 12;
}
// RM0008 13.4.1 ISR: bits 4(x-1) + 0..3 are GIF, TCIF, HTIF, TEIF of channel x.
constexpr std::uint32_t tcif(std::uint32_t x) {
  return 2u << (4u * (x - 1u));
}
constexpr std::uint32_t gif(std::uint32_t x) {
  return 1u << (4u * (x - 1u));
}

// Bytes 0x10, 0x11, ... 0x1F: the copies' source, in flash.
const std::uint8_t kSource[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                  0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const char kMessage[] = "DMA\r\n";
const char kRing[] = "abcd";

std::uint32_t address_of(const volatile void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

extern "C" {
volatile std::uint32_t g_gated[2];        // ISR with DMA1EN off; CCR1 after a write then
volatile std::uint32_t g_reset[4];        // CCR1, CNDTR1, CPAR1, CMAR1 once clocked
volatile std::uint32_t g_copies[9][4];    // the destination of each size pair's copy
volatile std::uint32_t g_copy_isr[9];     // ISR after each copy
volatile std::uint32_t g_arbiter[3];      // A's CNDTR when B's copy was seen complete
volatile std::uint32_t g_error[4];        // ISR, CCR4, CNDTR4 seen by the handler; entries
volatile std::uint32_t g_write_error[3];  // ISR, CCR5, CNDTR5 after a write to nowhere
volatile std::uint32_t g_tx_isr;          // ISR once channel 7 has sent the message
volatile std::uint32_t g_ring[8];         // the ISR flags of channel 7 at each interrupt
volatile std::uint32_t g_ring_count;
volatile std::uint32_t g_cycles[2];  // CYCCNT of an SRAM loop alone, and beside a copy
volatile std::uint32_t g_scratch[64];
volatile std::uint32_t g_big[256];
volatile std::uint32_t g_done;

// Channel 4's transfer error (IRQ 14).
void IRQ14_Handler() {
  g_error[0] = DMA_ISR;
  g_error[1] = DMA_CCR(4);
  g_error[2] = DMA_CNDTR(4);
  g_error[3] = g_error[3] + 1;
  DMA_IFCR = gif(4);
}

// Channel 7 (IRQ 17): half and complete transfers of the ring; it stops after two rounds.
void IRQ17_Handler() {
  const std::uint32_t flags = (DMA_ISR >> 24) & 0xFu;
  if (g_ring_count < 8) g_ring[g_ring_count] = flags;
  g_ring_count = g_ring_count + 1;
  DMA_IFCR = gif(7);
  if (g_ring_count == 4) DMA_CCR(7) = 0;
}
}

namespace {

void copy(std::uint32_t channel, const volatile void* from, volatile void* to, std::uint32_t count,
          std::uint32_t ccr) {
  DMA_CCR(channel) = 0;
  DMA_CNDTR(channel) = count;
  DMA_CPAR(channel) = address_of(from);
  DMA_CMAR(channel) = address_of(to);
  DMA_CCR(channel) = ccr | kEn;
}

void wait_for(std::uint32_t flag) {
  while ((DMA_ISR & flag) == 0) {
  }
}

void size_pairs() {
  for (std::uint32_t p = 0; p < 3; ++p) {
    for (std::uint32_t m = 0; m < 3; ++m) {
      const std::uint32_t n = 3 * p + m;
      for (std::uint32_t i = 0; i < 4; ++i) g_copies[n][i] = 0xEEEE'EEEEu;
      // Peripheral side (DIR = 0, the source) the table in flash, memory side the result.
      copy(1, kSource, g_copies[n], 4, kMem2mem | kPinc | kMinc | psize(p) | msize(m));
      wait_for(tcif(1));
      g_copy_isr[n] = DMA_ISR & 0xFu;
      DMA_IFCR = gif(1);
    }
  }
}

// Copy A (64 words) runs when copy B (4 words) is enabled; B's completion shows who won.
void arbiter_case(std::uint32_t n, std::uint32_t a, std::uint32_t a_level, std::uint32_t b,
                  std::uint32_t b_level) {
  const std::uint32_t words = kMem2mem | kPinc | kMinc | psize(2) | msize(2);
  copy(a, g_big, g_big + 64, 64, words | priority(a_level));
  copy(b, g_big + 128, g_scratch, 4, words | priority(b_level));
  wait_for(tcif(b));
  g_arbiter[n] = DMA_CNDTR(a);
  wait_for(tcif(a));
  DMA_IFCR = gif(a) | gif(b);
  DMA_CCR(a) = 0;
  DMA_CCR(b) = 0;
}

void bus_errors() {
  NVIC_ISER(0) = 1u << 14;
  // The part has nothing at 0x6000_0000 (datasheet memory map: reserved).
  copy(4, reinterpret_cast<const volatile void*>(0x6000'0000u), g_scratch, 3,
       kMem2mem | kPinc | kMinc | kTeie | psize(2) | msize(2));
  while (g_error[3] == 0) {
  }
  copy(5, g_big, reinterpret_cast<volatile void*>(0xA000'0000u), 3,
       kMem2mem | kPinc | kMinc | psize(2) | msize(2));
  wait_for(1u << 19);  // TEIF5
  g_write_error[0] = (DMA_ISR >> 16) & 0xFu;
  g_write_error[1] = DMA_CCR(5);
  g_write_error[2] = DMA_CNDTR(5);
  DMA_IFCR = gif(5);
}

void usart2_tx() {
  RCC_APB2ENR = RCC_APB2ENR | (1u << 2);       // IOPAEN
  RCC_APB1ENR = RCC_APB1ENR | (1u << 17);      // USART2EN
  GPIOA_CRL = (GPIOA_CRL & ~0xF00u) | 0xB00u;  // PA2 alternate push-pull, 50 MHz
  USART2_BRR = 0x1A1u;                         // 19200 baud from 8 MHz
  USART2_CR1 = (1u << 13) | (1u << 3);         // UE, TE
  USART2_CR3 = 1u << 7;                        // DMAT

  // RM0008 13.3.7: USART2_TX is channel 7's request. Memory to peripheral, bytes.
  DMA_CCR(7) = 0;
  DMA_CNDTR(7) = sizeof kMessage - 1;
  DMA_CPAR(7) = USART2_DR_ADDRESS;
  DMA_CMAR(7) = address_of(kMessage);
  DMA_CCR(7) = kDir | kMinc | kEn;
  wait_for(tcif(7));
  g_tx_isr = (DMA_ISR >> 24) & 0xFu;
  DMA_IFCR = gif(7);
  while ((USART2_SR & (1u << 6)) == 0) {  // TC: the last frame is out
  }

  NVIC_ISER(0) = 1u << 17;
  DMA_CCR(7) = 0;
  DMA_CNDTR(7) = sizeof kRing - 1;
  DMA_CMAR(7) = address_of(kRing);
  DMA_CCR(7) = kDir | kMinc | kCirc | kHtie | kTcie | kEn;
  while (g_ring_count < 4) {
  }
  while ((USART2_SR & (1u << 6)) == 0) {
  }
}

// 32 loads from SRAM, timed by CYCCNT.
std::uint32_t timed_loads() {
  const std::uint32_t start = DWT_CYCCNT;
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 32; ++i) sum += g_scratch[i];
  g_scratch[63] = sum;
  return DWT_CYCCNT - start;
}

void bus_cost() {
  DEMCR = DEMCR | (1u << 24);  // TRCENA
  DWT_CTRL = DWT_CTRL | 1u;    // CYCCNTENA
  g_cycles[0] = timed_loads();
  copy(2, g_big, g_big + 128, 128, kMem2mem | kPinc | kMinc | psize(2) | msize(2));
  g_cycles[1] = timed_loads();
  wait_for(tcif(2));
  DMA_IFCR = gif(2);
}

}  // namespace

int main() {
  g_gated[0] = DMA_ISR;
  DMA_CCR(1) = kMinc;  // lost: no clock
  RCC_AHBENR = RCC_AHBENR | kDma1En;
  g_gated[1] = DMA_CCR(1);
  g_reset[0] = DMA_CCR(1);
  g_reset[1] = DMA_CNDTR(1);
  g_reset[2] = DMA_CPAR(1);
  g_reset[3] = DMA_CMAR(1);

  size_pairs();
  for (std::uint32_t i = 0; i < 256; ++i) g_big[i] = i;
  // RM0008 13.3.2: the priority level first, then the lower channel number.
  arbiter_case(0, 2, 0, 4, 3);  // B very high beats A low
  arbiter_case(1, 4, 1, 2, 1);  // equal: B on channel 2 beats A on channel 4
  arbiter_case(2, 2, 1, 4, 1);  // equal: A on channel 2 keeps the bus
  bus_errors();
  usart2_tx();
  bus_cost();
  g_done = 1;
  for (;;) {
  }
}
