#include "stm32f10x_usart.h"

#include <bit>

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
  // UE takes the state (ENABLE 1, DISABLE 0): one bit-field insert into CR1. The procedure call
  // standard fills bit-fields from bit 0 up.
  struct Cr1 {
    uint32_t below_ue : 13;
    uint32_t ue : 1;
    uint32_t above_ue : 18;
  };
  static_assert(USART_CR1_UE == 1u << 13);
  Cr1 cr1 = std::bit_cast<Cr1>(static_cast<uint32_t>(USARTx->CR1));
  cr1.ue = NewState & 1u;
  USARTx->CR1 = std::bit_cast<uint32_t>(cr1);
}
