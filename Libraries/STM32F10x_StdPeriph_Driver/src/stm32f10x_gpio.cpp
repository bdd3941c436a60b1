#include "stm32f10x_gpio.h"

// Writes the four configuration bits of each pin in the mask, in CRL for pins 0-7 and in CRH
// for pins 8-15; the output latches stay as they are.
extern "C" void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  uint32_t config = mode & 0x0Cu;
  if ((mode & 0x10u) != 0) config |= GPIO_InitStruct->GPIO_Speed;
  const uint32_t pins = GPIO_InitStruct->GPIO_Pin;
  volatile uint32_t* const reg = &GPIOx->CRL;
  for (uint32_t pin = 0; pin < 16; ++pin) {
    if ((pins & (1u << pin)) == 0) continue;
    const uint32_t shift = (pin & 7u) * 4;
    reg[pin >> 3] = (reg[pin >> 3] & ~(0xFu << shift)) | (config << shift);
  }
}
