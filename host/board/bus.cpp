// The bus: the core's peripheral accesses, looked up in the memory map.
#include "board/board.h"

namespace sim {

bool Board::clocked(const BlockWiring& row) const {
  switch (row.gate_bus) {
    case GateBus::kApb1:
      return state_.rcc.apb1_enabled(row.gate_bit);
    case GateBus::kApb2:
      return state_.rcc.apb2_enabled(row.gate_bit);
    default:
      return true;
  }
}

Device& Board::device(Block block) {
  switch (block) {
    case Block::kUsart2:
      return state_.usart;
    case Block::kAfio:
      return state_.afio;
    case Block::kGpioa:
      return state_.gpioa;
    case Block::kGpiob:
      return state_.gpiob;
    case Block::kRcc:
      return state_.rcc;
    default:
      return state_.flash;
  }
}

// The model a register access reaches, or nullptr for an address no model answers (outside
// every block, or a hole inside one), which is reported once.
Device* Board::device_at(std::uint32_t address, std::uint32_t& offset, bool& gated_off, bool write,
                         Picos t) {
  const BlockWiring* row = block_at(address);
  Device* found = nullptr;
  if (row != nullptr) {
    offset = address - row->base;
    found = &device(row->block);
    if (!found->has_register(offset)) found = nullptr;
  }
  if (found == nullptr) {
    if (state_.unmodelled.insert(address).second) {
      for (BoardObserver* o : observers_) o->on_unmodelled(address, write, t);
    }
    return nullptr;
  }
  gated_off = !clocked(*row);
  return found;
}

std::uint32_t Board::bus_read(std::uint32_t address, unsigned size, std::uint64_t cycles) {
  const Picos t = time_at(cycles);
  if (earliest_event() <= t) sync(t, cycles);
  std::uint32_t offset = 0;
  bool gated_off = false;
  Device* device = device_at(address, offset, gated_off, false, t);
  // A peripheral without its clock reads as 0.
  const bool ignored = device == nullptr || gated_off;
  const std::uint32_t value = ignored ? 0 : device->read(offset, size, t);
  // SR and DR reads change flags (RXNE, the ORE clearing sequence). A lower interrupt line
  // needs no stop; an event brought before the run's end does.
  if (device == &state_.usart && !ignored && next_stop() < run_end_) cpu_.request_stop();
  if (!observers_.empty()) {
    const RegisterAccess access{t, cycles, address, value, size, false, ignored};
    for (BoardObserver* o : observers_) o->on_register_access(access);
  }
  return value;
}

void Board::bus_write(std::uint32_t address, std::uint32_t value, unsigned size,
                      std::uint64_t cycles) {
  const Picos t = time_at(cycles);
  if (earliest_event() <= t) sync(t, cycles);
  std::uint32_t offset = 0;
  bool gated_off = false;
  Device* device = device_at(address, offset, gated_off, true, t);
  const bool ignored = device == nullptr || gated_off;  // lost, as on an unclocked peripheral
  if (log_writes_) write_log_.push_back({t, cycles, address, value, size, ignored});
  if (ignored) {
    const RegisterAccess access{t, cycles, address, value, size, true, true};
    for (BoardObserver* o : observers_) o->on_register_access(access);
    return;
  }
  const std::uint32_t hz_before = state_.hz;
  const std::uint16_t pins_a_before = state_.pins_a;
  const std::uint16_t pins_b_before = state_.pins_b;
  device->write(offset, value, size, t);
  if (device == &state_.rcc || device == &state_.flash) update_clocks(t, cycles);
  if (!observers_.empty()) {
    const RegisterAccess access{t, cycles, address, value, size, true, false};
    for (BoardObserver* o : observers_) o->on_register_access(access);
  }
  // The core's run ends at this block's end when its target no longer holds (another clock,
  // an event before it) or a pin changed, which whoever runs the board may be waiting for. A
  // rising interrupt line ends it by itself.
  if (state_.hz != hz_before || state_.pins_a != pins_a_before || state_.pins_b != pins_b_before ||
      next_stop() < run_end_) {
    cpu_.request_stop();
  }
}

}  // namespace sim
