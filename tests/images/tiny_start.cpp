// Start-up of the tiny test images: the vector table and a reset handler that prepares
// memory and calls main(). Every handler an image does not define is an endless loop.
#include <cstdint>

extern "C" {
extern std::uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
int main();
void Reset_Handler();
void Default_Handler();

#define TINY_WEAK(name) void name() __attribute__((weak, alias("Default_Handler")))
TINY_WEAK(NMI_Handler);
TINY_WEAK(HardFault_Handler);
TINY_WEAK(MemManage_Handler);
TINY_WEAK(BusFault_Handler);
TINY_WEAK(UsageFault_Handler);
TINY_WEAK(SVC_Handler);
TINY_WEAK(PendSV_Handler);
TINY_WEAK(SysTick_Handler);
TINY_WEAK(IRQ0_Handler);
TINY_WEAK(IRQ1_Handler);
TINY_WEAK(IRQ2_Handler);
TINY_WEAK(IRQ3_Handler);
TINY_WEAK(IRQ4_Handler);
TINY_WEAK(IRQ5_Handler);
TINY_WEAK(IRQ6_Handler);
TINY_WEAK(IRQ7_Handler);
TINY_WEAK(IRQ8_Handler);
TINY_WEAK(IRQ9_Handler);
TINY_WEAK(IRQ10_Handler);
TINY_WEAK(USART2_IRQHandler);
}

using Handler = void (*)();

extern "C" __attribute__((section(".vectors"), used)) const Handler g_vectors[16 + 43] = {
    reinterpret_cast<Handler>(&_estack),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    Default_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    IRQ0_Handler,
    IRQ1_Handler,
    IRQ2_Handler,
    IRQ3_Handler,
    IRQ4_Handler,
    IRQ5_Handler,
    IRQ6_Handler,
    IRQ7_Handler,
    IRQ8_Handler,
    IRQ9_Handler,
    IRQ10_Handler,
    // IRQ 11 to 37
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    USART2_IRQHandler,  // IRQ 38
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
};

extern "C" void Default_Handler() {
  for (;;) {
  }
}

extern "C" void Reset_Handler() {
  for (std::uint32_t *from = &_sidata, *to = &_sdata; to < &_edata;) *to++ = *from++;
  for (std::uint32_t* to = &_sbss; to < &_ebss;) *to++ = 0;
  main();
  for (;;) {
  }
}
