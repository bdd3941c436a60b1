// The processor's exception handlers and USART2's interrupt handler, which moves bytes between
// the USART and the link buffers.
#include "main.h"
#include "stm32f10x_usart.h"

extern "C" {

void NMI_Handler() {}

// The firmware never enables the separate fault exceptions, so every fault ends up here; the
// processor stays until the next reset, the LEDs as they were.
void HardFault_Handler() {
  for (;;) {
  }
}

void MemManage_Handler() {
  for (;;) {
  }
}

void BusFault_Handler() {
  for (;;) {
  }
}

void UsageFault_Handler() {
  for (;;) {
  }
}

void SVC_Handler() {}

void DebugMon_Handler() {}

void PendSV_Handler() {}

void SysTick_Handler() {}

// One received byte in, then one byte of the pending text out, per entry. A text of n bytes
// takes n + 1 transmit interrupts: the last finds nothing left, turns the source off and hands
// TxBuffer back, storing TxLength last.
void USART2_IRQHandler() {
  if (USART_GetITStatus(USART2, USART_IT_RXNE) != RESET) {
    AppendToRxBuffer(static_cast<char>(USART_ReceiveData(USART2) & 0x7Fu));
  }
  if (USART_GetITStatus(USART2, USART_IT_TXE) != RESET) {
    const uint32_t next = TxCounter;
    if (next < TxLength) {
      USART_SendData(USART2, static_cast<uint8_t>(TxBuffer[next]));
      TxCounter = static_cast<uint16_t>(next + 1);
    } else {
      USART_ITConfig(USART2, USART_IT_TXE, DISABLE);
      TxCounter = 0;
      TxLength = 0;
    }
  }
}

}  // extern "C"
