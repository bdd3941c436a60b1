// The link buffers shared by the service loop and USART2_IRQHandler, and the routines of the
// main module that other modules, the vector table or a debugger reach by name.
#pragma once

#include <cstdint>

constexpr uint32_t kRxBufferSize = 128;
constexpr uint32_t kTxBufferSize = 512;
constexpr uint32_t kStatusBufferSize = 119;

extern "C" {
// Bytes from the module, oldest at 0. Written by the interrupt (each received byte) and by the
// service loop's backspace edit (the two removed positions); read by the service loop, the
// bring-up's reply waits and the interrupt's length clamp.
extern volatile char RxBuffer[kRxBufferSize];
// Bytes held in RxBuffer. Raised (and clamped) by the interrupt; set to 0 after each handled line,
// and lowered by the backspace edit, by the service loop; read by all three.
extern volatile uint16_t RxCounter;
// The text being sent, then zeros. Written by SendDataToBTM222 only, while TxLength is 0; read
// by the interrupt below TxLength.
extern volatile char TxBuffer[kTxBufferSize];
// Length of the text being sent, 0 when none is. Set by SendDataToBTM222; set to 0 by the
// interrupt, which so hands TxBuffer back.
extern volatile uint16_t TxLength;
// Position in TxBuffer of the next byte to send; the interrupt's alone.
extern uint16_t TxCounter;
// The status report, patched in place by the service loop only.
extern char TxStatus_Buffer[kStatusBufferSize];

uint8_t SendDataToBTM222(const char* str);

void Configuration_RCC();
void Configuration_GPIO();
void Configuration_BTM222();
void Configuration_Interrupts();
void Reset_BTM222();

[[noreturn]] void __assert_func(const char* file, int line, const char* func,
                                const char* failedexpr);
[[noreturn]] void __assert(const char* file, int line, const char* failedexpr);
}

// Appends one received byte; called with the USART2 interrupt unable to run in between.
// Positions 125 and 126 hold CR LF when the count reaches 127, or the count falls back to 125
// (the length clamp): so a count of 127 is always a complete line. A byte that comes while such
// a line and one more byte wait (count 128) replaces the last byte, which moves to 126: the
// latest two bytes stay at the end, where a CR LF or a backspace is looked for.
__attribute__((always_inline)) inline void AppendToRxBuffer(char byte) {
  uint32_t count = RxCounter;
  if (count < kRxBufferSize) {
    RxBuffer[count] = byte;
    ++count;
    if (count == kRxBufferSize - 1 && !(RxBuffer[125] == '\r' && RxBuffer[126] == '\n')) {
      count = 125;
    }
    RxCounter = static_cast<uint16_t>(count);
  } else {
    RxBuffer[126] = RxBuffer[127];
    RxBuffer[127] = byte;
  }
}
