// Device start-up clock set-up, run by Reset_Handler before main: 72 MHz from the 8 MHz crystal
// through the PLL, or the 8 MHz internal oscillator when the crystal does not start.
#include "system_stm32f10x.h"

#include "stm32f10x_flash.h"
#include "stm32f10x_rcc.h"

extern "C" void SystemInit() {
  RCC_DeInit();
  RCC_HSEConfig(RCC_HSE_ON);
  if (RCC_WaitForHSEStartUp() == SUCCESS) {
    FLASH_SetLatency(FLASH_Latency_2);
    FLASH_PrefetchBufferCmd(FLASH_PrefetchBuffer_Enable);
    RCC_HCLKConfig(RCC_SYSCLK_Div1);
    RCC_PCLK2Config(RCC_HCLK_Div1);
    RCC_PCLK1Config(RCC_HCLK_Div2);
    RCC_PLLConfig(RCC_PLLSource_HSE_Div1, RCC_PLLMul_9);
    RCC_PLLCmd(ENABLE);
    while (RCC_GetFlagStatus(RCC_FLAG_PLLRDY) == RESET) {
    }
    RCC_SYSCLKConfig(RCC_SYSCLKSource_PLLCLK);
    while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
    }
  }
  SCB->VTOR = FLASH_BASE;  // the vector table at the start of flash
}
