#include "stm32f10x_usart.h"

#include "stm32f10x_rcc.h"

extern "C" void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct) {
  // Set up once, from the reset state, while the USART is still disabled: every other bit of
  // these registers is 0.
  USARTx->CR2 = USART_InitStruct->USART_StopBits;
  USARTx->CR1 = uint32_t{USART_InitStruct->USART_WordLength} | USART_InitStruct->USART_Parity |
                USART_InitStruct->USART_Mode;
  USARTx->CR3 = USART_InitStruct->USART_HardwareFlowControl;

  // USARTDIV = PCLK1 / (16 * baud); BRR holds it in 12.4 fixed point, so BRR = PCLK1 / baud
  // rounded to the nearest, a fraction that rounds up to 16 carrying into the mantissa. Every
  // USART on this board sits on APB1.
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  const uint32_t baud = USART_InitStruct->USART_BaudRate;
  USARTx->BRR = (clocks.PCLK1_Frequency + baud / 2) / baud;
}

extern "C" void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    USARTx->CR1 = USARTx->CR1 | USART_CR1_UE;
  } else {
    USARTx->CR1 = USARTx->CR1 & ~USART_CR1_UE;
  }
}
