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

// One access to a shared variable, and only that. GCC zero-extends the result of a volatile
// ldrh or ldrb once more (uxth, uxtb) and narrows a value once more before a volatile strh,
// two bytes each time; these say the load or store once.
inline uint32_t Fresh(const volatile uint16_t& variable) {
  uint32_t value;
  __asm__ volatile("ldrh %0, %1" : "=r"(value) : "m"(variable));
  return value;
}

inline uint32_t Fresh(const volatile char& variable) {
  uint32_t value;
  __asm__ volatile("ldrb %0, %1" : "=r"(value) : "m"(variable));
  if (value > 0xFF) __builtin_unreachable();  // ldrb zero-extends
  return value;
}

// buffer[index], read by one ldrb from the sum of two registers.
inline uint32_t Fresh(const volatile char* buffer, uint32_t index) {
  uint32_t value;
  __asm__ volatile("ldrb %0, [%1, %2]" : "=r"(value) : "r"(buffer), "r"(index) : "memory");
  if (value > 0xFF) __builtin_unreachable();
  return value;
}

inline void Store(volatile uint16_t& variable, uint32_t value) {
  __asm__ volatile("strh %1, %0" : "=m"(variable) : "r"(value));
}

inline void Store(volatile char& variable, uint32_t value) {
  __asm__ volatile("strb %1, %0" : "=m"(variable) : "r"(value));
}
