#include "stm32f10x_gpio.h"

// Writes the four configuration bits of each pin in the mask; the output latches stay as they
// are.
extern "C" void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  uint32_t config = mode & 0x0Cu;
  if ((mode & 0x10u) != 0) config |= GPIO_InitStruct->GPIO_Speed;
  for (uint32_t pin = 0; pin < 16; ++pin) {
    if ((GPIO_InitStruct->GPIO_Pin & (1u << pin)) == 0) continue;
    volatile uint32_t& reg = pin < 8 ? GPIOx->CRL : GPIOx->CRH;
    const uint32_t shift = (pin & 7u) * 4;
    reg = (reg & ~(0xFu << shift)) | (config << shift);
  }
}
