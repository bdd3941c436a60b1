#include "system_stm32f10x.h"

#include "stm32f10x_flash.h"
#include "stm32f10x_rcc.h"

extern "C" void SetSystemClock() {
  RCC_DeInit();
  RCC_HSEConfig(RCC_HSE_ON);
  const ErrorStatus HSEStartUpStatus = RCC_WaitForHSEStartUp();
  if (HSEStartUpStatus == ERROR) return;  // on HSI, 8 MHz
  // Wait states first: the core misreads flash at 72 MHz with fewer than two.
  FLASH_SetLatency(FLASH_Latency_2);
  FLASH_PrefetchBufferCmd(FLASH_PrefetchBuffer_Enable);
  RCC_HCLKConfig(RCC_SYSCLK_Div1);
  RCC_PCLK2Config(RCC_HCLK_Div1);
  RCC_PCLK1Config(RCC_HCLK_Div2);  // APB1 runs at 36 MHz at most
  RCC_PLLConfig(RCC_PLLSource_HSE_Div1, RCC_PLLMul_9);
  RCC_PLLCmd(ENABLE);
  while (RCC_GetFlagStatus(RCC_FLAG_PLLRDY) == RESET) {
  }
  RCC_SYSCLKConfig(RCC_SYSCLKSource_PLLCLK);
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }
}

// The platform's start-up runs this before main, so that even code before main runs at full
// speed; Configuration_RCC builds the same clock tree again from its reset state, so that the
// firmware relies on nothing the start-up left.
extern "C" void SystemInit() {
  SCB->VTOR = FLASH_BASE;  // the vector table at the start of flash
  SetSystemClock();
}
