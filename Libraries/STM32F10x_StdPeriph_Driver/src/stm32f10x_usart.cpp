#include "stm32f10x_usart.h"

#include "stm32f10x_rcc.h"

// The line settings of the record, each into its field; the other bits of CR1, CR2 and CR3
// keep their values. The baud-rate divider follows the clock of the USART's bus.
extern "C" void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct) {
  constexpr uint32_t kCr1Settings =
      USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
  constexpr uint32_t kCr3Settings = USART_CR3_RTSE | USART_CR3_CTSE;
  const USART_InitTypeDef& init = *USART_InitStruct;
  USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | init.USART_StopBits;
  USARTx->CR1 =
      (USARTx->CR1 & ~kCr1Settings) | init.USART_WordLength | init.USART_Parity | init.USART_Mode;
  USARTx->CR3 = (USARTx->CR3 & ~kCr3Settings) | init.USART_HardwareFlowControl;

  // USARTDIV = PCLK / (16 * baud); BRR holds it in 12.4 fixed point, so BRR = PCLK / baud
  // rounded to the nearest, a fraction that rounds up to 16 carrying into the mantissa.
  // USART1 sits on APB2, the others on APB1.
  RCC_ClocksTypeDef clocks;
  RCC_GetClocksFreq(&clocks);
  const uint32_t pclk = USARTx == USART1 ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
  const uint32_t baud = init.USART_BaudRate;
  USARTx->BRR = (pclk + baud / 2) / baud;
}

extern "C" void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    USARTx->CR1 = USARTx->CR1 | USART_CR1_UE;
  } else {
    USARTx->CR1 = USARTx->CR1 & ~USART_CR1_UE;
  }
}
