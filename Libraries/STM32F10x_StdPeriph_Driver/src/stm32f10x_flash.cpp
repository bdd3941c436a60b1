#include "stm32f10x_flash.h"

extern "C" void FLASH_SetLatency(uint32_t FLASH_Latency) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | FLASH_Latency;
}

extern "C" void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_PRFTBE) | FLASH_PrefetchBuffer;
}
