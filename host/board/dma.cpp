// DMA1 on the board: its master port on the bus matrix, and the request lines of the blocks
// that raise them (memory_map.h's request map).
#include <array>
#include <cstring>
#include <iterator>

#include "board/board.h"

namespace sim {

namespace {

constexpr std::uint32_t kApb1Base = 0x4000'0000;
constexpr std::uint32_t kApb2Base = 0x4001'0000;
constexpr std::uint32_t kAhbBase = 0x4001'8000;
constexpr std::uint32_t kPeripheralsEnd = Cpu::kPeripheralBase + Cpu::kPeripheralSize;

}  // namespace

void Board::connect_dma() {
  state_.chip.dma1.bus.connect([this](DmaAccess& access) { dma_access(access); });
  for (std::size_t i = 0; i < std::size(kDmaRequests); ++i) {
    const DmaRequestWiring& row = kDmaRequests[i];
    const unsigned channel = row.channel - 1;
    const unsigned input = dma_request_input(i);
    Line<bool, Picos>* line = device(wiring(row.block)).dma_request(row.request);
    if (row.event) {
      line->connect([this, channel, input](bool level, Picos t) {
        if (level) state_.chip.dma1.pulse_request(channel, input, t);
      });
    } else {
      line->connect([this, channel, input](bool level, Picos t) {
        state_.chip.dma1.set_request(channel, input, level, t);
      });
    }
  }
}

// After a reset: each level request as the blocks' reset state has it.
void Board::drive_dma_requests(Picos t) {
  for (std::size_t i = 0; i < std::size(kDmaRequests); ++i) {
    const DmaRequestWiring& row = kDmaRequests[i];
    if (row.event) continue;  // an event is no level to restore
    state_.chip.dma1.set_request(row.channel - 1, dma_request_input(i),
                                 device(wiring(row.block)).dma_request_level(row.request), t);
  }
}

// The slaves the controller reaches and what an access costs it, in HCLK cycles: SRAM and the
// AHB blocks one, flash one and its wait states, an APB block the bridge's two and one cycle of
// the bus's own clock. Flash is read only; the core's private bus, the bit-band aliases (the
// core's own) and the reserved addresses answer with a bus error (RM0008 13.3.6). A block the
// chip has but no model answers reads 0, as it does for the core.
void Board::dma_access(DmaAccess& access) {
  const std::uint32_t address = access.address;
  const unsigned size = access.size;
  access.error = true;
  access.cycles = 1;
  if (address - Cpu::kRamBase < Cpu::kRamSize) {
    std::array<std::uint8_t, 4> bytes{};
    if (access.write) {
      std::memcpy(bytes.data(), &access.value, size);
      access.error = !cpu_.write_memory(address, bytes.data(), size);
    } else {
      access.error = !cpu_.read_memory(address, bytes.data(), size);
      access.value = 0;
      std::memcpy(&access.value, bytes.data(), size);
    }
    return;
  }
  if (CoreMemory::flash_offset(address) >= 0 || CoreMemory::in_trap(address) ||
      address - CoreMemory::kOptionBytesBase < CoreMemory::kOptionBytesSize) {
    if (access.write) return;
    access.cycles = 1 + state_.chip.flash.latency();
    std::array<std::uint8_t, 4> bytes{};
    access.error = !cpu_.read_memory(address, bytes.data(), size);
    access.value = 0;
    std::memcpy(&access.value, bytes.data(), size);
    return;
  }
  if (address < Cpu::kPeripheralBase || address >= kPeripheralsEnd) return;
  const BlockWiring* row = block_at(address);
  if (row == nullptr && unmodelled_block_at(address) == nullptr) return;  // reserved
  access.error = false;
  if (address < kApb2Base) {
    access.cycles = 2 + state_.hz / state_.pclk1_hz;
  } else if (address < kAhbBase) {
    access.cycles = 2 + state_.hz / state_.pclk2_hz;
  }
  static_assert(kApb1Base == Cpu::kPeripheralBase);
  std::uint32_t offset = 0;
  bool gated_off = false;
  Device* device = device_at(address, offset, gated_off, access.write, access.at);
  if (device == nullptr || gated_off) {
    // Lost, or read as 0, as on an unclocked or unmodelled block.
    if (!access.write) access.value = 0;
    return;
  }
  if (access.write) {
    device->write(offset, access.value, size, access.at);
  } else {
    access.value = device->read(offset, size, access.at);
  }
}

}  // namespace sim
