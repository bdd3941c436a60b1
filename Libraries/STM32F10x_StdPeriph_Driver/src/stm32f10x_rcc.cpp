#include "stm32f10x_rcc.h"

namespace {

// The kit takes both the crystal and the internal oscillator as 8 MHz.
constexpr uint32_t kHsiHz = 8'000'000;
constexpr uint32_t kHseHz = 8'000'000;

constexpr uint32_t kCr = offsetof(RCC_TypeDef, CR);
constexpr uint32_t kCfgr = offsetof(RCC_TypeDef, CFGR);
constexpr uint32_t kApb2enr = offsetof(RCC_TypeDef, APB2ENR);
constexpr uint32_t kApb1enr = offsetof(RCC_TypeDef, APB1ENR);

// Passes of the busy pause after each poll of the crystal's ready flag. A crystal typically
// starts 2 ms after HSEON; the polls run on HSI at 8 MHz, and the pause spreads the
// HSE_STARTUP_TIMEOUT polls over more than twice that, so a slow but sound crystal still counts.
constexpr uint32_t kHsePollPausePasses = 2;

// The bits of `clear` to 0, then those of `set` to 1, in one read-modify-write of the RCC
// register at `offset`. The routines below share these tails, each of them one call.
[[gnu::noinline]] void Modify(uint32_t set, uint32_t clear, uint32_t offset) {
  volatile uint32_t& reg = *reinterpret_cast<volatile uint32_t*>(RCC_BASE + offset);
  reg = (reg & ~clear) | set;
}

[[gnu::noinline]] void ModifyCfgr(uint32_t set, uint32_t clear) {
  Modify(set, clear, kCfgr);
}

// Enable bits set for ENABLE and cleared for DISABLE.
[[gnu::noinline]] void Switch(uint32_t bits, FunctionalState state, uint32_t offset) {
  Modify(state != DISABLE ? bits : 0, bits, offset);
}

// HPRE codes 1000 to 1011 divide by 2 to 16 and 1100 to 1111 by 64 to 512 (there is no /32);
// lower codes divide by 1.
uint32_t AhbShift(uint32_t code) {
  if (code < 8) return 0;
  return code < 12 ? code - 7 : code - 6;
}

// PPRE codes 100 to 111 divide by 2 to 16; lower codes divide by 1.
uint32_t ApbShift(uint32_t code) {
  return code < 4 ? 0 : code - 3;
}

}  // namespace

extern "C" void RCC_DeInit() {
  RCC->CR = RCC->CR | RCC_CR_HSION;
  // SW to HSI, the prescalers, ADCPRE, USBPRE and MCO to their reset values. The PLL fields
  // keep theirs: they are writable only once the PLL is off. SWS is read-only.
  RCC->CFGR = RCC->CFGR & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL);
  // PLLON cannot be cleared while the PLL still drives SYSCLK: wait until SWS shows HSI.
  while ((RCC->CFGR & RCC_CFGR_SWS) != 0) {
  }
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  // HSEBYP is writable only once HSE is off.
  RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
  // Now the PLL fields too; the others are 0 already.
  RCC->CFGR = 0;
  RCC->CIR = RCC_CIR_ALL_CLEAR;
}

// HSEON and HSEBYP cleared and the requested one set in one write; HSEBYP takes it only while
// HSE is off, as after RCC_DeInit.
extern "C" void RCC_HSEConfig(uint32_t RCC_HSE) {
  Modify(RCC_HSE, RCC_CR_HSEON | RCC_CR_HSEBYP, kCr);
}

extern "C" ErrorStatus RCC_WaitForHSEStartUp() {
  for (uint32_t poll = 0; poll < HSE_STARTUP_TIMEOUT; ++poll) {
    if (RCC_GetFlagStatus(RCC_FLAG_HSERDY) != RESET) return SUCCESS;
    // A counter in memory: every pass loads and stores it, so the pause stays in the image.
    volatile uint32_t pass = 0;
    while (pass < kHsePollPausePasses) {
      pass = pass + 1;
    }
  }
  return ERROR;
}

extern "C" void RCC_HCLKConfig(uint32_t RCC_SYSCLK) {
  ModifyCfgr(RCC_SYSCLK, RCC_CFGR_HPRE);
}

extern "C" void RCC_PCLK1Config(uint32_t RCC_HCLK) {
  ModifyCfgr(RCC_HCLK, RCC_CFGR_PPRE1);
}

// The divider codes are given at the PPRE1 position; PPRE2 lies three bits higher.
extern "C" void RCC_PCLK2Config(uint32_t RCC_HCLK) {
  ModifyCfgr(RCC_HCLK << 3, RCC_CFGR_PPRE2);
}

extern "C" void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul) {
  ModifyCfgr(RCC_PLLSource | RCC_PLLMul, RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL);
}

extern "C" void RCC_PLLCmd(FunctionalState NewState) {
  Switch(RCC_CR_PLLON, NewState, kCr);
}

extern "C" void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource) {
  ModifyCfgr(RCC_SYSCLKSource, RCC_CFGR_SW);
}

extern "C" void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  const uint32_t cfgr = RCC->CFGR;
  // Every divider is a power of two, so PCLK1 is SYSCLK shifted right by both prescalers.
  uint32_t shift = AhbShift((cfgr & RCC_CFGR_HPRE) >> 4) + ApbShift((cfgr & RCC_CFGR_PPRE1) >> 8);
  static_assert(kHseHz == kHsiHz);
  uint32_t hz = kHsiHz;  // SWS 00 (HSI) and 01 (HSE) alike
  if ((cfgr & RCC_CFGR_SWS) == RCC_CFGR_SWS_PLL) {
    // PLLMUL code k multiplies by k + 2, at most 16. The PLL's input is the HSE when PLLSRC is
    // set and PLLXTPRE is not; otherwise it is half the HSE or half the HSI: one shift more.
    const uint32_t code = (cfgr & RCC_CFGR_PLLMULL) >> 18;
    hz *= code + 2 < 16 ? code + 2 : 16;
    if ((cfgr & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE)) != RCC_CFGR_PLLSRC) ++shift;
  }
  RCC_Clocks->PCLK1_Frequency = hz >> shift;
}

extern "C" void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  Switch(RCC_APB1Periph, NewState, kApb1enr);
}

extern "C" void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  Switch(RCC_APB2Periph, NewState, kApb2enr);
}

// The firmware asks only for flags of CR, register code 1 in bits 7:5; bits 4:0 are the bit.
extern "C" FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG) {
  return static_cast<FlagStatus>((RCC->CR >> (RCC_FLAG & 0x1Fu)) & 1u);
}
