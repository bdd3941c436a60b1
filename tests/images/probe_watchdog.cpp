// The two watchdogs at the reset clock (HSI 8 MHz, PCLK1 8 MHz, LSI 40 kHz), through the resets
// they cause: the IWDG's reset values, its key protection of PR and RLR and its update flag,
// a reload keeping it off, then its reset 10 ms after the last reload; the WWDG's reset values,
// its count, its early wake-up interrupt at 0x40, a reload inside the window, its reset when
// the count passes 0x3F, when reloaded above the window and when T6 is written clear. Each
// reset's flags in RCC_CSR are kept, and SRAM with them. Stages and results live in a block of
// SRAM start-up does not touch; CYCCNT, reset only at power-up, times the resets.
#include "tiny.h"

namespace {

#define RCC_APB1ENR TINY_REG(0x4002101Cu)
#define RCC_CSR TINY_REG(0x40021024u)  // RM0008 7.3.10
#define IWDG_KR TINY_REG(0x40003000u)  // RM0008 19.4
#define IWDG_PR TINY_REG(0x40003004u)
#define IWDG_RLR TINY_REG(0x40003008u)
#define IWDG_SR TINY_REG(0x4000300Cu)
#define WWDG_CR TINY_REG(0x40002C00u)  // RM0008 20.6
#define WWDG_CFR TINY_REG(0x40002C04u)
#define WWDG_SR TINY_REG(0x40002C08u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

#define STAGE TINY_REG(0x20004000u)
#define RESULT(n) TINY_REG(0x20004004u + 4u * (n))
constexpr std::uint32_t kMarker = 0x5EED'0000;
constexpr std::uint32_t kRmvf = 1u << 24;
constexpr std::uint32_t kWwdgEn = 1u << 11;
constexpr std::uint32_t kWdga = 1u << 7;
constexpr std::uint32_t kEwi = 1u << 9;

// Results, by index.
enum : unsigned {
  kIwdgPr,  // PR, RLR, SR after reset
  kIwdgRlr,
  kIwdgSr,
  kPrLocked,       // PR after a write without the key
  kPvuAfterWrite,  // SR right after PR written with the key
  kPrAfterUpdate,  // PR once PVU has cleared
  kPrRelocked,     // PR after 0xAAAA closed the access again and a write
  kPattern,        // a word written before the first reset
  kLastReload,     // CYCCNT at the last IWDG reload
  kAfterIwdg,      // CYCCNT first thing after the IWDG's reset
  kCsrIwdg,        // CSR after the IWDG's reset
  kIwdgRlrAfter,   // RLR after that reset
  kWwdgCr,         // CR, CFR, SR with the clock on
  kWwdgCfr,
  kWwdgSr,
  kCountAfter,   // CR's count 5.5 ticks after 0xFF was written
  kEwiEntries,   // EWI handler entries
  kEwiCount,     // the count the first EWI found
  kEwiDelay,     // cycles from CR written to the first EWI's handler
  kLastEwi,      // CYCCNT in the second EWI's handler (no reload)
  kAfterExpiry,  // CYCCNT first thing after the WWDG reset
  kCsrExpiry,    // CSR after the count passed 0x3F
  kCsrWindow,    // CSR after a reload above the window
  kAfterWindow,  // written after that reload: never, the reset comes first
  kCsrT6,        // CSR after T6 written clear
  kPatternKept,  // the word from before the first reset, at the end
  kResults
};

void wait_cycles(std::uint32_t cycles) {
  const std::uint32_t start = DWT_CYCCNT;
  while (DWT_CYCCNT - start < cycles) {
  }
}

void next_stage() {
  RCC_CSR = kRmvf;
  STAGE = STAGE + 1;
}

}  // namespace

extern "C" {
volatile std::uint32_t g_ewi_start;  // CYCCNT when the WWDG was started

void IRQ0_Handler() {  // WWDG early wake-up
  const std::uint32_t now = DWT_CYCCNT;
  RESULT(kEwiEntries) = RESULT(kEwiEntries) + 1;
  if (RESULT(kEwiEntries) == 1) {
    RESULT(kEwiCount) = WWDG_CR & 0x7Fu;
    RESULT(kEwiDelay) = now - g_ewi_start;
    WWDG_CR = kWdga | 0x7Fu;  // 0x40 is below the window 0x50: a reload is allowed
  } else {
    RESULT(kLastEwi) = now;  // no reload: the count goes on to 0x3F
  }
  WWDG_SR = 0;  // EWIF is rc_w0
}
}

int main() {
  const std::uint32_t entered = DWT_CYCCNT;
  if ((STAGE & 0xFFFF'0000u) != kMarker) {
    DEMCR = 1u << 24;
    DWT_CTRL = 1u;
    for (unsigned i = 0; i < kResults; ++i) RESULT(i) = 0;
    RESULT(kPattern) = 0xC0FF'EE00u;
    STAGE = kMarker;
    RCC_CSR = kRmvf;
    RESULT(kIwdgPr) = IWDG_PR;
    RESULT(kIwdgRlr) = IWDG_RLR;
    RESULT(kIwdgSr) = IWDG_SR;
    IWDG_PR = 3;  // no key: lost
    RESULT(kPrLocked) = IWDG_PR;
    IWDG_KR = 0x5555;
    IWDG_PR = 2;
    RESULT(kPvuAfterWrite) = IWDG_SR;
    while (IWDG_SR & 1u) {
    }
    RESULT(kPrAfterUpdate) = IWDG_PR;
    IWDG_KR = 0xAAAA;
    IWDG_PR = 5;  // the reload key closed the access: lost
    wait_cycles(2000);
    RESULT(kPrRelocked) = IWDG_PR;
    // PR 0 (/4) and RLR 99: (99 + 1) x 4 / 40 kHz = 10 ms.
    IWDG_KR = 0x5555;
    IWDG_PR = 0;
    IWDG_RLR = 99;
    while (IWDG_SR & 3u) {
    }
    IWDG_KR = 0xCCCC;
    for (unsigned i = 0; i < 4; ++i) {  // 4 reloads 8 ms apart keep it off for 32 ms
      wait_cycles(64'000);
      RESULT(kLastReload) = DWT_CYCCNT;
      IWDG_KR = 0xAAAA;
    }
    for (;;) {
    }
  }
  switch (STAGE - kMarker) {
    case 0: {  // after the IWDG's reset
      RESULT(kAfterIwdg) = entered;
      RESULT(kCsrIwdg) = RCC_CSR;
      RESULT(kIwdgRlrAfter) = IWDG_RLR;
      next_stage();
      RCC_APB1ENR = kWwdgEn;
      RESULT(kWwdgCr) = WWDG_CR;
      RESULT(kWwdgCfr) = WWDG_CFR;
      RESULT(kWwdgSr) = WWDG_SR;
      // W 0x50, WDGTB 0: a tick every 4096 PCLK1 cycles, 512 us.
      WWDG_CFR = kEwi | 0x50u;
      NVIC_ISER(0) = 1u << 0;
      g_ewi_start = DWT_CYCCNT;
      WWDG_CR = kWdga | 0x7Fu;
      wait_cycles(4096 * 5 + 2048);
      RESULT(kCountAfter) = WWDG_CR & 0x7Fu;
      for (;;) {
      }
    }
    case 1: {  // after the count passed 0x3F
      RESULT(kAfterExpiry) = entered;
      RESULT(kCsrExpiry) = RCC_CSR;
      next_stage();
      RCC_APB1ENR = kWwdgEn;
      WWDG_CFR = 0x50u;
      WWDG_CR = kWdga | 0x7Fu;
      WWDG_CR = kWdga | 0x7Fu;  // 0x7F is above the window
      RESULT(kAfterWindow) = 1;
      for (;;) {
      }
    }
    case 2: {  // after the reload above the window
      RESULT(kCsrWindow) = RCC_CSR;
      next_stage();
      RCC_APB1ENR = kWwdgEn;
      WWDG_CR = kWdga | 0x3Fu;  // T6 clear
      for (;;) {
      }
    }
    default:  // after T6 written clear
      RESULT(kCsrT6) = RCC_CSR;
      RESULT(kPatternKept) = RESULT(kPattern);
      STAGE = kMarker | 0xD0E;
      for (;;) {
      }
  }
}
