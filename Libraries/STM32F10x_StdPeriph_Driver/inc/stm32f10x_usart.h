// Universal synchronous/asynchronous receiver transmitter: line settings, enable, interrupt
// sources and data. The routines the interrupt handler calls are inline, so that a handler
// entry makes no calls.
#pragma once

#include "stm32f10x.h"

struct USART_InitTypeDef {
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;
  uint16_t USART_StopBits;
  uint16_t USART_Parity;
  uint16_t USART_Mode;
  uint16_t USART_HardwareFlowControl;
};

// Each setting at its place in its register: word length and parity in CR1 (M, PCE and PS),
// stop bits in CR2 (STOP), flow control in CR3 (RTSE and CTSE), the mode in CR1 (RE and TE).
constexpr uint16_t USART_WordLength_8b = 0x0000;
constexpr uint16_t USART_WordLength_9b = 0x1000;
constexpr uint16_t USART_StopBits_1 = 0x0000;
constexpr uint16_t USART_StopBits_0_5 = 0x1000;
constexpr uint16_t USART_StopBits_2 = 0x2000;
constexpr uint16_t USART_StopBits_1_5 = 0x3000;
constexpr uint16_t USART_Parity_No = 0x0000;
constexpr uint16_t USART_Parity_Even = 0x0400;
constexpr uint16_t USART_Parity_Odd = 0x0600;
constexpr uint16_t USART_Mode_Rx = 0x0004;
constexpr uint16_t USART_Mode_Tx = 0x0008;
constexpr uint16_t USART_HardwareFlowControl_None = 0x0000;
constexpr uint16_t USART_HardwareFlowControl_RTS = 0x0100;
constexpr uint16_t USART_HardwareFlowControl_CTS = 0x0200;
constexpr uint16_t USART_HardwareFlowControl_RTS_CTS = 0x0300;

// Interrupt codes: bits 4:0 the enable bit, bits 7:5 its control register (1 = CR1, 2 = CR2,
// 3 = CR3), bits 15:8 the SR flag.
constexpr uint16_t USART_IT_RXNE = 0x0525;
constexpr uint16_t USART_IT_TXE = 0x0727;
constexpr uint16_t USART_IT_TC = 0x0626;
constexpr uint16_t USART_IT_IDLE = 0x0424;

constexpr uint16_t USART_FLAG_TC = 0x0040;

// The control register that holds the enable bit of an interrupt code.
inline volatile uint32_t& USART_ControlRegister(USART_TypeDef* USARTx, uint16_t USART_IT) {
  switch ((USART_IT >> 5) & 7u) {
    case 1:
      return USARTx->CR1;
    case 2:
      return USARTx->CR2;
    default:
      return USARTx->CR3;
  }
}

extern "C" {
void USART_Init(USART_TypeDef* USARTx, USART_InitTypeDef* USART_InitStruct);
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);

inline void USART_ITConfig(USART_TypeDef* USARTx, uint16_t USART_IT, FunctionalState NewState) {
  volatile uint32_t& cr = USART_ControlRegister(USARTx, USART_IT);
  const uint32_t enable = 1u << (USART_IT & 0x1Fu);
  if (NewState != DISABLE) {
    cr = cr | enable;
  } else {
    cr = cr & ~enable;
  }
}

// SET when the source is enabled and its flag is up. Reads SR in either case, as the kit does:
// that SR read is the first half of the sequences that clear ORE (then DR read) and TC (then DR
// write).
inline ITStatus USART_GetITStatus(USART_TypeDef* USARTx, uint16_t USART_IT) {
  const uint32_t enabled = USART_ControlRegister(USARTx, USART_IT) >> (USART_IT & 0x1Fu);
  const uint32_t flag = USARTx->SR >> (USART_IT >> 8);
  return (enabled & flag & 1u) != 0 ? SET : RESET;
}

inline FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG) {
  return (USARTx->SR & USART_FLAG) != 0 ? SET : RESET;
}

// Reading DR takes the received frame and clears RXNE.
inline uint16_t USART_ReceiveData(USART_TypeDef* USARTx) {
  return static_cast<uint16_t>(USARTx->DR & 0x1FFu);
}

inline void USART_SendData(USART_TypeDef* USARTx, uint16_t Data) {
  USARTx->DR = Data & 0x1FFu;
}
}
