// Flash interface: wait states and prefetch buffer.
#pragma once

#include "stm32f10x.h"

// Wait states: none up to 24 MHz of SYSCLK, one up to 48 MHz, two up to 72 MHz.
constexpr uint32_t FLASH_Latency_0 = 0x00000000;
constexpr uint32_t FLASH_Latency_1 = 0x00000001;
constexpr uint32_t FLASH_Latency_2 = 0x00000002;
constexpr uint32_t FLASH_PrefetchBuffer_Enable = 0x00000010;
constexpr uint32_t FLASH_PrefetchBuffer_Disable = 0x00000000;

extern "C" {
void FLASH_SetLatency(uint32_t FLASH_Latency);
void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer);
}
