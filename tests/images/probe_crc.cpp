// The CRC unit as firmware uses it to sign a block of words: a DR write while its AHB clock is
// off, the reset values once CRCEN is set, one word, the reset bit, the 8-bit IDR, and the
// signature of a small table of words.
#include "tiny.h"

namespace {

#define RCC_AHBENR TINY_REG(0x40021014u)
// RM0008 4.4.4 register map: DR at 0x00, IDR at 0x04, CR at 0x08.
#define CRC_DR TINY_REG(0x40023000u)
#define CRC_IDR TINY_REG(0x40023004u)
#define CRC_CR TINY_REG(0x40023008u)

constexpr std::uint32_t kCrcEn = 1u << 6;  // RM0008 7.3.6 AHBENR
constexpr std::uint32_t kReset = 1u << 0;  // RM0008 4.4.3 CR

const std::uint32_t kTable[4] = {0x0000'0000u, 0xFFFF'FFFFu, 0x1234'5678u, 0xA5A5'5A5Au};

}  // namespace

extern "C" {
volatile std::uint32_t g_gated[2];        // DR read with the clock off, AHBENR's reset value
volatile std::uint32_t g_reset[3];        // DR, IDR, CR after CRCEN
volatile std::uint32_t g_one_word;        // DR after 0x12345678
volatile std::uint32_t g_after_reset[3];  // DR, IDR, CR after CR.RESET
volatile std::uint32_t g_signature;       // DR after kTable, from a reset
volatile std::uint32_t g_done;
}

int main() {
  g_gated[1] = RCC_AHBENR;
  CRC_DR = 0x1234'5678u;  // lost: the unit has no clock
  g_gated[0] = CRC_DR;

  RCC_AHBENR = RCC_AHBENR | kCrcEn;
  g_reset[0] = CRC_DR;
  g_reset[1] = CRC_IDR;
  g_reset[2] = CRC_CR;

  CRC_DR = 0x1234'5678u;
  g_one_word = CRC_DR;

  CRC_IDR = 0x1234'56C3u;  // only the low 8 bits are kept
  CRC_CR = kReset;
  g_after_reset[0] = CRC_DR;
  g_after_reset[1] = CRC_IDR;
  g_after_reset[2] = CRC_CR;

  for (std::uint32_t word : kTable) CRC_DR = word;
  g_signature = CRC_DR;
  g_done = 1;
  for (;;) {
  }
}
