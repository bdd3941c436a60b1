#include "board/board.h"

#include <algorithm>

namespace sim {

Board::Board(const std::string& image_path, const BoardConfig& config)
    : Board(load_elf(image_path, Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize),
            config) {}

Board::Board(const ElfImage& image, const BoardConfig& config)
    : image_(image), config_(config), cpu_(*this) {
  std::size_t timed = 0;
  for (std::size_t i = 0; i < kBlockCount; ++i) {
    devices_[i] = &kMemoryMap[i].model->get(state_.chip);
    if (kMemoryMap[i].model->timed) timed_devices_[timed++] = devices_[i];
  }
  cpu_.load(image_);
  cpu_.set_observer(this);
  connect_lines();
  power_up();
  state_.chip.spi1.set_loopback((config_.spi_loopback & 1u) != 0);
  state_.chip.spi2.set_loopback((config_.spi_loopback & 2u) != 0);
  for (const auto& [channel, volts] : config_.analog_inputs) {
    state_.chip.adc1.set_input(channel, volts);
    state_.chip.adc2.set_input(channel, volts);
  }
}

Board::~Board() = default;

void Board::power_up() {
  state_.chip.rcc = Rcc(config_.rcc);  // the crystal may have changed since the last one
  state_.chip.pwr = Pwr{};             // its wake-up flags survive system resets alone
  reset_chip_peripherals(ResetBy::kPowerUp);
  for (const PinDrive& drive : config_.pins) {
    if (drive.pin != PinName{Port::kA, 3}) {
      port_model(drive.pin.port).set_input_level(drive.pin.pin, drive.level);
    }
  }
  set_backup_access(false);
  state_.module = Btm222(config_.module);
  state_.terminal = Terminal{};
  state_.usart1_port = SerialPort(config_.usart1_port_baud);
  state_.usart3_port = SerialPort(config_.usart3_port_baud);

  state_.base_time = 0;
  state_.base_cycles = 0;
  hand_clocks(0, true);
  clocks_changed_ = true;  // the core's flash timing, taken at the first stop
  state_.clock_faults = 0;
  state_.reset_cause = ResetKind::kSystem;
  state_.resets = {};
  state_.low_power = BoardState::LowPower::kNone;
  state_.standby_wake = false;
  state_.slept = {};
  state_.faults.clear();
  state_.fault_count = 0;
  state_.unmodelled.clear();
  state_.unmodelled_reported.clear();
  write_log_.clear();

  cpu_.set_fast_forward(config_.fast_forward);
  cpu_.power_up(config_.seed);
  state_.base_cycles = cpu_.cycles();
  state_.module.set_reset_input(state_.chip.gpioa.pin_level(0), 0);
  state_.pins_a = state_.chip.gpioa.levels();
  state_.pins_b = state_.chip.gpiob.levels();
  for (unsigned i = 0; i < 3; ++i) state_.pins_cde[i] = 0;
  select_exti_pins(0);
  tell(&BoardObserver::on_reset, ResetKind::kPowerUp, 0);
}

void Board::system_reset(ResetKind cause) {
  // The chip resets, SRAM and the module keep their state.
  const Picos t = now();
  // Every internal reset also drives NRST low, so PINRSTF joins its own flag (RM0008 7.1.2,
  // figure 4, 7.3.10).
  std::uint32_t flags = state_.chip.rcc.reset_flags() | Rcc::kPinRstF;
  switch (cause) {
    case ResetKind::kIndependentWatchdog:
      flags |= Rcc::kIwdgRstF;
      break;
    case ResetKind::kWindowWatchdog:
      flags |= Rcc::kWwdgRstF;
      break;
    case ResetKind::kStandbyWakeup:
      flags &= ~Rcc::kPinRstF;
      flags |= state_.chip.rcc.reset_flags() & Rcc::kPinRstF;
      break;
    default:
      flags |= Rcc::kSftRstF;
      break;
  }
  ++state_.resets[static_cast<unsigned>(cause)];
  const bool from_standby = state_.low_power == BoardState::LowPower::kStandby;
  reset_chip_peripherals(ResetBy::kSystem);
  // Leaving Standby: SRAM lost, PWR_CSR tells why (RM0008 5.3.5).
  if (from_standby) {
    cpu_.lose_ram(config_.seed + state_.resets[static_cast<unsigned>(cause)] + 1);
    state_.chip.pwr.set_standby_flags(cause == ResetKind::kStandbyWakeup);
  }
  state_.low_power = BoardState::LowPower::kNone;
  state_.standby_wake = false;
  state_.chip.rcc.set_reset_flags(flags);
  cpu_.reset();
  tell(&BoardObserver::on_reset, cause, t);
  update_clocks(t, cpu_.cycles());
  drive_lines(t);
}

// A power-up resets every block; a system reset all but the debug blocks, and only the bus
// interface of those in the backup domain.
void Board::reset_chip_peripherals(ResetBy by) {
  for (const BlockWiring& row : kMemoryMap) {
    if (by == ResetBy::kPowerUp || row.reset == ResetBy::kSystem) {
      device(row).reset();
    } else if (row.reset == ResetBy::kBackupDomain) {
      device(row).reset_interface(now());
    }
  }
  // An operation under way ends with the reset; the option bytes load anew.
  load_option_bytes();
  cpu_.set_flash_busy(false);
  // The board's pull-up on the module's reset line; the module's TX idles high on PA3.
  state_.chip.gpioa.set_external_pull_up(0, true);
  state_.chip.gpioa.set_input_level(3, true);
  state_.chip.gpioa.set_alternate_level(2, true);
  // The host port's TX idles high on USART1's RX pin. USART3's, PB11, is an LED's here.
  state_.chip.gpioa.set_input_level(10, true);
}

bool Board::connect_terminal() {
  const Picos t = now();
  advance_to(t, cpu_.cycles());
  const bool accepted = state_.module.connect(t);
  advance_to(t, cpu_.cycles());
  return accepted;
}

void Board::disconnect_terminal() {
  const Picos t = now();
  advance_to(t, cpu_.cycles());
  state_.module.disconnect(t);
  advance_to(t, cpu_.cycles());
}

void Board::terminal_send(std::string_view bytes) {
  const Picos t = now();
  advance_to(t, cpu_.cycles());
  state_.terminal.send(bytes, t);
  advance_to(t, cpu_.cycles());
}

void Board::receive_on_usart2_now(std::uint8_t byte) {
  const Picos t = now();
  advance_to(t, cpu_.cycles());
  state_.chip.usart2.receive_byte_now(byte, t);
  advance_to(t, cpu_.cycles());
}

std::uint8_t Board::leds() const {
  return static_cast<std::uint8_t>(state_.chip.gpiob.levels() >> 8);
}

BoardCounters Board::counters() const {
  BoardCounters c;
  c.instructions = cpu_.instructions();
  c.skipped_instructions = cpu_.skipped_instructions();
  c.cycles = cpu_.cycles();
  c.skipped_cycles = cpu_.skipped_cycles();
  c.virtual_time = now();
  c.stack_high_water_bytes =
      cpu_.initial_sp() >= cpu_.lowest_sp() ? cpu_.initial_sp() - cpu_.lowest_sp() : 0;
  c.rx_overruns = state_.chip.usart2.overruns();
  c.rx_noise_errors = state_.chip.usart2.noise_errors();
  c.faults = state_.fault_count;
  c.resets_software = state_.resets[static_cast<unsigned>(ResetKind::kSystem)];
  c.resets_iwdg = state_.resets[static_cast<unsigned>(ResetKind::kIndependentWatchdog)];
  c.resets_wwdg = state_.resets[static_cast<unsigned>(ResetKind::kWindowWatchdog)];
  c.resets_standby = state_.resets[static_cast<unsigned>(ResetKind::kStandbyWakeup)];
  c.sleep_time = state_.slept[0];
  c.stop_time = state_.slept[1];
  c.standby_time = state_.slept[2];
  return c;
}

Board::Snapshot Board::snapshot() const {
  return Snapshot{cpu_.save(), state_};
}

std::size_t Board::Snapshot::bytes() const {
  // A node of a std::set costs its value and about four pointers.
  constexpr std::size_t kNode = 4 * sizeof(void*);
  std::size_t total = sizeof(Snapshot) + cpu.heap_bytes() + state.module.heap_bytes() +
                      state.usart1_port.heap_bytes() + state.usart3_port.heap_bytes() +
                      state.terminal.heap_bytes() + state.faults.capacity() * sizeof(BoardFault) +
                      state.unmodelled.size() * (kNode + sizeof(std::uint32_t));
  for (const BoardFault& f : state.faults) total += f.message.capacity();
  for (const std::string& name : state.unmodelled_reported)
    total += kNode + sizeof(std::string) + name.capacity();
  return total;
}

void Board::restore(const Snapshot& snapshot) {
  cpu_.restore(snapshot.cpu);
  state_ = snapshot.state;
  clocks_changed_ = true;
  cpu_.set_flash_busy(state_.chip.flash.busy());
}

}  // namespace sim
