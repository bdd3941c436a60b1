#include "board/board.h"

#include <algorithm>

namespace sim {

Board::Board(const std::string& image_path, const BoardConfig& config)
    : Board(load_elf(image_path, Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize),
            config) {}

Board::Board(const ElfImage& image, const BoardConfig& config)
    : image_(image), config_(config), cpu_(*this) {
  cpu_.load(image_);
  cpu_.set_observer(this);
  connect_lines();
  connect_timer_lines();
  power_up();
}

Board::~Board() = default;

void Board::power_up() {
  reset_chip_peripherals(config_.rcc);
  // The debug blocks are reset at power-up only, not by SYSRESETREQ (ARMv7-M C1.6).
  state_.demcr = Demcr{};
  state_.dwt = Dwt{};
  state_.dbgmcu = Dbgmcu{};
  state_.module = Btm222(config_.module);
  state_.terminal = Terminal{};

  state_.base_time = 0;
  state_.base_cycles = 0;
  state_.hz = state_.rcc.hclk_hz();
  state_.pclk1_hz = state_.rcc.pclk1_hz();
  state_.clock_faults = 0;
  state_.faults.clear();
  state_.unmodelled.clear();
  state_.unmodelled_reported.clear();
  write_log_.clear();

  cpu_.set_fast_forward(config_.fast_forward);
  cpu_.power_up(config_.seed);
  state_.base_cycles = cpu_.cycles();
  state_.module.set_reset_input(state_.gpioa.pin_level(0), 0);
  state_.pins_a = state_.gpioa.levels();
  state_.pins_b = state_.gpiob.levels();
  for (BoardObserver* o : observers_) o->on_reset(ResetKind::kPowerUp, 0);
}

void Board::system_reset() {
  // SYSRESETREQ: the chip resets, SRAM and the module keep their state.
  const Picos t = now();
  // A software reset also drives NRST low, so PINRSTF joins SFTRSTF (RM0008 7.1.2, 7.3.10).
  const std::uint32_t flags = state_.rcc.reset_flags() | Rcc::kSftRstF | Rcc::kPinRstF;
  reset_chip_peripherals(state_.rcc.config());
  state_.rcc.set_reset_flags(flags);
  cpu_.reset();
  for (BoardObserver* o : observers_) o->on_reset(ResetKind::kSystem, t);
  update_clocks(t, cpu_.cycles());
  drive_lines(t);
}

// The chip's peripheral models in their reset state, and the board's fixed levels on port A.
void Board::reset_chip_peripherals(Rcc::Config rcc_config) {
  state_.rcc = Rcc(rcc_config);
  state_.flash = FlashInterface{};
  state_.gpioa = Gpio{};
  state_.gpiob = Gpio{};
  state_.afio = Afio{};
  state_.systick = SysTick{};
  state_.usart = Usart(state_.rcc.pclk1_hz());
  for (Block block : kTimerBlocks) timer(block).reset();
  // The board's pull-up on the module's reset line; the module's TX idles high on PA3.
  state_.gpioa.set_external_pull_up(0, true);
  state_.gpioa.set_input_level(3, true);
  state_.gpioa.set_alternate_level(2, true);
}

bool Board::connect_terminal() {
  const Picos t = now();
  sync(t, cpu_.cycles());
  const bool accepted = state_.module.connect(t);
  sync(t, cpu_.cycles());
  return accepted;
}

void Board::disconnect_terminal() {
  const Picos t = now();
  sync(t, cpu_.cycles());
  state_.module.disconnect(t);
  sync(t, cpu_.cycles());
}

void Board::terminal_send(std::string_view bytes) {
  const Picos t = now();
  sync(t, cpu_.cycles());
  state_.terminal.send(bytes, t);
  sync(t, cpu_.cycles());
}

void Board::receive_on_usart2_now(std::uint8_t byte) {
  const Picos t = now();
  sync(t, cpu_.cycles());
  state_.usart.receive_byte_now(byte, t);
  sync(t, cpu_.cycles());
}

std::uint8_t Board::leds() const {
  return static_cast<std::uint8_t>(state_.gpiob.levels() >> 8);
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
  c.rx_overruns = state_.usart.overruns();
  c.rx_noise_errors = state_.usart.noise_errors();
  c.faults = state_.faults.size();
  return c;
}

Board::Snapshot Board::snapshot() const {
  return Snapshot{cpu_.save(), state_};
}

void Board::restore(const Snapshot& snapshot) {
  cpu_.restore(snapshot.cpu);
  state_ = snapshot.state;
}

}  // namespace sim
