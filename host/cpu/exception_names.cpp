/*
 * Turns an exception number into the name shown in messages, using two tables indexed by position:
 * one for the core's own exceptions, one for the interrupts that follow them. Numbers beyond both
 * tables still get a readable text, so a caller needs no range check of its own.
 */
#include "cpu/exception_names.h"

#include <array>

#include "cpu/system_control.h"

namespace sim {

std::string exception_name(unsigned exception) {
  // The index is the exception number itself, so the reserved slots need entries too: without them
  // SVCall would not sit at 11, nor PendSV at 14 and SysTick at 15. Entry 0 stands for no active
  // exception, which is Thread mode.
  static constexpr std::array<const char*, 16> kSystem = {
      "Thread",       "Reset",      "NMI",       "HardFault", "MemManage",  "BusFault",
      "UsageFault",   "Reserved7",  "Reserved8", "Reserved9", "Reserved10", "SVCall",
      "DebugMonitor", "Reserved13", "PendSV",    "SysTick"};
  // The index is the interrupt number, counted from the first interrupt and not from the start of
  // the vector table. Order is what ties a name to its number, so an entry put in or left out
  // shifts the names after it. The declared size must match the list: a shorter list would compile
  // and leave null pointers at the end.
  static constexpr std::array<const char*, 43> kIrqs = {"WWDG",
                                                        "PVD",
                                                        "TAMPER",
                                                        "RTC",
                                                        "FLASH",
                                                        "RCC",
                                                        "EXTI0",
                                                        "EXTI1",
                                                        "EXTI2",
                                                        "EXTI3",
                                                        "EXTI4",
                                                        "DMA1_Channel1",
                                                        "DMA1_Channel2",
                                                        "DMA1_Channel3",
                                                        "DMA1_Channel4",
                                                        "DMA1_Channel5",
                                                        "DMA1_Channel6",
                                                        "DMA1_Channel7",
                                                        "ADC1_2",
                                                        "USB_HP_CAN1_TX",
                                                        "USB_LP_CAN1_RX0",
                                                        "CAN1_RX1",
                                                        "CAN1_SCE",
                                                        "EXTI9_5",
                                                        "TIM1_BRK",
                                                        "TIM1_UP",
                                                        "TIM1_TRG_COM",
                                                        "TIM1_CC",
                                                        "TIM2",
                                                        "TIM3",
                                                        "TIM4",
                                                        "I2C1_EV",
                                                        "I2C1_ER",
                                                        "I2C2_EV",
                                                        "I2C2_ER",
                                                        "SPI1",
                                                        "SPI2",
                                                        "USART1",
                                                        "USART2",
                                                        "USART3",
                                                        "EXTI15_10",
                                                        "RTCAlarm",
                                                        "USBWakeUp"};
  if (exception < kSystem.size()) return kSystem[exception];
  // With interrupts starting at exception 16, as on Cortex-M, exception 54 gives index 38, USART2,
  // and 58 gives 42, the last entry.
  const unsigned irq = exception - SystemControl::kFirstIrq;
  if (irq < kIrqs.size()) return kIrqs[irq];
  // Reports the number as passed in, not the interrupt index: 59 gives "exception 59".
  return "exception " + std::to_string(exception);
}

}  // namespace sim
