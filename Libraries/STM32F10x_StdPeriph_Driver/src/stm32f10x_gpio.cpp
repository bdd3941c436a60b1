#include "stm32f10x_gpio.h"

// Writes the four configuration bits of each pin in the mask, one read-modify-write per pin from
// the lowest on, in CRL for pins 0-7 and in CRH for pins 8-15; the output latches stay as they
// are.
extern "C" void GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_InitStruct) {
  // CNF in bits 3:2 of the mode code; an output (bit 4) takes the speed as its MODE bits 1:0.
  const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
  uint32_t config = mode & 0x0Cu;
  if ((mode & 0x10u) != 0) config |= GPIO_InitStruct->GPIO_Speed;
  uint32_t pins = GPIO_InitStruct->GPIO_Pin;  // the current pin in bit 0
  volatile uint32_t* reg = &GPIOx->CRL;
  uint32_t shift = 0;  // of the current pin's four bits
  while (pins != 0) {
    if ((pins & 1u) != 0) *reg = (*reg & ~(0xFu << shift)) | (config << shift);
    pins >>= 1;
    shift += 4;
    if (shift == 32) {  // past pin 7: on to CRH
      reg = &GPIOx->CRH;
      shift = 0;
    }
  }
}
