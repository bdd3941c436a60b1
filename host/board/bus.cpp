// The bus: the core's peripheral accesses, looked up in the memory map.
#include "board/board.h"

namespace sim {

namespace {

bool bit_set(std::uint32_t word, unsigned bit) {
  return ((word >> bit) & 1u) != 0;
}

}  // namespace

// Ports A to E in their order.
constexpr Gpio ChipModels::*kPorts[] = {&ChipModels::gpioa, &ChipModels::gpiob, &ChipModels::gpioc,
                                        &ChipModels::gpiod, &ChipModels::gpioe};

const Gpio& Board::gpio(Port port) const {
  return state_.chip.*kPorts[static_cast<unsigned>(port)];
}

Gpio& Board::port_model(Port port) {
  return state_.chip.*kPorts[static_cast<unsigned>(port)];
}

bool Board::clocked(const BlockWiring& row) const {
  switch (row.gate.bus) {
    case GateBus::kApb1:
      return state_.chip.rcc.apb1_enabled(row.gate.bit);
    case GateBus::kApb2:
      return state_.chip.rcc.apb2_enabled(row.gate.bit);
    case GateBus::kAhb:
      return bit_set(state_.chip.rcc.ahbenr(), row.gate.bit);
    default:
      return true;
  }
}

// A block whose bit in APB1RSTR/APB2RSTR is set (the same bit as its clock gate's) is held
// in its reset state: writes are lost (RM0008 7.3.4, 7.3.5).
bool Board::held_in_reset(const BlockWiring& row) const {
  if (row.reset == ResetBy::kBackupDomain) return state_.chip.rcc.backup_domain_held_in_reset();
  switch (row.gate.bus) {
    case GateBus::kApb1:
      return bit_set(state_.chip.rcc.apb1rstr(), row.gate.bit);
    case GateBus::kApb2:
      return bit_set(state_.chip.rcc.apb2rstr(), row.gate.bit);
    default:
      return false;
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
    found = &device(*row);
    if (!found->has_register(offset)) found = nullptr;
  }
  if (found == nullptr) {
    if (state_.unmodelled.insert(address).second) report_unmodelled(address, row, write, t);
    return nullptr;
  }
  gated_off = !clocked(*row) || held_in_reset(*row);
  return found;
}

// Once per unmodelled block of the chip; a hole in a modelled block, or an address in no
// block at all, once per address.
void Board::report_unmodelled(std::uint32_t address, const BlockWiring* row, bool write, Picos t) {
  UnmodelledAccess access{t, address, write, "", false};
  std::string key;
  if (const UnmodelledBlock* block = unmodelled_block_at(address)) {
    access.peripheral = block->name;
    key = block->name;
  } else {
    if (row != nullptr) {
      access.peripheral = row->name;
      access.hole = true;
    }
    key = std::to_string(address);
  }
  if (!state_.unmodelled_reported.insert(key).second) return;
  tell(&BoardObserver::on_unmodelled, access);
}

std::uint32_t Board::bus_read(std::uint32_t address, unsigned size, std::uint64_t cycles) {
  if (!in_peripheral_alias(address)) return register_read(address, size, cycles);
  // The bit alone, from a read of the register that has the read's side effects (an SR read
  // arms the ORE and TC clearing sequences, a DR read takes the received byte).
  const BitBandAccess target = bit_band_access(address, size);
  return (register_read(target.address, size, cycles) >> target.shift) & 1u;
}

// The bus matrix makes an alias write a locked read-modify-write of the register, of the
// alias access's size (Cortex-M3 TRM, bit-banding): the read has its side effects (a DR
// alias write first takes the received byte), and the whole value read goes back with one
// bit changed. The chip's registers are laid out for it:
// write-only registers read 0 (a BSRR or BRR alias write of 1 acts on that pin alone, one of
// 0 on none), CIR's write-1-to-clear bits read 0 (no other flag is cleared), and SR's
// clear-by-0 flags go back as read (only the flag written 0 is cleared). The model does the
// same: a read, then a write, each seen by the observers as the plain access would be.
void Board::bus_write(std::uint32_t address, std::uint32_t value, unsigned size,
                      std::uint64_t cycles) {
  if (!in_peripheral_alias(address)) {
    register_write(address, value, size, cycles);
    return;
  }
  const BitBandAccess target = bit_band_access(address, size);
  const std::uint32_t bit = 1u << target.shift;
  const std::uint32_t read = register_read(target.address, size, cycles);
  register_write(target.address, (value & 1u) != 0 ? read | bit : read & ~bit, size, cycles);
}

std::uint32_t Board::register_read(std::uint32_t address, unsigned size, std::uint64_t cycles) {
  const Picos t = time_at(cycles);
  if (earliest_event() <= t) advance_to(t, cycles);
  std::uint32_t offset = 0;
  bool gated_off = false;
  Device* device = device_at(address, offset, gated_off, false, t);
  // A peripheral without its clock reads as 0.
  const bool ignored = device == nullptr || gated_off;
  const std::uint32_t value = ignored ? 0 : device->read(offset, size, t);
  // A read may change flags (RXNE, the ORE clearing sequence). A lower interrupt line needs
  // no stop; an event brought before the run's end does.
  if (!ignored) end_run_earlier();
  if (!observers_.empty()) {
    const RegisterAccess access{t, cycles, address, value, size, false, ignored};
    tell(&BoardObserver::on_register_access, access);
  }
  return value;
}

void Board::register_write(std::uint32_t address, std::uint32_t value, unsigned size,
                           std::uint64_t cycles) {
  const Picos t = time_at(cycles);
  if (earliest_event() <= t) advance_to(t, cycles);
  std::uint32_t offset = 0;
  bool gated_off = false;
  Device* device = device_at(address, offset, gated_off, true, t);
  const bool ignored = device == nullptr || gated_off;  // lost, as on an unclocked peripheral
  if (ignored) {
    const RegisterAccess access{t, cycles, address, value, size, true, true};
    tell(&BoardObserver::on_register_access, access);
    return;
  }
  const std::uint32_t hz_before = state_.hz;
  const std::uint16_t pins_a_before = state_.pins_a;
  const std::uint16_t pins_b_before = state_.pins_b;
  const std::uint64_t pins_cde_before = cde_levels();
  device->write(offset, value, size, t);
  if (device->take_write_error()) cpu_.refuse_write();
  // A watchdog reset by this store comes before the next instruction.
  if (cpu_.system_control().reset_requested()) cpu_.stop_after_store();
  if (clocks_changed_) update_clocks(t, cycles);
  if (!observers_.empty()) {
    const RegisterAccess access{t, cycles, address, value, size, true, false};
    tell(&BoardObserver::on_register_access, access);
  }
  // The core's run ends at this block's end when its target no longer holds (another clock,
  // an event before it) or a pin changed, which whoever runs the board may be waiting for. A
  // rising interrupt line ends it by itself.
  if (state_.hz != hz_before || state_.pins_a != pins_a_before || state_.pins_b != pins_b_before ||
      cde_levels() != pins_cde_before) {
    cpu_.request_stop();
  } else {
    end_run_earlier();
  }
}

// An access that brought an event before the run's end: the core runs on to the event, its
// target lowered, rather than stopping to be set a new one.
void Board::end_run_earlier() {
  const Picos stop = next_stop();
  if (stop >= run_end_) return;
  run_end_ = stop;
  cpu_.lower_target(cycles_at(stop));
}

}  // namespace sim
