// What a debugger needs of the board beyond running it.
#include "board/board.h"

namespace sim {

std::optional<std::uint32_t> Board::peek_register(std::uint32_t address, unsigned size) const {
  if (in_peripheral_alias(address)) {
    const BitBandAccess target = bit_band_access(address, size);
    const auto value = peek_register(target.address, size);
    if (!value) return std::nullopt;
    return (*value >> target.shift) & 1u;
  }
  // SysTick and DEMCR sit in the system control space but are the board's.
  const BlockWiring* row = block_at(address);
  if (row == nullptr && address >= SystemControl::kBase &&
      address < SystemControl::kBase + SystemControl::kSize) {
    return cpu_.system_control().read(address - SystemControl::kBase, size);
  }
  if (row == nullptr) return std::nullopt;
  const std::uint32_t offset = address - row->base;
  const Device& model = device(*row);
  if (!model.has_register(offset)) return std::nullopt;
  if (!clocked(*row)) return 0;  // as the core reads an unclocked block
  return model.peek(offset, size, now());
}

bool Board::poke_register(std::uint32_t address, std::uint32_t value, unsigned size) {
  const BlockWiring* row = block_at(address);
  if (row == nullptr && address >= SystemControl::kBase &&
      address < SystemControl::kBase + SystemControl::kSize) {
    cpu_.system_control().write(address - SystemControl::kBase, value, size);
    return true;
  }
  // An alias word is written as the core writes it: a read-modify-write of its register.
  const std::uint32_t target = in_peripheral_alias(address) ? bit_band_bit(address).byte : address;
  if (target != address) row = block_at(target);
  if (row == nullptr || !device(*row).has_register(target - row->base)) return false;
  bus_write(address, value, size, cpu_.cycles());
  return true;
}

bool Board::program_flash(std::uint32_t address, const void* data, std::uint32_t size) {
  const auto within = [&](std::uint32_t base) {
    // The offset is bounded first so that the subtraction cannot wrap: 16 bytes before the end,
    // size may be at most 16.
    return address >= base && address - base <= Cpu::kFlashSize &&
           size <= Cpu::kFlashSize - (address - base);
  };
  if (!within(Cpu::kFlashBase) && !within(0)) return false;
  cpu_.program_flash(address, data, size);
  return true;
}

void Board::run_to_cycle(std::uint64_t cycle) {
  // An observer's request_stop() only cuts one pass short; the loop goes on to its target.
  while (cpu_.cycles() < cycle && !cpu_.debug_stop()) {
    sync(now(), cpu_.cycles());
    // At least one cycle ahead, or an event due now would stall the loop: at cycle 1000 with a
    // stop at 1000, the target is 1001.
    const std::uint64_t until =
        std::min(cycle, std::max(cycles_at(next_stop()), cpu_.cycles() + 1));
    // The earlier of the two, so that a stop already known does not pass for one that a register
    // read has just brought forward.
    run_end_ = std::min(time_at(until), next_stop());
    cpu_.run(until);
    run_end_ = 0;
    take_reset_request();
  }
  // Delivers the events due by the cycle reached, even when the loop never ran.
  sync(now(), cpu_.cycles());
}

}  // namespace sim
