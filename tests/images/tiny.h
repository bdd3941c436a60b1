// Register addresses the tiny test images use, and the test device of the CPU tests.
#pragma once

#include <cstdint>

#define TINY_REG(address) (*reinterpret_cast<volatile std::uint32_t*>(address))

#define NVIC_ISER(n) TINY_REG(0xE000E100u + 4u * (n))
#define NVIC_ICER(n) TINY_REG(0xE000E180u + 4u * (n))
#define NVIC_ISPR(n) TINY_REG(0xE000E200u + 4u * (n))
#define NVIC_ICPR(n) TINY_REG(0xE000E280u + 4u * (n))
#define NVIC_IABR(n) TINY_REG(0xE000E300u + 4u * (n))
#define NVIC_IPR(n) (*reinterpret_cast<volatile std::uint8_t*>(0xE000E400u + (n)))
#define SCB_ICSR TINY_REG(0xE000ED04u)
#define SCB_VTOR TINY_REG(0xE000ED08u)
#define SCB_AIRCR TINY_REG(0xE000ED0Cu)
#define SCB_SCR TINY_REG(0xE000ED10u)

// SysTick (ARMv7-M B3.3.2) and its CSR bits.
#define SYST_CSR TINY_REG(0xE000E010u)
#define SYST_RVR TINY_REG(0xE000E014u)
#define SYST_CVR TINY_REG(0xE000E018u)
#define SYST_CALIB TINY_REG(0xE000E01Cu)
constexpr std::uint32_t kSystEnable = 1u << 0;
constexpr std::uint32_t kSystTickInt = 1u << 1;
constexpr std::uint32_t kSystClkSource = 1u << 2;
constexpr std::uint32_t kSystCountFlag = 1u << 16;

// The CPU tests' bus: a word at 0x4000_0000 + 4n drives interrupt line n (1 high, 0 low).
#define TEST_IRQ_LINE(n) TINY_REG(0x40000000u + 4u * (n))
