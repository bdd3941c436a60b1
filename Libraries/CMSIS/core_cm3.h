// Cortex-M3 core peripherals used by the firmware: the interrupt controller (NVIC), the system
// control block (SCB) and the barrier instructions. Layout as in the ARMv7-M Architecture
// Reference Manual, B3.2 and B3.4.
#pragma once

#include <cstddef>
#include <cstdint>

struct NVIC_Type {
  volatile uint32_t ISER[8];  // 0x000 set-enable: write 1 to enable IRQ 32*k + bit
  uint32_t RESERVED0[24];
  volatile uint32_t ICER[8];  // 0x080 clear-enable: write 1 to disable
  uint32_t RESERVED1[24];
  volatile uint32_t ISPR[8];  // 0x100 set-pending
  uint32_t RESERVED2[24];
  volatile uint32_t ICPR[8];  // 0x180 clear-pending
  uint32_t RESERVED3[24];
  volatile uint32_t IABR[8];  // 0x200 active bits, read-only
  uint32_t RESERVED4[56];
  volatile uint8_t IP[240];  // 0x300 one priority byte per IRQ, byte-accessible
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);

struct SCB_Type {
  volatile uint32_t CPUID;    // 0x00
  volatile uint32_t ICSR;     // 0x04
  volatile uint32_t VTOR;     // 0x08
  volatile uint32_t AIRCR;    // 0x0C
  volatile uint32_t SCR;      // 0x10
  volatile uint32_t CCR;      // 0x14
  volatile uint32_t SHPR[3];  // 0x18 system handler priorities
  volatile uint32_t SHCSR;    // 0x24
  volatile uint32_t CFSR;     // 0x28
  volatile uint32_t HFSR;     // 0x2C
  volatile uint32_t DFSR;     // 0x30
  volatile uint32_t MMFAR;    // 0x34
  volatile uint32_t BFAR;     // 0x38
  volatile uint32_t AFSR;     // 0x3C
};
static_assert(offsetof(SCB_Type, VTOR) == 0x08);
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, AFSR) == 0x3C);

constexpr uint32_t NVIC_BASE = 0xE000E100;
constexpr uint32_t SCB_BASE = 0xE000ED00;

#define NVIC (reinterpret_cast<NVIC_Type*>(NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(SCB_BASE))

constexpr uint32_t SCB_AIRCR_PRIGROUP_Pos = 8;
constexpr uint32_t SCB_AIRCR_PRIGROUP_Msk = 7u << SCB_AIRCR_PRIGROUP_Pos;

// The STM32F10x implements the top four bits of each priority byte.
constexpr uint32_t __NVIC_PRIO_BITS = 4;

// A write to the NVIC takes effect only once it has completed (dsb) and the pipeline has been
// refilled (isb); before that an interrupt the write disables can still be taken.
inline void __DSB() {
  __asm__ volatile("dsb" ::: "memory");
}
inline void __ISB() {
  __asm__ volatile("isb" ::: "memory");
}
