#include "stm32f10x_nvic.h"

extern "C" void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
  const uint32_t channel = NVIC_InitStruct->NVIC_IRQChannel;
  const uint32_t bit = 1u << (channel & 0x1Fu);
  if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
    NVIC->ICER[channel >> 5] = bit;
    return;
  }
  // PRIGROUP g puts the split between preemption and sub-priority after bit g of the priority
  // byte; of the four bits the chip implements (7:4), bits above the split hold the preemption
  // priority.
  const uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
  const uint32_t sub_bits = group < 3 ? 0 : group - 3;
  const uint32_t priority =
      (static_cast<uint32_t>(NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority) << sub_bits) |
      (NVIC_InitStruct->NVIC_IRQChannelSubPriority & ((1u << sub_bits) - 1));
  NVIC->IP[channel] = static_cast<uint8_t>(priority << (8 - __NVIC_PRIO_BITS));
  NVIC->ISER[channel >> 5] = bit;
}
