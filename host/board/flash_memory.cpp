// The flash arrays as the flash interface programs and erases them.
#include <array>

#include "board/board.h"

namespace sim {

bool Board::flash_write(std::uint32_t address, std::uint32_t value, unsigned size,
                        std::uint64_t cycles) {
  const Picos t = time_at(cycles);
  if (earliest_event() <= t) advance_to(t, cycles);
  const std::int64_t offset = CoreMemory::flash_offset(address);
  std::uint16_t current = 0xFFFF;
  cpu_.read_memory(address & ~1u, &current, 2);
  const bool taken = offset >= 0 ? state_.chip.flash.store(FlashInterface::Area::kMain,
                                                           static_cast<std::uint32_t>(offset),
                                                           value, size, current, t)
                                 : state_.chip.flash.store(FlashInterface::Area::kOptionBytes,
                                                           address - CoreMemory::kOptionBytesBase,
                                                           value, size, current, t);
  end_run_earlier();
  return taken;
}

void Board::apply_flash_operation(const FlashInterface::Operation& operation) {
  using Kind = FlashInterface::Operation::Kind;
  const std::array<std::uint8_t, 2> half_word = {static_cast<std::uint8_t>(operation.value),
                                                 static_cast<std::uint8_t>(operation.value >> 8)};
  static const std::array<std::uint8_t, FlashInterface::kFlashSize> kErased = [] {
    std::array<std::uint8_t, FlashInterface::kFlashSize> erased{};
    erased.fill(0xFF);
    return erased;
  }();
  switch (operation.kind) {
    case Kind::kProgram:
      cpu_.write_flash_array(operation.offset, half_word.data(), 2);
      break;
    case Kind::kPageErase:
      cpu_.write_flash_array(operation.offset, kErased.data(), FlashInterface::kPageSize);
      break;
    case Kind::kMassErase:
      cpu_.write_flash_array(0, kErased.data(), FlashInterface::kFlashSize);
      break;
    case Kind::kOptionProgram:
      cpu_.write_option_bytes(operation.offset, half_word.data(), 2);
      break;
    case Kind::kOptionErase:
      cpu_.write_option_bytes(0, kErased.data(), FlashInterface::kOptionBytes);
      if (operation.mass_erase_too) {
        cpu_.write_flash_array(0, kErased.data(), FlashInterface::kFlashSize);
      }
      break;
  }
}

void Board::load_nonvolatile(const std::uint8_t* flash, const std::uint8_t* option_bytes) {
  cpu_.write_flash_array(0, flash, FlashInterface::kFlashSize);
  cpu_.write_option_bytes(0, option_bytes, FlashInterface::kOptionBytes);
  power_up();
}

void Board::load_option_bytes() {
  FlashInterface::OptionBytes bytes{};
  cpu_.read_memory(CoreMemory::kOptionBytesBase, bytes.data(),
                   static_cast<std::uint32_t>(bytes.size()));
  state_.chip.flash.load_option_bytes(bytes);
}

}  // namespace sim
