// The processor's exception handlers and USART2's interrupt handler, which moves bytes between
// the USART and the link buffers.
#include "main.h"

#include "stm32f10x_usart.h"

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';

// Appends one received byte. A count that reaches 127 without CR LF at positions 125 and 126
// falls back to 125 (the length clamp), so a count of 127 is always a complete line. A byte
// that comes while such a line and one more byte wait (count 128) takes the last place, and the
// byte there moves to 126: the latest two bytes stay at the end, where the service loop looks
// for a CR LF or a backspace, and nothing is stored past the buffer.
void AppendToRxBuffer(char byte) {
  uint32_t count = RxCounter;
  if (count == kRxBufferSize) {
    RxBuffer[kRxBufferSize - 2] = RxBuffer[kRxBufferSize - 1];
    count = kRxBufferSize - 1;
  }
  RxBuffer[count] = byte;
  ++count;
  if (count == kRxBufferSize - 1 && (RxBuffer[125] != kCR || byte != kLF)) count = 125;
  RxCounter = static_cast<uint16_t>(count);
}

}  // namespace

extern "C" {

// The system exceptions the firmware never raises return at once: it makes no SVC call, pends
// no PendSV, starts no SysTick and leaves the clock security system, the chip's NMI, off.
void NMI_Handler() {}
void SVC_Handler() __attribute__((alias("NMI_Handler")));
void DebugMon_Handler() __attribute__((alias("NMI_Handler")));
void PendSV_Handler() __attribute__((alias("NMI_Handler")));
void SysTick_Handler() __attribute__((alias("NMI_Handler")));

// The firmware never enables the separate fault exceptions, so every fault ends up here; the
// processor stays until the next reset, the LEDs as they were.
void HardFault_Handler() {
  for (;;) {
  }
}
void MemManage_Handler() __attribute__((alias("HardFault_Handler")));
void BusFault_Handler() __attribute__((alias("HardFault_Handler")));
void UsageFault_Handler() __attribute__((alias("HardFault_Handler")));

// One received byte in, then one byte of the pending text out, per entry. A text of n bytes
// takes n + 1 transmit interrupts: the last finds nothing left, turns the source off and hands
// TxBuffer back, storing TxLength last.
void USART2_IRQHandler() {
  if (USART_GetITStatus(USART2, USART_IT_RXNE) != RESET) {
    AppendToRxBuffer(static_cast<char>(USART_ReceiveData(USART2) & 0x7Fu));
  }
  if (USART_GetITStatus(USART2, USART_IT_TXE) != RESET) {
    if (TxCounter < TxLength) {
      USART_SendData(USART2, static_cast<uint8_t>(TxBuffer[TxCounter]));
      ++TxCounter;
    } else {
      USART_ITConfig(USART2, USART_IT_TXE, DISABLE);
      TxCounter = 0;
      TxLength = 0;
    }
  }
}

}  // extern "C"
