// Start-up of the STM32F10x medium-density device: the vector table at the start of flash and
// the reset handler that prepares memory and enters main.
#include "stm32f10x.h"
#include "system_stm32f10x.h"

extern "C" {
// Defined by the linker script.
extern uint32_t _sidata[];  // initial values of .data, in flash
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];
extern uint32_t _estack[];  // end of RAM: the initial stack pointer
// The runtime's list of static initialisers (constructors of objects with static storage).
extern void (*const __init_array_start[])();
extern void (*const __init_array_end[])();

int main();

[[noreturn]] void Reset_Handler();
void Default_Handler();
void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();
void USART2_IRQHandler();
}

using Vector = void (*)();

struct VectorTable {
  uint32_t* initial_stack;
  Vector system[15];                       // exceptions 1 to 15
  Vector peripheral[kPeripheralIrqCount];  // IRQ n is exception 16 + n
};
static_assert(sizeof(VectorTable) == (16 + kPeripheralIrqCount) * 4);
static_assert(offsetof(VectorTable, peripheral) + USART2_IRQn * 4 == 0xD8);

// The processor reads this table from address 0, the flash alias, at reset.
extern "C" const VectorTable g_pfnVectors __attribute__((section(".isr_vector"), used)) = {
    _estack,
    {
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
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
    },
    {
        Default_Handler,    // 0 WWDG
        Default_Handler,    // 1 PVD
        Default_Handler,    // 2 TAMPER
        Default_Handler,    // 3 RTC
        Default_Handler,    // 4 FLASH
        Default_Handler,    // 5 RCC
        Default_Handler,    // 6 EXTI0
        Default_Handler,    // 7 EXTI1
        Default_Handler,    // 8 EXTI2
        Default_Handler,    // 9 EXTI3
        Default_Handler,    // 10 EXTI4
        Default_Handler,    // 11 DMA1 channel 1
        Default_Handler,    // 12 DMA1 channel 2
        Default_Handler,    // 13 DMA1 channel 3
        Default_Handler,    // 14 DMA1 channel 4
        Default_Handler,    // 15 DMA1 channel 5
        Default_Handler,    // 16 DMA1 channel 6
        Default_Handler,    // 17 DMA1 channel 7
        Default_Handler,    // 18 ADC1_2
        Default_Handler,    // 19 USB_HP_CAN1_TX
        Default_Handler,    // 20 USB_LP_CAN1_RX0
        Default_Handler,    // 21 CAN1_RX1
        Default_Handler,    // 22 CAN1_SCE
        Default_Handler,    // 23 EXTI9_5
        Default_Handler,    // 24 TIM1_BRK
        Default_Handler,    // 25 TIM1_UP
        Default_Handler,    // 26 TIM1_TRG_COM
        Default_Handler,    // 27 TIM1_CC
        Default_Handler,    // 28 TIM2
        Default_Handler,    // 29 TIM3
        Default_Handler,    // 30 TIM4
        Default_Handler,    // 31 I2C1_EV
        Default_Handler,    // 32 I2C1_ER
        Default_Handler,    // 33 I2C2_EV
        Default_Handler,    // 34 I2C2_ER
        Default_Handler,    // 35 SPI1
        Default_Handler,    // 36 SPI2
        Default_Handler,    // 37 USART1
        USART2_IRQHandler,  // 38 USART2
        Default_Handler,    // 39 USART3
        Default_Handler,    // 40 EXTI15_10
        Default_Handler,    // 41 RTCAlarm
        Default_Handler,    // 42 USBWakeUp
    },
};

// Runs before .data and .bss are ready, so it touches no variable of the program.
extern "C" [[noreturn]] void Reset_Handler() {
  const uint32_t* initial = _sidata;
  for (uint32_t* word = _sdata; word < _edata; ++word) *word = *initial++;
  for (uint32_t* word = _sbss; word < _ebss; ++word) *word = 0;
  SystemInit();
  for (auto* initialiser = __init_array_start; initialiser < __init_array_end; ++initialiser) {
    (*initialiser)();
  }
  main();
  for (;;) {
  }
}

// Every interrupt without a handler of its own stops here until the next reset.
extern "C" void Default_Handler() {
  for (;;) {
  }
}
