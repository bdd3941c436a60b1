#include "stm32f10x_rcc.h"

namespace {

// The kit takes both the crystal and the internal oscillator as 8 MHz.
constexpr uint32_t kHsiHz = 8'000'000;
constexpr uint32_t kHseHz = 8'000'000;

constexpr uint32_t kCr = offsetof(RCC_TypeDef, CR);
constexpr uint32_t kCfgr = offsetof(RCC_TypeDef, CFGR);
constexpr uint32_t kApb2enr = offsetof(RCC_TypeDef, APB2ENR);
constexpr uint32_t kApb1enr = offsetof(RCC_TypeDef, APB1ENR);

// One read-modify-write of the RCC register at `offset`: the bits of `clear` to 0, then those
// of `set` to 1. Shared, not inlined: each routine below is then a few instructions, and with
// `set` first most of them pass their own argument on where it already is.
__attribute__((noinline)) void ModifyRcc(uint32_t set, uint32_t clear, uint32_t offset) {
  volatile uint32_t& reg = *reinterpret_cast<volatile uint32_t*>(RCC_BASE + offset);
  reg = (reg & ~clear) | set;
}

int32_t AtLeastZero(int32_t value) {
  return value < 0 ? 0 : value;
}

// ENABLE is 1 and DISABLE 0: `bits` when enabled, else nothing.
uint32_t IfEnabled(FunctionalState state, uint32_t bits) {
  return bits & (0u - static_cast<uint32_t>(state));
}

}  // namespace

extern "C" void RCC_DeInit() {
  RCC->CR = RCC->CR | RCC_CR_HSION;
  // SW to HSI; HPRE, PPRE1, PPRE2, ADCPRE and MCO to their reset values.
  RCC->CFGR = RCC->CFGR & ~(RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 |
                            RCC_CFGR_ADCPRE | RCC_CFGR_MCO);
  // PLLON cannot be cleared while the PLL still drives SYSCLK.
  while ((RCC->CFGR & RCC_CFGR_SWS) != 0) {
  }
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  // HSEBYP is writable only once HSE is off.
  RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
  // The PLL fields are writable only once the PLL is off; the other fields are 0 already, and
  // SWS is read-only.
  RCC->CFGR = 0;
  RCC->CIR = RCC_CIR_ALL_CLEAR;
}

extern "C" void RCC_HSEConfig(uint32_t RCC_HSE) {
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_HSEBYP);
  RCC->CR = RCC->CR | RCC_HSE;
}

extern "C" ErrorStatus RCC_WaitForHSEStartUp() {
  for (uint32_t poll = 0; poll < HSE_STARTUP_TIMEOUT; ++poll) {
    if (RCC_GetFlagStatus(RCC_FLAG_HSERDY) != RESET) return SUCCESS;
  }
  return ERROR;
}

extern "C" void RCC_HCLKConfig(uint32_t RCC_SYSCLK) {
  ModifyRcc(RCC_SYSCLK, RCC_CFGR_HPRE, kCfgr);
}

extern "C" void RCC_PCLK1Config(uint32_t RCC_HCLK) {
  ModifyRcc(RCC_HCLK, RCC_CFGR_PPRE1, kCfgr);
}

// The divider codes are given at the PPRE1 position; PPRE2 lies three bits higher.
extern "C" void RCC_PCLK2Config(uint32_t RCC_HCLK) {
  ModifyRcc(RCC_HCLK << 3, RCC_CFGR_PPRE2, kCfgr);
}

extern "C" void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul) {
  ModifyRcc(RCC_PLLSource | RCC_PLLMul, RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL,
            kCfgr);
}

extern "C" void RCC_PLLCmd(FunctionalState NewState) {
  ModifyRcc(IfEnabled(NewState, RCC_CR_PLLON), RCC_CR_PLLON, kCr);
}

extern "C" void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource) {
  ModifyRcc(RCC_SYSCLKSource, RCC_CFGR_SW, kCfgr);
}

extern "C" void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  const uint32_t cfgr = RCC->CFGR;
  // Every divider is a power of two, and two right shifts floor as one by their sum, so PCLK1
  // is SYSCLK >> shift. HPRE codes 1000 to 1011 divide by 2^(code - 7), /2 to /16, and 1100 to
  // 1111 by one power more, /64 to /512 (there is no /32); PPRE1 codes 100 to 111 divide by
  // 2^(code - 3), /2 to /16. Lower codes divide by 1.
  const int32_t hpre = static_cast<int32_t>((cfgr & RCC_CFGR_HPRE) >> 4);
  const int32_t ppre1 = static_cast<int32_t>((cfgr & RCC_CFGR_PPRE1) >> 8);
  uint32_t shift =
      static_cast<uint32_t>(AtLeastZero(hpre - 7) + ((hpre + 4) >> 4) + AtLeastZero(ppre1 - 3));
  static_assert(kHseHz == kHsiHz);
  uint32_t hz = kHsiHz;  // SWS 00 (HSI) and 01 (HSE) alike
  if ((cfgr & RCC_CFGR_SWS) == RCC_CFGR_SWS_PLL) {
    // PLLMUL code k multiplies by k + 2, at most 16. The input is the HSE, or else half of the
    // HSI or of the HSE: one shift more.
    const uint32_t code = (cfgr & RCC_CFGR_PLLMULL) >> 18;
    hz *= code == 15 ? 16 : code + 2;
    if ((cfgr & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE)) != RCC_CFGR_PLLSRC) ++shift;
  }
  RCC_Clocks->PCLK1_Frequency = hz >> shift;
}

extern "C" void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  ModifyRcc(IfEnabled(NewState, RCC_APB1Periph), RCC_APB1Periph, kApb1enr);
}

extern "C" void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  ModifyRcc(IfEnabled(NewState, RCC_APB2Periph), RCC_APB2Periph, kApb2enr);
}

// The firmware asks only for flags of CR (register code 1 in bits 7:5).
extern "C" FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG) {
  return static_cast<FlagStatus>((RCC->CR >> (RCC_FLAG & 0x1Fu)) & 1u);
}
