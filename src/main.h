// The link buffers shared by the service loop and USART2_IRQHandler, and the routines of the
// main module that other modules, the vector table or a debugger reach by name.
#pragma once

#include <cstdint>

constexpr uint32_t kRxBufferSize = 128;
constexpr uint32_t kTxBufferSize = 512;
constexpr uint32_t kStatusBufferSize = 119;

// volatile: each side must see the other's stores when it reads, in one access of the
// variable's own width, never a copy kept in a register from an earlier pass.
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
