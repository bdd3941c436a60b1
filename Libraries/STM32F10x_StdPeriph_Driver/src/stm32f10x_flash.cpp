#include "stm32f10x_flash.h"

namespace {

// One read-modify-write of ACR, the tail both routines share.
[[gnu::noinline]] void ModifyAcr(uint32_t set, uint32_t clear) {
  FLASH->ACR = (FLASH->ACR & ~clear) | set;
}

}  // namespace

extern "C" void FLASH_SetLatency(uint32_t FLASH_Latency) {
  ModifyAcr(FLASH_Latency, FLASH_ACR_LATENCY);
}

extern "C" void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer) {
  ModifyAcr(FLASH_PrefetchBuffer, FLASH_ACR_PRFTBE);
}
