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

// The five routines that change a CFGR field branch here.
__attribute__((noinline)) void ModifyCfgr(uint32_t set, uint32_t clear) {
  ModifyRcc(set, clear, kCfgr);
}

// Enable bits set for ENABLE (1) and cleared for DISABLE (0).
__attribute__((noinline)) void SwitchRcc(uint32_t bits, FunctionalState state, uint32_t offset) {
  ModifyRcc(bits & (0u - static_cast<uint32_t>(state)), bits, offset);
}

int32_t AtLeastZero(int32_t value) {
  return value < 0 ? 0 : value;
}

}  // namespace

extern "C" void RCC_DeInit() {
  RCC->CR = RCC->CR | RCC_CR_HSION;
  // SW to HSI, the prescalers, ADCPRE, USBPRE and MCO to their reset values. The PLL fields
  // keep theirs: they are writable only once the PLL is off. SWS is read-only.
  RCC->CFGR = RCC->CFGR & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL);
  // PLLON cannot be cleared while the PLL still drives SYSCLK. SW reads back the 0 just
  // written, so bits 3:0 are all 0 once SWS shows HSI.
  while ((RCC->CFGR << 28) != 0) {
  }
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  // HSEBYP is writable only once HSE is off; of CR's upper half it alone can still be set.
  RCC->CR = RCC->CR & 0xFFFFu;
  // Now the PLL fields too; the others are 0 already.
  RCC->CFGR = 0;
  RCC->CIR = RCC_CIR_ALL_CLEAR;
}

// HSEON and HSEBYP cleared and the requested one set in one write; HSEBYP takes it only while
// HSE is off, as after RCC_DeInit.
extern "C" void RCC_HSEConfig(uint32_t RCC_HSE) {
  ModifyRcc(RCC_HSE, RCC_CR_HSEON | RCC_CR_HSEBYP, kCr);
}

extern "C" ErrorStatus RCC_WaitForHSEStartUp() {
  static_assert(static_cast<int>(SET) == static_cast<int>(SUCCESS));
  FlagStatus ready;
  uint32_t polls = HSE_STARTUP_TIMEOUT;
  do {
    ready = RCC_GetFlagStatus(RCC_FLAG_HSERDY);
  } while (ready == RESET && --polls != 0);
  return static_cast<ErrorStatus>(ready);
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
  ModifyCfgr(RCC_PLLMul | RCC_PLLSource, RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL);
}

extern "C" void RCC_PLLCmd(FunctionalState NewState) {
  SwitchRcc(RCC_CR_PLLON, NewState, kCr);
}

extern "C" void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource) {
  ModifyCfgr(RCC_SYSCLKSource, RCC_CFGR_SW);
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
    // PLLMUL code k multiplies by k + 2, at most 16. The input is the HSE (PLLXTPRE and PLLSRC
    // 01), or else half of the HSI or of the HSE: one shift more.
    const uint32_t code = (cfgr & RCC_CFGR_PLLMULL) >> 18;
    hz *= code == 15 ? 16 : code + 2;
    if ((cfgr & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE)) >> 16 != 1) ++shift;
  }
  RCC_Clocks->PCLK1_Frequency = hz >> shift;
}

extern "C" void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  SwitchRcc(RCC_APB1Periph, NewState, kApb1enr);
}

extern "C" void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  SwitchRcc(RCC_APB2Periph, NewState, kApb2enr);
}

// The firmware asks only for flags of CR, register code 1 in bits 7:5: the code less 0x20 is the
// bit. A routine of its own, as the kit's: RCC_WaitForHSEStartUp polls through it.
extern "C" __attribute__((noinline)) FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG) {
  return static_cast<FlagStatus>((RCC->CR >> (RCC_FLAG - 0x20u)) & 1u);
}
