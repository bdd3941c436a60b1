// The processor's exception handlers and USART2's interrupt handler, which moves bytes between
// the USART and the link buffers.
#include "main.h"

#include <cstddef>

#include "stm32f10x_usart.h"

namespace {

// RxBuffer lies 4 bytes above RxCounter (the linker script checks it), so one address in a
// register reaches the count and every position.
struct RxLink {
  uint16_t count;
  uint16_t padding;
  char buffer[kRxBufferSize];
};
static_assert(offsetof(RxLink, buffer) == 4);

// Appends one received byte. Positions 125 and 126 hold CR LF when the count reaches 127, or the
// count falls back to 125 (the length clamp): so a count of 127 is always a complete line. A
// byte that comes while such a line and one more byte wait (count 128) replaces the last byte,
// which moves to 126: the latest two bytes stay at the end, where a CR LF or a backspace is
// looked for.
inline void AppendToRxBuffer(char byte) {
  volatile RxLink* link = reinterpret_cast<volatile RxLink*>(&RxCounter);
  // An address the compiler cannot trace: to it RxCounter is a lone halfword, and it would flag
  // every access beyond it.
  __asm__("" : "+r"(link));
  volatile RxLink& rx = *link;
  uint32_t count = Fresh(rx.count);
  if (count == kRxBufferSize) {
    Store(rx.buffer[126], Fresh(rx.buffer[127]));
    count = kRxBufferSize - 1;  // the byte goes to 127 and the count stays 128
    // A value the compiler cannot follow, or it gives this path copies of its own of the store
    // and the count's update below.
    __asm__("" : "+r"(count));
  }
  rx.buffer[count] = byte;
  ++count;
  // The byte itself is the one at 126.
  if (count == kRxBufferSize - 1 && (byte != '\n' || rx.buffer[125] != '\r')) {
    count = 125;
  }
  Store(rx.count, count);
}

}  // namespace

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
  USART_TypeDef* usart = USART2;
  // Held in one register for the whole entry, so every access is a short load or store from it.
  __asm__("" : "+r"(usart));
  if (USART_GetITStatus(usart, USART_IT_RXNE) != RESET) {
    AppendToRxBuffer(static_cast<char>(USART_ReceiveData(usart) & 0x7Fu));
  }
  if (USART_GetITStatus(usart, USART_IT_TXE) != RESET) {
    const uint32_t next = TxCounter;
    if (next < Fresh(TxLength)) {
      USART_SendData(usart, static_cast<uint16_t>(Fresh(TxBuffer, next)));
      TxCounter = static_cast<uint16_t>(next + 1);
    } else {
      USART_ITConfig(usart, USART_IT_TXE, DISABLE);
      TxCounter = 0;
      TxLength = 0;
    }
  }
}

}  // extern "C"
