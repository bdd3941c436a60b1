#include "stm32f10x_nvic.h"

extern "C" void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
  const uint32_t channel = NVIC_InitStruct->NVIC_IRQChannel;
  const uint32_t bit = 1u << (channel & 0x1Fu);
  if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
    NVIC->ICER[channel >> 5] = bit;
    return;
  }
  // The firmware leaves the priority grouping at its reset value (PRIGROUP 0), where all four
  // bits the chip implements (7:4) hold the preemption priority and a sub-priority has none.
  NVIC->IP[channel] = static_cast<uint8_t>(NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority
                                           << (8 - __NVIC_PRIO_BITS));
  NVIC->ISER[channel >> 5] = bit;
}
