// Flash interface: wait states and prefetch buffer.
#pragma once

#include "stm32f10x.h"

constexpr uint32_t FLASH_Latency_2 = 0x00000002;  // two wait states, for SYSCLK up to 72 MHz
constexpr uint32_t FLASH_PrefetchBuffer_Enable = 0x00000010;

extern "C" {
void FLASH_SetLatency(uint32_t FLASH_Latency);
void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer);
}
