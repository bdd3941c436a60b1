// Device header of the STM32F10x medium-density microcontroller: interrupt numbers, register
// blocks and base addresses of the peripherals the firmware uses, and the driver kit's common
// types. Register names and offsets follow the reference manual (RM0008).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core_cm3.h"

// Exception numbers minus 16: the system exceptions are negative, peripheral interrupt n sits at
// word 16 + n of the vector table.
enum IRQn_Type : int8_t {
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN1_TX_IRQn = 19,
  USB_LP_CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_IRQn = 24,
  TIM1_UP_IRQn = 25,
  TIM1_TRG_COM_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTCAlarm_IRQn = 41,
  USBWakeUp_IRQn = 42,
};

// Number of peripheral interrupt entries of the medium-density vector table.
constexpr int kPeripheralIrqCount = 43;

enum FunctionalState { DISABLE = 0, ENABLE = 1 };
enum FlagStatus { RESET = 0, SET = 1 };
using ITStatus = FlagStatus;
enum ErrorStatus { ERROR = 0, SUCCESS = 1 };

struct GPIO_TypeDef {
  volatile uint32_t CRL;   // 0x00 configuration of pins 0-7, four bits each
  volatile uint32_t CRH;   // 0x04 configuration of pins 8-15
  volatile uint32_t IDR;   // 0x08 input levels
  volatile uint32_t ODR;   // 0x0C output latches
  volatile uint32_t BSRR;  // 0x10 write-only: low half sets, high half resets; reads 0
  volatile uint32_t BRR;   // 0x14 write-only: resets
  volatile uint32_t LCKR;  // 0x18
};
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x18);

struct AFIO_TypeDef {
  volatile uint32_t EVCR;       // 0x00
  volatile uint32_t MAPR;       // 0x04
  volatile uint32_t EXTICR[4];  // 0x08
  uint32_t RESERVED0;           // 0x18
  volatile uint32_t MAPR2;      // 0x1C
};
static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04);
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1C);

struct USART_TypeDef {
  volatile uint32_t SR;    // 0x00
  volatile uint32_t DR;    // 0x04
  volatile uint32_t BRR;   // 0x08
  volatile uint32_t CR1;   // 0x0C
  volatile uint32_t CR2;   // 0x10
  volatile uint32_t CR3;   // 0x14
  volatile uint32_t GTPR;  // 0x18
};
static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);

struct RCC_TypeDef {
  volatile uint32_t CR;        // 0x00
  volatile uint32_t CFGR;      // 0x04
  volatile uint32_t CIR;       // 0x08
  volatile uint32_t APB2RSTR;  // 0x0C
  volatile uint32_t APB1RSTR;  // 0x10
  volatile uint32_t AHBENR;    // 0x14
  volatile uint32_t APB2ENR;   // 0x18
  volatile uint32_t APB1ENR;   // 0x1C
  volatile uint32_t BDCR;      // 0x20
  volatile uint32_t CSR;       // 0x24
};
static_assert(offsetof(RCC_TypeDef, CIR) == 0x08);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24);

struct FLASH_TypeDef {
  volatile uint32_t ACR;      // 0x00
  volatile uint32_t KEYR;     // 0x04
  volatile uint32_t OPTKEYR;  // 0x08
  volatile uint32_t SR;       // 0x0C
  volatile uint32_t CR;       // 0x10
  volatile uint32_t AR;       // 0x14
  uint32_t RESERVED;          // 0x18
  volatile uint32_t OBR;      // 0x1C
  volatile uint32_t WRPR;     // 0x20
};
static_assert(offsetof(FLASH_TypeDef, CR) == 0x10);
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20);

constexpr uint32_t FLASH_BASE = 0x08000000;  // the code flash
constexpr uint32_t SRAM_BASE = 0x20000000;
constexpr uint32_t USART2_BASE = 0x40004400;
constexpr uint32_t USART3_BASE = 0x40004800;
constexpr uint32_t AFIO_BASE = 0x40010000;
constexpr uint32_t GPIOA_BASE = 0x40010800;
constexpr uint32_t GPIOB_BASE = 0x40010C00;
constexpr uint32_t USART1_BASE = 0x40013800;  // on APB2
constexpr uint32_t RCC_BASE = 0x40021000;
constexpr uint32_t FLASH_R_BASE = 0x40022000;  // the flash interface registers

#define USART1 (reinterpret_cast<USART_TypeDef*>(USART1_BASE))
#define USART2 (reinterpret_cast<USART_TypeDef*>(USART2_BASE))
#define USART3 (reinterpret_cast<USART_TypeDef*>(USART3_BASE))
#define AFIO (reinterpret_cast<AFIO_TypeDef*>(AFIO_BASE))
#define GPIOA (reinterpret_cast<GPIO_TypeDef*>(GPIOA_BASE))
#define GPIOB (reinterpret_cast<GPIO_TypeDef*>(GPIOB_BASE))
#define RCC (reinterpret_cast<RCC_TypeDef*>(RCC_BASE))
#define FLASH (reinterpret_cast<FLASH_TypeDef*>(FLASH_R_BASE))

// RCC_CR
constexpr uint32_t RCC_CR_HSION = 1u << 0;
constexpr uint32_t RCC_CR_HSEON = 1u << 16;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_HSEBYP = 1u << 18;
constexpr uint32_t RCC_CR_CSSON = 1u << 19;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

// RCC_CFGR
constexpr uint32_t RCC_CFGR_SW = 3u << 0;
constexpr uint32_t RCC_CFGR_SWS = 3u << 2;
constexpr uint32_t RCC_CFGR_SWS_PLL = 2u << 2;
constexpr uint32_t RCC_CFGR_HPRE = 0xFu << 4;
constexpr uint32_t RCC_CFGR_PPRE1 = 7u << 8;
constexpr uint32_t RCC_CFGR_PPRE2 = 7u << 11;
constexpr uint32_t RCC_CFGR_ADCPRE = 3u << 14;
constexpr uint32_t RCC_CFGR_PLLSRC = 1u << 16;
constexpr uint32_t RCC_CFGR_PLLXTPRE = 1u << 17;
constexpr uint32_t RCC_CFGR_PLLMULL = 0xFu << 18;
constexpr uint32_t RCC_CFGR_USBPRE = 1u << 22;
constexpr uint32_t RCC_CFGR_MCO = 7u << 24;

// RCC_CIR: the ready-interrupt clear bits (LSI, LSE, HSI, HSE, PLL ready and the clock
// security flag); all enables are in bits 12:8.
constexpr uint32_t RCC_CIR_ALL_CLEAR = 0x009F0000;

// FLASH_ACR
constexpr uint32_t FLASH_ACR_LATENCY = 7u << 0;
constexpr uint32_t FLASH_ACR_PRFTBE = 1u << 4;

// USART_SR
constexpr uint32_t USART_SR_RXNE = 1u << 5;
constexpr uint32_t USART_SR_TC = 1u << 6;
constexpr uint32_t USART_SR_TXE = 1u << 7;

// USART_CR1, CR2, CR3
constexpr uint32_t USART_CR1_RE = 1u << 2;
constexpr uint32_t USART_CR1_TE = 1u << 3;
constexpr uint32_t USART_CR1_PS = 1u << 9;
constexpr uint32_t USART_CR1_PCE = 1u << 10;
constexpr uint32_t USART_CR1_M = 1u << 12;
constexpr uint32_t USART_CR1_UE = 1u << 13;
constexpr uint32_t USART_CR2_STOP = 3u << 12;
constexpr uint32_t USART_CR3_RTSE = 1u << 8;
constexpr uint32_t USART_CR3_CTSE = 1u << 9;
