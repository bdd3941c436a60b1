// What firmware reads to know its part and to time itself: the flash size, the unique ID,
// the option bytes, DBGMCU's ID code, and DWT's cycle counter over a counted loop.
#include "tiny.h"

#define TINY_HALF(address) (*reinterpret_cast<volatile std::uint16_t*>(address))

extern "C" {
volatile std::uint32_t g_flash_kib;
volatile std::uint32_t g_uid[3];
volatile std::uint32_t g_option_bytes[4];
volatile std::uint32_t g_obr;
volatile std::uint32_t g_idcode;
volatile std::uint32_t g_cycles_off;  // CYCCNT before TRCENA: the DWT is not powered
volatile std::uint32_t g_cycles;      // over 1000 turns of the loop below
volatile std::uint32_t g_done;
}

int main() {
  g_flash_kib = TINY_HALF(0x1FFFF7E0u);  // RM0008 30.1: F_SIZE
  for (std::uint32_t i = 0; i < 3; ++i) g_uid[i] = TINY_REG(0x1FFFF7E8u + 4u * i);  // 30.2
  for (std::uint32_t i = 0; i < 4; ++i) g_option_bytes[i] = TINY_REG(0x1FFFF800u + 4u * i);
  g_obr = TINY_REG(0x4002201Cu);     // FLASH_OBR
  g_idcode = TINY_REG(0xE0042000u);  // DBGMCU_IDCODE
  g_cycles_off = TINY_REG(0xE0001004u);
  TINY_REG(0xE000EDFCu) = 1u << 24;  // DEMCR.TRCENA
  TINY_REG(0xE0001004u) = 0;         // DWT_CYCCNT
  TINY_REG(0xE0001000u) = 1u;        // DWT_CTRL.CYCCNTENA
  const std::uint32_t start = TINY_REG(0xE0001004u);
  for (std::uint32_t i = 0; i < 1000; ++i) g_done = i;
  g_cycles = TINY_REG(0xE0001004u) - start;
  g_done = 0xD0;
  for (;;) {
  }
}
