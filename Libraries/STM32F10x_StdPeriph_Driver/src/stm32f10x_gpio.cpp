#include "stm32f10x_gpio.h"

// Writes the four configuration bits of each pin in the mask, one read-modify-write per pin from
// the lowest on, in CRL for pins 0-7 and in CRH for pins 8-15. The output latches stay as they
// are, except that an input with pull-down or pull-up sets its latch to 0 or 1, which selects
// the pull.
extern "C" void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  // CNF in bits 3:2 of the mode code; an output (bit 4) takes the speed as its MODE bits 1:0.
  const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  uint32_t config = mode & 0x0Cu;
  if ((mode & 0x10u) != 0) config |= GPIO_InitStruct->GPIO_Speed;
  for (uint32_t pin = 0; pin < 16; ++pin) {
    const uint32_t mask = 1u << pin;
    if ((GPIO_InitStruct->GPIO_Pin & mask) == 0) continue;
    volatile uint32_t& reg = pin < 8 ? GPIOx->CRL : GPIOx->CRH;
    const uint32_t shift = (pin % 8) * 4;
    reg = (reg & ~(0xFu << shift)) | (config << shift);
    if (mode == GPIO_Mode_IPD) GPIOx->BRR = mask;
    if (mode == GPIO_Mode_IPU) GPIOx->BSRR = mask;
  }
}
