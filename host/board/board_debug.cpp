// What a debugger needs of the board beyond running it.
#include "board/board.h"

namespace sim {

std::optional<std::uint32_t> Board::peek_register(std::uint32_t address, unsigned size) const {
  if (address >= SystemControl::kBase && address < SystemControl::kBase + SystemControl::kSize) {
    SystemControl copy = cpu_.system_control();
    return copy.read(address - SystemControl::kBase, size);
  }
  // The models are plain values: a copy takes the read's side effects.
  std::uint32_t offset = 0;
  bool gated_off = false;
  Device* device = const_cast<Board*>(this)->device_at(address, offset, gated_off);
  if (device == nullptr) return std::nullopt;
  if (gated_off) return 0;
  const Picos t = now();
  if (device == &usart_) return Usart(usart_).read(offset, size, t);
  if (device == &gpioa_) return Gpio(gpioa_).read(offset, size, t);
  if (device == &gpiob_) return Gpio(gpiob_).read(offset, size, t);
  if (device == &afio_) return Afio(afio_).read(offset, size, t);
  if (device == &rcc_) return Rcc(rcc_).read(offset, size, t);
  if (device == &flash_) return FlashInterface(flash_).read(offset, size, t);
  return std::nullopt;
}

bool Board::poke_register(std::uint32_t address, std::uint32_t value, unsigned size) {
  if (address >= SystemControl::kBase && address < SystemControl::kBase + SystemControl::kSize) {
    cpu_.system_control().write(address - SystemControl::kBase, value, size);
    return true;
  }
  std::uint32_t offset = 0;
  bool gated_off = false;
  if (device_at(address, offset, gated_off) == nullptr) return false;
  bus_write(address, value, size, cpu_.cycles());
  return true;
}

bool Board::program_flash(std::uint32_t address, const void* data, std::uint32_t size) {
  const auto within = [&](std::uint32_t base) {
    return address >= base && address - base <= Cpu::kFlashSize &&
           size <= Cpu::kFlashSize - (address - base);
  };
  if (!within(Cpu::kFlashBase) && !within(0)) return false;
  cpu_.program_flash(address, data, size);
  return true;
}

void Board::run_to_cycle(std::uint64_t cycle) {
  while (cpu_.cycles() < cycle && !cpu_.debug_stop()) {
    sync(now(), cpu_.cycles());
    const std::uint64_t until =
        std::min(cycle, std::max(cycles_at(next_stop()), cpu_.cycles() + 1));
    run_end_ = std::min(time_at(until), next_stop());
    cpu_.run(until);
    run_end_ = 0;
    if (cpu_.system_control().reset_requested()) {
      cpu_.system_control().clear_reset_request();
      system_reset();
    }
  }
  sync(now(), cpu_.cycles());
}

}  // namespace sim
