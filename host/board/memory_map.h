// Where the chip's peripheral models sit on the bus and how the board wires them: one row per
// register block with its base, its size, its clock gate and its interrupt number. The models
// know none of this; the board looks every access and every interrupt line up here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "chip/rcc.h"
#include "cpu/bit_band.h"

namespace sim {

enum class Block : std::uint8_t {
  kUsart2,
  kAfio,
  kGpioa,
  kGpiob,
  kRcc,
  kFlashInterface,
  kSysTick,
  kDemcr,
  kDwt,
  kDbgmcu,
  kTim2,
  kTim3,
  kTim4,
  kTim1,
};
inline constexpr std::size_t kBlockCount = 14;

// The RCC register holding a block's clock-enable bit; kNone: clocked from reset on.
enum class GateBus : std::uint8_t { kNone, kApb1, kApb2 };

inline constexpr int kNoIrq = -1;

struct BlockWiring {
  Block block;
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
  GateBus gate_bus;
  unsigned gate_bit;
  int irq;  // the NVIC input its (first) interrupt line drives, or kNoIrq
};

inline constexpr std::array<BlockWiring, kBlockCount> kMemoryMap = {{
    {Block::kUsart2, "USART2", 0x4000'4400, 0x400, GateBus::kApb1, Rcc::kUsart2EnBit, 38},
    {Block::kAfio, "AFIO", 0x4001'0000, 0x400, GateBus::kApb2, Rcc::kAfioEnBit, kNoIrq},
    {Block::kGpioa, "GPIOA", 0x4001'0800, 0x400, GateBus::kApb2, Rcc::kIopaEnBit, kNoIrq},
    {Block::kGpiob, "GPIOB", 0x4001'0C00, 0x400, GateBus::kApb2, Rcc::kIopbEnBit, kNoIrq},
    {Block::kRcc, "RCC", 0x4002'1000, 0x400, GateBus::kNone, 0, 5},
    {Block::kFlashInterface, "FLASH", 0x4002'2000, 0x400, GateBus::kNone, 0, kNoIrq},
    // In the core's system control space; the core hands these four registers to the bus.
    {Block::kSysTick, "SysTick", 0xE000'E010, 0x10, GateBus::kNone, 0, kNoIrq},
    {Block::kDemcr, "DEMCR", 0xE000'EDFC, 0x4, GateBus::kNone, 0, kNoIrq},
    {Block::kDwt, "DWT", 0xE000'1000, 0x1000, GateBus::kNone, 0, kNoIrq},
    {Block::kDbgmcu, "DBGMCU", 0xE004'2000, 0x400, GateBus::kNone, 0, kNoIrq},
    {Block::kTim2, "TIM2", 0x4000'0000, 0x400, GateBus::kApb1, Rcc::kTim2EnBit, 28},
    {Block::kTim3, "TIM3", 0x4000'0400, 0x400, GateBus::kApb1, Rcc::kTim2EnBit + 1, 29},
    {Block::kTim4, "TIM4", 0x4000'0800, 0x400, GateBus::kApb1, Rcc::kTim2EnBit + 2, 30},
    // Four lines: break, update, trigger/commutation, capture/compare (24 to 27).
    {Block::kTim1, "TIM1", 0x4001'2C00, 0x400, GateBus::kApb2, Rcc::kTim1EnBit, 24},
}};

// The bit-band aliases (cpu/bit_band.h): the SRAM's is the core's own; an access to the
// peripherals' is carried out on the register holding its bit, looked up here like any other.
// Every block lies in the peripherals' bit-band region, but those of the core's private bus
// (0xE000_0000 up), which has no alias.
static_assert(std::ranges::all_of(kMemoryMap, [](const BlockWiring& row) {
  return row.base >= 0xE000'0000 ||
         row.base + row.size - kPeripheralBitBandBase <= kBitBandRegionSize;
}));

inline constexpr Block kTimerBlocks[] = {Block::kTim2, Block::kTim3, Block::kTim4, Block::kTim1};

constexpr bool rows_in_block_order() {
  for (std::size_t i = 0; i < kBlockCount; ++i) {
    if (static_cast<std::size_t>(kMemoryMap[i].block) != i) return false;
  }
  return true;
}
static_assert(rows_in_block_order());

constexpr const BlockWiring& wiring(Block block) {
  return kMemoryMap[static_cast<std::size_t>(block)];
}

// The row an address falls in, or nullptr outside every modelled block.
constexpr const BlockWiring* block_at(std::uint32_t address) {
  for (const BlockWiring& row : kMemoryMap) {
    if (address - row.base < row.size) return &row;
  }
  return nullptr;
}

// The chip's other peripherals (reference manual, memory map): no model answers there. An
// access reads 0, a write is lost, and the board reports the first one of each block by name.
struct UnmodelledBlock {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
};

inline constexpr UnmodelledBlock kUnmodelledBlocks[] = {
    {"RTC", 0x4000'2800, 0x400},
    {"WWDG", 0x4000'2C00, 0x400},  {"IWDG", 0x4000'3000, 0x400},
    {"SPI2", 0x4000'3800, 0x400},  {"USART3", 0x4000'4800, 0x400},
    {"I2C1", 0x4000'5400, 0x400},  {"I2C2", 0x4000'5800, 0x400},
    {"USB", 0x4000'5C00, 0x400},   {"USB/CAN SRAM", 0x4000'6000, 0x400},
    {"bxCAN", 0x4000'6400, 0x400}, {"BKP", 0x4000'6C00, 0x400},
    {"PWR", 0x4000'7000, 0x400},   {"EXTI", 0x4001'0400, 0x400},
    {"GPIOC", 0x4001'1000, 0x400}, {"GPIOD", 0x4001'1400, 0x400},
    {"GPIOE", 0x4001'1800, 0x400}, {"ADC1", 0x4001'2400, 0x400},
    {"ADC2", 0x4001'2800, 0x400},
    {"SPI1", 0x4001'3000, 0x400},  {"USART1", 0x4001'3800, 0x400},
    {"DMA1", 0x4002'0000, 0x400},  {"CRC", 0x4002'3000, 0x400},
};

// The unmodelled block an address falls in, or nullptr (a modelled block, or nothing at all).
constexpr const UnmodelledBlock* unmodelled_block_at(std::uint32_t address) {
  for (const UnmodelledBlock& row : kUnmodelledBlocks) {
    if (address - row.base < row.size) return &row;
  }
  return nullptr;
}

inline constexpr std::uint32_t kUsart2Base = wiring(Block::kUsart2).base;
inline constexpr std::uint32_t kAfioBase = wiring(Block::kAfio).base;
inline constexpr std::uint32_t kGpioaBase = wiring(Block::kGpioa).base;
inline constexpr std::uint32_t kGpiobBase = wiring(Block::kGpiob).base;
inline constexpr std::uint32_t kRccBase = wiring(Block::kRcc).base;
inline constexpr std::uint32_t kFlashInterfaceBase = wiring(Block::kFlashInterface).base;
inline constexpr unsigned kUsart2Irq = static_cast<unsigned>(wiring(Block::kUsart2).irq);
inline constexpr unsigned kRccIrq = static_cast<unsigned>(wiring(Block::kRcc).irq);

}  // namespace sim
