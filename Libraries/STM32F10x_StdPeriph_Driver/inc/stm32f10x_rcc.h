// Reset and clock control: the clock tree, the crystal start-up wait, the bus clocks as the kit
// computes them, the peripheral clock gates and the clock and reset flags.
#pragma once

#include "stm32f10x.h"

struct RCC_ClocksTypeDef {
  uint32_t SYSCLK_Frequency;
  uint32_t HCLK_Frequency;   // AHB
  uint32_t PCLK1_Frequency;  // APB1: USART2, USART3
  uint32_t PCLK2_Frequency;  // APB2: GPIO, AFIO, USART1
  uint32_t ADCCLK_Frequency;
};

constexpr uint32_t RCC_HSE_OFF = 0x00000000;
constexpr uint32_t RCC_HSE_ON = 0x00010000;
constexpr uint32_t RCC_HSE_Bypass = 0x00040000;  // an external clock on OSC_IN, no crystal

// Flag codes: register in bits 7:5 (1 = CR, 2 = BDCR, 3 = CSR), bit number in bits 4:0.
constexpr uint8_t RCC_FLAG_HSIRDY = 0x21;
constexpr uint8_t RCC_FLAG_HSERDY = 0x31;
constexpr uint8_t RCC_FLAG_PLLRDY = 0x39;
constexpr uint8_t RCC_FLAG_LSERDY = 0x41;
constexpr uint8_t RCC_FLAG_LSIRDY = 0x61;
constexpr uint8_t RCC_FLAG_PINRST = 0x7A;
constexpr uint8_t RCC_FLAG_PORRST = 0x7B;
constexpr uint8_t RCC_FLAG_SFTRST = 0x7C;
constexpr uint8_t RCC_FLAG_IWDGRST = 0x7D;
constexpr uint8_t RCC_FLAG_WWDGRST = 0x7E;
constexpr uint8_t RCC_FLAG_LPWRRST = 0x7F;

constexpr uint32_t RCC_SYSCLK_Div1 = 0x00000000;  // HPRE field
constexpr uint32_t RCC_SYSCLK_Div2 = 0x00000080;
constexpr uint32_t RCC_HCLK_Div1 = 0x00000000;  // PPRE1 field position
constexpr uint32_t RCC_HCLK_Div2 = 0x00000400;
constexpr uint32_t RCC_HCLK_Div4 = 0x00000500;

constexpr uint32_t RCC_PLLSource_HSI_Div2 = 0x00000000;
constexpr uint32_t RCC_PLLSource_HSE_Div1 = 0x00010000;
constexpr uint32_t RCC_PLLSource_HSE_Div2 = 0x00030000;
constexpr uint32_t RCC_PLLMul_2 = 0x00000000;  // PLLMUL code k multiplies by k + 2
constexpr uint32_t RCC_PLLMul_9 = 0x001C0000;
constexpr uint32_t RCC_PLLMul_16 = 0x00380000;

constexpr uint32_t RCC_SYSCLKSource_HSI = 0x00000000;
constexpr uint32_t RCC_SYSCLKSource_HSE = 0x00000001;
constexpr uint32_t RCC_SYSCLKSource_PLLCLK = 0x00000002;

constexpr uint32_t RCC_APB1Periph_USART2 = 0x00020000;
constexpr uint32_t RCC_APB1Periph_USART3 = 0x00040000;
constexpr uint32_t RCC_APB2Periph_AFIO = 0x00000001;
constexpr uint32_t RCC_APB2Periph_GPIOA = 0x00000004;
constexpr uint32_t RCC_APB2Periph_GPIOB = 0x00000008;
constexpr uint32_t RCC_APB2Periph_GPIOC = 0x00000010;
constexpr uint32_t RCC_APB2Periph_USART1 = 0x00004000;

// The polls of RCC_WaitForHSEStartUp before it gives up on the crystal.
constexpr uint32_t HSE_STARTUP_TIMEOUT = 1280;

extern "C" {
void RCC_DeInit();
void RCC_HSEConfig(uint32_t RCC_HSE);
ErrorStatus RCC_WaitForHSEStartUp();
void RCC_HCLKConfig(uint32_t RCC_SYSCLK);
void RCC_PCLK1Config(uint32_t RCC_HCLK);
void RCC_PCLK2Config(uint32_t RCC_HCLK);
void RCC_PLLConfig(uint32_t RCC_PLLSource, uint32_t RCC_PLLMul);
void RCC_PLLCmd(FunctionalState NewState);
void RCC_SYSCLKConfig(uint32_t RCC_SYSCLKSource);
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
FlagStatus RCC_GetFlagStatus(uint8_t RCC_FLAG);
}
