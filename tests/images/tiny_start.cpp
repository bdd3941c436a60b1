// Start-up of the tiny test images: the vector table and a reset handler that prepares
// memory and calls main(). Every handler an image does not define is an endless loop; IRQ n's
// is IRQn_Handler (USART2's, IRQ 38, keeps its name).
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
TINY_WEAK(IRQ11_Handler);
TINY_WEAK(IRQ12_Handler);
TINY_WEAK(IRQ13_Handler);
TINY_WEAK(IRQ14_Handler);
TINY_WEAK(IRQ15_Handler);
TINY_WEAK(IRQ16_Handler);
TINY_WEAK(IRQ17_Handler);
TINY_WEAK(IRQ18_Handler);
TINY_WEAK(IRQ19_Handler);
TINY_WEAK(IRQ20_Handler);
TINY_WEAK(IRQ21_Handler);
TINY_WEAK(IRQ22_Handler);
TINY_WEAK(IRQ23_Handler);
TINY_WEAK(IRQ24_Handler);
TINY_WEAK(IRQ25_Handler);
TINY_WEAK(IRQ26_Handler);
TINY_WEAK(IRQ27_Handler);
TINY_WEAK(IRQ28_Handler);
TINY_WEAK(IRQ29_Handler);
TINY_WEAK(IRQ30_Handler);
TINY_WEAK(IRQ31_Handler);
TINY_WEAK(IRQ32_Handler);
TINY_WEAK(IRQ33_Handler);
TINY_WEAK(IRQ34_Handler);
TINY_WEAK(IRQ35_Handler);
TINY_WEAK(IRQ36_Handler);
TINY_WEAK(IRQ37_Handler);
TINY_WEAK(USART2_IRQHandler);
TINY_WEAK(IRQ39_Handler);
TINY_WEAK(IRQ40_Handler);
TINY_WEAK(IRQ41_Handler);
TINY_WEAK(IRQ42_Handler);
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
    IRQ11_Handler,
    IRQ12_Handler,
    IRQ13_Handler,
    IRQ14_Handler,
    IRQ15_Handler,
    IRQ16_Handler,
    IRQ17_Handler,
    IRQ18_Handler,
    IRQ19_Handler,
    IRQ20_Handler,
    IRQ21_Handler,
    IRQ22_Handler,
    IRQ23_Handler,
    IRQ24_Handler,
    IRQ25_Handler,
    IRQ26_Handler,
    IRQ27_Handler,
    IRQ28_Handler,
    IRQ29_Handler,
    IRQ30_Handler,
    IRQ31_Handler,
    IRQ32_Handler,
    IRQ33_Handler,
    IRQ34_Handler,
    IRQ35_Handler,
    IRQ36_Handler,
    IRQ37_Handler,
    USART2_IRQHandler,  // IRQ 38
    IRQ39_Handler,
    IRQ40_Handler,
    IRQ41_Handler,
    IRQ42_Handler,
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
