#include "stm32f10x_nvic.h"

// ENABLE: the channel's priority byte, then its set-enable bit. DISABLE: its clear-enable bit
// alone, the priority left as it is.
extern "C" void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
  const uint32_t channel = NVIC_InitStruct->NVIC_IRQChannel;
  const uint32_t bit = 1u << (channel % 32);
  if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
    NVIC->ICER[channel / 32] = bit;
    return;
  }
  // PRIGROUP (AIRCR bits 10:8) splits a priority byte: the bits above bit PRIGROUP hold the
  // preemption priority, the others the sub-priority. Of the four bits the chip implements
  // (7:4), PRIGROUP 0 to 3 leave all four to the preemption priority; 4 to 7 give one to four
  // of them to the sub-priority. Each priority keeps the bits its field has.
  const uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
  const uint32_t sub_bits = group > 3 ? group - 3 : 0;
  const uint32_t preemption_bits = __NVIC_PRIO_BITS - sub_bits;
  const uint32_t preemption =
      NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority & ((1u << preemption_bits) - 1);
  const uint32_t sub = NVIC_InitStruct->NVIC_IRQChannelSubPriority & ((1u << sub_bits) - 1);
  // The priority is in place before the channel is enabled.
  NVIC->IP[channel] =
      static_cast<uint8_t>(((preemption << sub_bits) | sub) << (8 - __NVIC_PRIO_BITS));
  NVIC->ISER[channel / 32] = bit;
}
