#include "stm32f10x_flash.h"

namespace {

// One read-modify-write of ACR, shared by both routines.
__attribute__((noinline)) void ModifyAcr(uint32_t set, uint32_t clear) {
  uint32_t acr = FLASH->ACR;
  // GCC writes `acr & ~clear` as the 32-bit BIC even where the 16-bit BICS does; two bytes
  // here, and with them the pad before the literal.
  __asm__("bics %0, %1" : "+l"(acr) : "l"(clear) : "cc");
  FLASH->ACR = acr | set;
}

}  // namespace

extern "C" void FLASH_SetLatency(uint32_t FLASH_Latency) {
  ModifyAcr(FLASH_Latency, FLASH_ACR_LATENCY);
}

extern "C" void FLASH_PrefetchBufferCmd(uint32_t FLASH_PrefetchBuffer) {
  ModifyAcr(FLASH_PrefetchBuffer, FLASH_ACR_PRFTBE);
}
