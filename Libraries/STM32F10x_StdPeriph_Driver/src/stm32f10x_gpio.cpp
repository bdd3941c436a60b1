#include "stm32f10x_gpio.h"

// Writes the four configuration bits of each pin in the mask, one read-modify-write per pin from
// the lowest on, in CRL for pins 0-7 and in CRH for pins 8-15; the output latches stay as they
// are.
extern "C" void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  uint32_t config = mode & 0x0Cu;
  if ((mode & 0x10u) != 0) config |= GPIO_InitStruct->GPIO_Speed;
  volatile uint32_t* reg = &GPIOx->CRL;
  uint32_t field = 0xFu;  // the current pin's four bits
  uint32_t value = config;
  uint32_t pins = GPIO_InitStruct->GPIO_Pin;  // the current pin in bit 0
  do {
    if ((pins & 1u) != 0) *reg = (*reg & ~field) | value;
    field <<= 4;
    value <<= 4;
    if (field == 0) {  // past pin 7: on to CRH
      field = 0xFu;
      value = config;
      ++reg;
    }
    pins >>= 1;
  } while (pins != 0);
}
