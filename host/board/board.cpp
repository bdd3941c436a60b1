#include "board/board.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint32_t kMaxSysclk = FlashInterface::kMaxSysclkHz;

bool drives_alternate_output(const Gpio& gpio, unsigned pin) {
  const PinMode mode = gpio.pin_mode(pin);
  return mode.is_output() && mode.is_alternate();
}

}  // namespace

Board::Board(const std::string& image_path, const BoardConfig& config)
    : Board(load_elf(image_path, Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize),
            config) {}

Board::Board(const ElfImage& image, const BoardConfig& config)
    : image_(image), config_(config), cpu_(*this), rcc_(Rcc::Config{}), module_(config.module) {
  cpu_.load(image_);
  cpu_.set_observer(this);
  connect_lines();
  power_up();
}

Board::~Board() = default;

void Board::power_up() {
  reset_chip_peripherals(config_.rcc);
  module_ = Btm222(config_.module);
  terminal_ = Terminal{};

  base_time_ = 0;
  base_cycles_ = 0;
  hz_ = rcc_.sysclk_hz();
  pclk1_hz_ = rcc_.pclk1_hz();
  clock_fault_ = false;
  faults_.clear();
  unmodelled_.clear();
  write_log_.clear();

  cpu_.set_fast_forward(config_.fast_forward);
  cpu_.power_up(config_.seed);
  base_cycles_ = cpu_.cycles();
  module_.set_reset_input(gpioa_.pin_level(0), 0);
  pins_a_ = gpioa_.levels();
  pins_b_ = gpiob_.levels();
  for (BoardObserver* o : observers_) o->on_reset(ResetKind::kPowerUp, 0);
}

void Board::system_reset() {
  // SYSRESETREQ: the chip resets, SRAM and the module keep their state.
  const Picos t = now();
  reset_chip_peripherals(rcc_.config());
  cpu_.reset();
  for (BoardObserver* o : observers_) o->on_reset(ResetKind::kSystem, t);
  update_clocks(t, cpu_.cycles());
  drive_lines(t);
}

// The chip's peripheral models in their reset state, and the board's fixed levels on port A.
void Board::reset_chip_peripherals(Rcc::Config rcc_config) {
  rcc_ = Rcc(rcc_config);
  flash_ = FlashInterface{};
  gpioa_ = Gpio{};
  gpiob_ = Gpio{};
  afio_ = Afio{};
  usart_ = Usart(rcc_.pclk1_hz());
  // The board's pull-up on the module's reset line; the module's TX idles high on PA3.
  gpioa_.set_external_pull_up(0, true);
  gpioa_.set_input_level(3, true);
  gpioa_.set_alternate_level(2, true);
}

// ---------------------------------------------------------------------------------------
// Time

Picos Board::time_at(std::uint64_t cycles) const {
  if (cycles >= base_cycles_) return base_time_ + cycles_to_picos(cycles - base_cycles_, hz_);
  // A clock change made inside a block cut short by a landing is dated at the block's end,
  // a few cycles past where the core now stands.
  const Picos back = cycles_to_picos(base_cycles_ - cycles, hz_);
  return back < base_time_ ? base_time_ - back : 0;
}

std::uint64_t Board::cycles_at(Picos t) const {
  if (t <= base_time_) return base_cycles_;
  return base_cycles_ + picos_to_cycles_ceil(t - base_time_, hz_);
}

Picos Board::earliest_event() const {
  return std::min({rcc_.next_event(), usart_.next_event(), module_.next_event(),
                   terminal_.next_event(), flash_.next_event()});
}

Picos Board::hidden_event() const {
  return std::min(module_.next_event(), terminal_.next_event());
}

// The core need not stop for the module's and the terminal's events: nothing of theirs shows
// in a register before USART2 has sampled the stop bit of a frame the module starts, at the
// earliest at the event itself. So the core stops at the chip's own events, and for the others
// by that lead at the latest, and sync() takes them at their own times.
Picos Board::next_stop() const {
  Picos stop = std::min({rcc_.next_event(), usart_.next_event(), flash_.next_event()});
  const Picos hidden = hidden_event();
  if (hidden < stop) {
    const Picos bit = usart_.bit_time();
    const Picos lead = bit == 0 ? 0 : stop_bit_sampled(Frame{0, bit, 0}, bit) - bit;
    stop = hidden > kNever - lead ? stop : std::min(stop, hidden + lead);
  }
  return stop;
}

void Board::run_until(Picos deadline) {
  run_until([] { return false; }, deadline);
}

bool Board::run_until(const std::function<bool()>& done, Picos deadline) {
  stop_requested_ = false;
  for (;;) {
    const Picos t = now();
    sync(t, cpu_.cycles());
    if (done()) return true;
    if (t >= deadline || stop_requested_) return false;
    std::uint64_t target = cycles_at(std::min(deadline, next_stop()));
    if (target <= cpu_.cycles()) target = cpu_.cycles() + 1;
    run_end_ = std::min(time_at(target), next_stop());
    cpu_.run(target);
    run_end_ = 0;
    if (cpu_.system_control().reset_requested()) {
      cpu_.system_control().clear_reset_request();
      system_reset();
    }
  }
}

void Board::run_instructions(std::uint64_t instructions) {
  const std::uint64_t target = cpu_.cycles() + instructions;
  stop_requested_ = false;
  while (cpu_.cycles() < target && !stop_requested_) {
    sync(now(), cpu_.cycles());
    const std::uint64_t until =
        std::min(target, std::max(cycles_at(next_stop()), cpu_.cycles() + 1));
    run_end_ = std::min(time_at(until), next_stop());
    cpu_.run(until);
    run_end_ = 0;
  }
  sync(now(), cpu_.cycles());
}

void Board::sync(Picos t, std::uint64_t cycles) {
  // The module's and the terminal's events since the last stop, each at its own time, as
  // long as none of the chip's own comes first.
  for (Picos e = hidden_event(); e < t && e < next_visible_event(); e = hidden_event()) {
    settle(e, cycles_at(e));
  }
  settle(t, cycles);
}

Picos Board::next_visible_event() const {
  return std::min({rcc_.next_event(), usart_.next_event(), flash_.next_event()});
}

// Each model pushes what it drives as it changes, so one pass brings everything to `t`; a
// model handed something due at once settles it itself.
void Board::settle(Picos t, std::uint64_t cycles) {
  rcc_.advance(t);
  update_clocks(t, cycles);
  flash_.advance(t);
  usart_.advance(t);
  module_.advance(t);
  terminal_.advance(t);
}

void Board::update_clocks(Picos t, std::uint64_t cycles) {
  const std::uint32_t hz = rcc_.sysclk_hz();
  if (hz != hz_) {
    base_time_ = t;
    base_cycles_ = cycles;
    hz_ = hz;
  }
  const bool fault = hz_ > kMaxSysclk || !FlashInterface::wait_states_allow(flash_.latency(), hz_);
  if (fault && !clock_fault_) {
    BoardFault report_fault{
        hz_ > kMaxSysclk ? BoardFault::Kind::kSysclkTooHigh : BoardFault::Kind::kFlashWaitStates, t,
        "", std::nullopt};
    report_fault.message = hz_ > kMaxSysclk
                               ? "SYSCLK " + std::to_string(hz_) + " Hz is above the chip's 72 MHz"
                               : "SYSCLK " + std::to_string(hz_) + " Hz with " +
                                     std::to_string(flash_.latency()) +
                                     " flash wait state(s): the core would read wrong instructions";
    report(report_fault);
  }
  clock_fault_ = fault;
  const std::uint32_t pclk1 = rcc_.pclk1_hz();
  if (pclk1 != pclk1_hz_) {
    pclk1_hz_ = pclk1;
    usart_.set_pclk_hz(pclk1, t);
  }
}

// ---------------------------------------------------------------------------------------
// Wiring: where each model's lines go

void Board::connect_lines() {
  usart_.irq.connect([this](bool level) { cpu_.set_irq_line(kUsart2Irq, level); });
  rcc_.irq.connect([this](bool level) { cpu_.set_irq_line(kRccIrq, level); });
  usart_.tx.connect([this](const Frame& frame) { usart_sent(frame); });
  module_.tx.connect([this](const Frame& frame) { module_sent(frame); });
  gpioa_.levels_changed.connect(
      [this](std::uint16_t levels, Picos t) { port_a_changed(levels, t); });
  gpiob_.levels_changed.connect(
      [this](std::uint16_t levels, Picos t) { port_b_changed(levels, t); });
  terminal_.sent.connect([this](std::uint8_t byte, Picos t) {
    module_.from_terminal(byte, t);
    for (BoardObserver* o : observers_) o->on_terminal_sent(byte, t);
  });
  module_.to_terminal.connect([this](std::uint8_t byte, Picos t) {
    terminal_.receive_byte(byte, t);
    for (BoardObserver* o : observers_) o->on_terminal_received(byte, t);
  });
}

// After a reset the models start from their reset state without pushing it: drive every line
// from it once.
void Board::drive_lines(Picos t) {
  port_a_changed(gpioa_.levels(), t);
  port_b_changed(gpiob_.levels(), t);
  cpu_.set_irq_line(kUsart2Irq, usart_.irq_line());
  cpu_.set_irq_line(kRccIrq, rcc_.irq_line());
}

// USART2 TX reaches the module only through PA2 as an alternate-function output (and not
// remapped to PD5).
void Board::usart_sent(const Frame& frame) {
  const bool wired = drives_alternate_output(gpioa_, 2) && !afio_.usart2_remapped() &&
                     clocked(wiring(Block::kGpioa));
  if (!wired) return;
  module_.receive_frame(frame, frame.start);
  for (BoardObserver* o : observers_) o->on_frame(Direction::kToModule, frame);
}

// The module's TX drives PA3; USART2 RX listens there unless the pin is an output.
void Board::module_sent(const Frame& frame) {
  for (BoardObserver* o : observers_) o->on_frame(Direction::kFromModule, frame);
  if (!gpioa_.pin_mode(3).is_output() && !afio_.usart2_remapped()) {
    usart_.receive_frame(frame, frame.start);
  }
}

void Board::port_a_changed(std::uint16_t levels, Picos t) {
  const std::uint16_t changed = levels ^ pins_a_;
  pins_a_ = levels;
  if ((changed & 1u) != 0) module_.set_reset_input((levels & 1u) != 0, t);
  for (unsigned pin : {0u, 2u, 3u}) {
    if ((changed >> pin) & 1u) {
      for (BoardObserver* o : observers_) o->on_pin(Port::kA, pin, (levels >> pin) & 1u, t);
    }
  }
}

void Board::port_b_changed(std::uint16_t levels, Picos t) {
  const std::uint16_t changed = levels ^ pins_b_;
  pins_b_ = levels;
  for (unsigned pin = 8; pin < 16; ++pin) {
    if ((changed >> pin) & 1u) {
      const bool level = (levels >> pin) & 1u;
      for (BoardObserver* o : observers_) {
        o->on_pin(Port::kB, pin, level, t);
        o->on_led(static_cast<int>(pin) - 7, level, t);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Bus

bool Board::clocked(const BlockWiring& row) const {
  switch (row.gate_bus) {
    case GateBus::kApb1:
      return rcc_.apb1_enabled(row.gate_bit);
    case GateBus::kApb2:
      return rcc_.apb2_enabled(row.gate_bit);
    default:
      return true;
  }
}

Device& Board::device(Block block) {
  switch (block) {
    case Block::kUsart2:
      return usart_;
    case Block::kAfio:
      return afio_;
    case Block::kGpioa:
      return gpioa_;
    case Block::kGpiob:
      return gpiob_;
    case Block::kRcc:
      return rcc_;
    default:
      return flash_;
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
    if (unmodelled_.insert(address).second) {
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
  if (device == &usart_ && !ignored && next_stop() < run_end_) cpu_.request_stop();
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
  const std::uint32_t hz_before = hz_;
  const std::uint16_t pins_a_before = pins_a_;
  const std::uint16_t pins_b_before = pins_b_;
  device->write(offset, value, size, t);
  if (device == &rcc_ || device == &flash_) update_clocks(t, cycles);
  if (!observers_.empty()) {
    const RegisterAccess access{t, cycles, address, value, size, true, false};
    for (BoardObserver* o : observers_) o->on_register_access(access);
  }
  // The core's run ends at this block's end when its target no longer holds (another clock,
  // an event before it) or a pin changed, which whoever runs the board may be waiting for. A
  // rising interrupt line ends it by itself.
  if (hz_ != hz_before || pins_a_ != pins_a_before || pins_b_ != pins_b_before ||
      next_stop() < run_end_) {
    cpu_.request_stop();
  }
}

// ---------------------------------------------------------------------------------------
// Handler accounting

void Board::on_exception_entry(unsigned exception, bool tail_chained, std::uint64_t cycle) {
  const Picos t = time_at(cycle);
  const ExceptionEvent event{exception, tail_chained, cycle, t};
  for (BoardObserver* o : observers_) {
    o->on_exception_entry(event);
    o->on_interrupt(exception, t);
  }
}

void Board::on_exception_return(unsigned exception, std::uint64_t cycle) {
  const ExceptionEvent event{exception, false, cycle, time_at(cycle)};
  for (BoardObserver* o : observers_) o->on_exception_return(event);
}

void Board::on_fault(const CpuFault& fault) {
  report({BoardFault::Kind::kCpu, time_at(fault.cycle),
          fault.describe() + " (" + image_.describe(fault.pc) + ")", fault});
}

void Board::report(BoardFault fault) {
  faults_.push_back(std::move(fault));
  for (BoardObserver* o : observers_) o->on_fault(faults_.back());
}

// ---------------------------------------------------------------------------------------
// Terminal, queries, snapshots

bool Board::connect_terminal() {
  const Picos t = now();
  sync(t, cpu_.cycles());
  const bool accepted = module_.connect(t);
  sync(t, cpu_.cycles());
  return accepted;
}

void Board::disconnect_terminal() {
  const Picos t = now();
  sync(t, cpu_.cycles());
  module_.disconnect(t);
  sync(t, cpu_.cycles());
}

void Board::terminal_send(std::string_view bytes) {
  const Picos t = now();
  sync(t, cpu_.cycles());
  terminal_.send(bytes, t);
  sync(t, cpu_.cycles());
}

void Board::receive_on_usart2_now(std::uint8_t byte) {
  const Picos t = now();
  sync(t, cpu_.cycles());
  const Picos bit = usart_.bit_time();
  // A frame whose stop bit the receiver samples exactly now.
  const Picos offset = stop_bit_sampled(Frame{0, bit, byte}, bit);
  const Frame frame{t >= offset ? t - offset : 0, bit, byte};
  usart_.receive_frame(frame, t);
  sync(t, cpu_.cycles());
}

std::uint8_t Board::leds() const {
  return static_cast<std::uint8_t>(gpiob_.levels() >> 8);
}

void Board::request_stop() {
  stop_requested_ = true;
  cpu_.request_stop();
}

void Board::remove_observer(BoardObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

BoardCounters Board::counters() const {
  BoardCounters c;
  c.instructions = cpu_.cycles();
  c.skipped_instructions = cpu_.skipped_cycles();
  c.virtual_time = now();
  c.stack_high_water_bytes =
      cpu_.initial_sp() >= cpu_.lowest_sp() ? cpu_.initial_sp() - cpu_.lowest_sp() : 0;
  c.rx_overruns = usart_.overruns();
  c.faults = faults_.size();
  return c;
}

Board::Snapshot Board::snapshot() const {
  return Snapshot{cpu_.save(), rcc_,         flash_,    gpioa_,     gpiob_,       afio_,
                  usart_,      module_,      terminal_, base_time_, base_cycles_, hz_,
                  pclk1_hz_,   clock_fault_, pins_a_,   pins_b_,    faults_,      unmodelled_};
}

void Board::restore(const Snapshot& s) {
  cpu_.restore(s.cpu);
  rcc_ = s.rcc;
  flash_ = s.flash;
  gpioa_ = s.gpioa;
  gpiob_ = s.gpiob;
  afio_ = s.afio;
  usart_ = s.usart;
  module_ = s.module;
  terminal_ = s.terminal;
  base_time_ = s.base_time;
  base_cycles_ = s.base_cycles;
  hz_ = s.hz;
  pclk1_hz_ = s.pclk1_hz;
  clock_fault_ = s.clock_fault;
  pins_a_ = s.pins_a;
  pins_b_ = s.pins_b;
  faults_ = s.faults;
  unmodelled_ = s.unmodelled;
}

}  // namespace sim
