#include "stm32f10x_rcc.h"

namespace {

// The kit takes both the crystal and the internal oscillator as 8 MHz.
constexpr uint32_t kHsiHz = 8'000'000;
constexpr uint32_t kHseHz = 8'000'000;

// Right shifts of the AHB prescaler codes 0-15 (HPRE: 0xxx /1, 1000 /2 ... 1111 /512); the APB
// prescaler codes 0-7 (0xx /1, 100 /2 ... 111 /16) use the first half.
constexpr uint8_t kPrescalerShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t kApbPrescalerShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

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
  // The PLL fields are writable only once the PLL is off.
  RCC->CFGR =
      RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_USBPRE);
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
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | RCC_SYSCLK;
}

extern "C" void RCC_PCLK1Config(uint32_t RCC_HCLK) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | RCC_HCLK;
}

// The divider codes are given at the PPRE1 position; PPRE2 lies three bits higher.
extern "C" void RCC_PCLK2Config(uint32_t RCC_HCLK) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | (RCC_HCLK << 3);
}

extern "C" void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul) {
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL)) |
              RCC_PLLSource | RCC_PLLMul;
}

extern "C" void RCC_PLLCmd(FunctionalState NewState) {
  const uint32_t cr = RCC->CR & ~RCC_CR_PLLON;
  RCC->CR = NewState != DISABLE ? cr | RCC_CR_PLLON : cr;
}

extern "C" void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource) {
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_SYSCLKSource;
}

extern "C" void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  const uint32_t cfgr = RCC->CFGR;
  uint32_t sysclk = kHsiHz;
  switch ((cfgr & RCC_CFGR_SWS) >> 2) {
    case 1:
      sysclk = kHseHz;
      break;
    case 2: {
      // PLLMUL code k multiplies by k + 2, at most 16.
      uint32_t multiplier = ((cfgr & RCC_CFGR_PLLMULL) >> 18) + 2;
      if (multiplier > 16) multiplier = 16;
      uint32_t input = kHsiHz / 2;
      if ((cfgr & RCC_CFGR_PLLSRC) != 0)
        input = (cfgr & RCC_CFGR_PLLXTPRE) != 0 ? kHseHz / 2 : kHseHz;
      sysclk = input * multiplier;
      break;
    }
    default:
      break;
  }
  const uint32_t hclk = sysclk >> kPrescalerShift[(cfgr & RCC_CFGR_HPRE) >> 4];
  RCC_Clocks->SYSCLK_Frequency = sysclk;
  RCC_Clocks->HCLK_Frequency = hclk;
  RCC_Clocks->PCLK1_Frequency = hclk >> kApbPrescalerShift[(cfgr & RCC_CFGR_PPRE1) >> 8];
  RCC_Clocks->PCLK2_Frequency = hclk >> kApbPrescalerShift[(cfgr & RCC_CFGR_PPRE2) >> 11];
}

extern "C" void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  const uint32_t enr = RCC->APB1ENR & ~RCC_APB1Periph;
  RCC->APB1ENR = NewState != DISABLE ? enr | RCC_APB1Periph : enr;
}

extern "C" void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  const uint32_t enr = RCC->APB2ENR & ~RCC_APB2Periph;
  RCC->APB2ENR = NewState != DISABLE ? enr | RCC_APB2Periph : enr;
}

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
  return (reg & (1u << (RCC_FLAG & 0x1Fu))) != 0 ? SET : RESET;
}
