#include "stm32f10x_rcc.h"

namespace {

// The kit takes both the crystal and the internal oscillator as 8 MHz.
constexpr uint32_t kHsiHz = 8'000'000;
constexpr uint32_t kHseHz = 8'000'000;

// Passes of the busy pause after each poll of the crystal's ready flag. A crystal typically
// starts 2 ms after HSEON; the polls run on HSI at 8 MHz, and the pause spreads the
// HSE_STARTUP_TIMEOUT polls over more than twice that, so a slow but sound crystal still counts.
constexpr uint32_t kHsePollPausePasses = 2;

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

// HSE off first, because HSEBYP is writable only while it is; then on, with a crystal or with
// an external clock (bypass), or left off.
extern "C" void RCC_HSEConfig(uint32_t RCC_HSE) {
  RCC->CR = RCC->CR & ~RCC_CR_HSEON;
  RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
  if (RCC_HSE == RCC_HSE_ON) {
    RCC->CR = RCC->CR | RCC_CR_HSEON;
  } else if (RCC_HSE == RCC_HSE_Bypass) {
    RCC->CR = RCC->CR | RCC_CR_HSEBYP | RCC_CR_HSEON;
  }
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
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | RCC_SYSCLK;
}

extern "C" void RCC_PCLK1Config(uint32_t RCC_HCLK) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | RCC_HCLK;
}

// The divider codes are given at the PPRE1 position; PPRE2 lies three bits higher.
extern "C" void RCC_PCLK2Config(uint32_t RCC_HCLK) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | (RCC_HCLK << 3);
}

// Writable only while the PLL is off.
extern "C" void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul) {
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) |
              RCC_PLLSource | RCC_PLLMul;
}

extern "C" void RCC_PLLCmd(FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->CR = RCC->CR | RCC_CR_PLLON;
  } else {
    RCC->CR = RCC->CR & ~RCC_CR_PLLON;
  }
}

extern "C" void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_SYSCLKSource;
}

extern "C" void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  const uint32_t cfgr = RCC->CFGR;
  static_assert(kHseHz == kHsiHz);
  uint32_t sysclk = kHsiHz;  // SWS 00 (HSI) and 01 (HSE) alike
  if ((cfgr & RCC_CFGR_SWS) == RCC_CFGR_SWS_PLL) {
    // PLLMUL code k multiplies by k + 2, at most 16. The PLL's input is the HSE when PLLSRC is
    // set and PLLXTPRE is not; otherwise it is half the HSE or half the HSI.
    const uint32_t code = (cfgr & RCC_CFGR_PLLMULL) >> 18;
    sysclk *= code + 2 < 16 ? code + 2 : 16;
    if ((cfgr & (RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE)) != RCC_CFGR_PLLSRC) sysclk /= 2;
  }
  // Every bus divider is a power of two.
  const uint32_t hclk = sysclk >> AhbShift((cfgr & RCC_CFGR_HPRE) >> 4);
  const uint32_t pclk2 = hclk >> ApbShift((cfgr & RCC_CFGR_PPRE2) >> 11);
  RCC_Clocks->SYSCLK_Frequency = sysclk;
  RCC_Clocks->HCLK_Frequency = hclk;
  RCC_Clocks->PCLK1_Frequency = hclk >> ApbShift((cfgr & RCC_CFGR_PPRE1) >> 8);
  RCC_Clocks->PCLK2_Frequency = pclk2;
  // ADCPRE codes 0 to 3 divide PCLK2 by 2, 4, 6 and 8.
  RCC_Clocks->ADCCLK_Frequency = pclk2 / (2 * (((cfgr & RCC_CFGR_ADCPRE) >> 14) + 1));
}

extern "C" void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->APB1ENR = RCC->APB1ENR | RCC_APB1Periph;
  } else {
    RCC->APB1ENR = RCC->APB1ENR & ~RCC_APB1Periph;
  }
}

extern "C" void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2Periph;
  } else {
    RCC->APB2ENR = RCC->APB2ENR & ~RCC_APB2Periph;
  }
}

// The flag code's bits 7:5 name the register (1 CR, 2 BDCR, 3 CSR), bits 4:0 the bit.
extern "C" FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG) {
  uint32_t reg;
  switch (RCC_FLAG >> 5) {
    case 1:
      reg = RCC->CR;
      break;
    case 2:
      reg = RCC->BDCR;
      break;
    default:
      reg = RCC->CSR;
      break;
  }
  return (reg >> (RCC_FLAG & 0x1Fu)) & 1u ? SET : RESET;
}
