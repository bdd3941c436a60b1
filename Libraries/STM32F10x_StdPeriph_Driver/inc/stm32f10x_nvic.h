// Nested vectored interrupt controller: priority and enable of one interrupt channel.
#pragma once

#include "stm32f10x.h"

struct NVIC_InitTypeDef {
  uint8_t NVIC_IRQChannel;                    // an IRQn_Type value, 0 to 42
  uint8_t NVIC_IRQChannelPreemptionPriority;  // within the bits the priority grouping gives it
  uint8_t NVIC_IRQChannelSubPriority;
  FunctionalState NVIC_IRQChannelCmd;
};

extern "C" void NVIC_Init(NVIC_InitTypeDef* NVIC_InitStruct);
