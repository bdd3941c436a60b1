// A failed assertion in the firmware's main module: this image links the firmware's own main.o
// and makes its reset handler call __assert, which must end in __assert_func's endless loop
// with the file, line and expression passed on and a null function name.
#include <cstdint>

extern "C" {
extern std::uint32_t _estack;
[[noreturn]] void __assert(const char* file, int line, const char* failedexpr);

const char kAssertFile[] = "main.cpp";
const char kAssertExpression[] = "RxCounter <= 128";

[[noreturn]] void Reset_Handler() {
  __assert(kAssertFile, 42, kAssertExpression);
}

void Stop_Handler() {
  for (;;) {
  }
}
}

using Handler = void (*)();

extern "C" __attribute__((section(".vectors"), used)) const Handler g_vectors[16 + 43] = {
    reinterpret_cast<Handler>(&_estack), Reset_Handler,
    Stop_Handler,  // NMI
    Stop_Handler,  // HardFault
};
