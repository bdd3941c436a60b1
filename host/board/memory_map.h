// Where the chip's peripheral models sit on the bus and how the board wires them: one row per
// register block with its base, its size, its clock gate and its interrupt number. The models
// know none of this; the board looks every access and every interrupt line up here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "chip/rcc.h"

namespace sim {

enum class Block : std::uint8_t { kUsart2, kAfio, kGpioa, kGpiob, kRcc, kFlashInterface };
inline constexpr std::size_t kBlockCount = 6;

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
  int irq;  // the NVIC input its interrupt line drives, or kNoIrq
};

inline constexpr std::array<BlockWiring, kBlockCount> kMemoryMap = {{
    {Block::kUsart2, "USART2", 0x4000'4400, 0x400, GateBus::kApb1, Rcc::kUsart2EnBit, 38},
    {Block::kAfio, "AFIO", 0x4001'0000, 0x400, GateBus::kApb2, Rcc::kAfioEnBit, kNoIrq},
    {Block::kGpioa, "GPIOA", 0x4001'0800, 0x400, GateBus::kApb2, Rcc::kIopaEnBit, kNoIrq},
    {Block::kGpiob, "GPIOB", 0x4001'0C00, 0x400, GateBus::kApb2, Rcc::kIopbEnBit, kNoIrq},
    {Block::kRcc, "RCC", 0x4002'1000, 0x400, GateBus::kNone, 0, 5},
    {Block::kFlashInterface, "FLASH", 0x4002'2000, 0x400, GateBus::kNone, 0, kNoIrq},
}};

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

inline constexpr std::uint32_t kUsart2Base = wiring(Block::kUsart2).base;
inline constexpr std::uint32_t kAfioBase = wiring(Block::kAfio).base;
inline constexpr std::uint32_t kGpioaBase = wiring(Block::kGpioa).base;
inline constexpr std::uint32_t kGpiobBase = wiring(Block::kGpiob).base;
inline constexpr std::uint32_t kRccBase = wiring(Block::kRcc).base;
inline constexpr std::uint32_t kFlashInterfaceBase = wiring(Block::kFlashInterface).base;
inline constexpr unsigned kUsart2Irq = static_cast<unsigned>(wiring(Block::kUsart2).irq);
inline constexpr unsigned kRccIrq = static_cast<unsigned>(wiring(Block::kRcc).irq);

}  // namespace sim
