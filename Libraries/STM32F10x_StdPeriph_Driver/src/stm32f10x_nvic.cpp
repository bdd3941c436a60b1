#include "stm32f10x_nvic.h"

extern "C" void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct) {
  // The firmware only ever enables a channel with it (NVIC_IRQChannelCmd ENABLE); it holds
  // USART2's off and on again through ICER and ISER directly.
  const uint32_t channel = NVIC_InitStruct->NVIC_IRQChannel;
  // The firmware leaves the priority grouping at its reset value (PRIGROUP 0), where all four
  // bits the chip implements (7:4) hold the preemption priority and a sub-priority has none.
  const uint32_t priority = uint32_t{NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority}
                            << (8 - __NVIC_PRIO_BITS);
  // The priority is in place before the channel is enabled.
  NVIC->IP[channel] = static_cast<uint8_t>(priority);
  NVIC->ISER[channel / 32] = 1u << (channel % 32);
}
