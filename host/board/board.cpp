#include "board/board.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint32_t kBlock = 0x400;  // each peripheral's register block
constexpr std::uint32_t kAfioBase = 0x4001'0000;
constexpr std::uint32_t kFlashInterfaceBase = 0x4002'2000;
constexpr std::uint32_t kMaxSysclk = 72'000'000;
constexpr unsigned kRccIrq = 5;
constexpr unsigned kApb2AfioEn = 0;
constexpr unsigned kApb2IopaEn = 2;
constexpr unsigned kApb2IopbEn = 3;

std::uint16_t levels(const Gpio& gpio) {
  std::uint16_t value = 0;
  for (unsigned pin = 0; pin < Gpio::kPins; ++pin) {
    if (gpio.pin_level(pin)) value = static_cast<std::uint16_t>(value | (1u << pin));
  }
  return value;
}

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
  connected_ = false;
  handlers_.clear();
  counters_ = BoardCounters{};
  awaiting_reply_ = false;
  reply_timing_ = ReplyTiming{};
  faults_.clear();
  unmodelled_.clear();
  write_log_.clear();

  cpu_.set_fast_forward(config_.fast_forward);
  cpu_.power_up(config_.seed);
  base_cycles_ = cpu_.cycles();
  module_.set_reset_input(gpioa_.pin_level(0), 0);
  pins_a_ = levels(gpioa_);
  pins_b_ = levels(gpiob_);
}

void Board::system_reset() {
  // SYSRESETREQ: the chip resets, SRAM and the module keep their state.
  const Picos t = now();
  reset_chip_peripherals(rcc_.config());
  handlers_.clear();
  cpu_.reset();
  update_clocks(t, cpu_.cycles());
  update_signals(t, cpu_.cycles());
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
  seen_a_ = PortSeen{};
  seen_b_ = PortSeen{};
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
  for (;;) {
    const Picos t = now();
    sync(t, cpu_.cycles());
    if (done()) return true;
    if (t >= deadline) return false;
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
  while (cpu_.cycles() < target) {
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

void Board::settle(Picos t, std::uint64_t cycles) {
  // Moving signals can start new work at `t` (a frame handed over, a byte queued): repeat
  // until nothing is due.
  for (int round = 0; round < 8; ++round) {
    rcc_.advance(t);
    flash_.advance(t);
    usart_.advance(t);
    module_.advance(t);
    terminal_.advance(t);
    update_clocks(t, cycles);
    update_signals(t, cycles);
    if (earliest_event() > t) break;
  }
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

// What the board drives into the pins is the same after every reset, so a port's levels follow
// from its configuration and output registers alone; most signal updates find them unchanged.
std::uint16_t Board::port_levels(const Gpio& gpio, PortSeen& seen) {
  if (!seen.valid || seen.crl != gpio.crl() || seen.crh != gpio.crh() || seen.odr != gpio.odr()) {
    seen = {true, gpio.crl(), gpio.crh(), gpio.odr(), levels(gpio)};
  }
  return seen.levels;
}

void Board::update_signals(Picos t, std::uint64_t cycles) {
  (void)cycles;
  // USART2 TX reaches the module only through PA2 as an alternate-function output (and
  // not remapped to PD5).
  const bool tx_wired = drives_alternate_output(gpioa_, 2) && !afio_.usart2_remapped() &&
                        rcc_.apb2_enabled(kApb2IopaEn);
  for (const Frame& frame : usart_.take_tx_frames()) {
    if (!tx_wired) continue;
    module_.receive_frame(frame, t);
    for (BoardObserver* o : observers_) o->on_frame(Direction::kToModule, frame);
  }
  // The module's TX drives PA3; USART2 RX listens there unless the pin is an output.
  const bool rx_wired = !gpioa_.pin_mode(3).is_output() && !afio_.usart2_remapped();
  for (const Frame& frame : module_.take_tx_frames()) {
    for (BoardObserver* o : observers_) o->on_frame(Direction::kFromModule, frame);
    if (rx_wired) usart_.receive_frame(frame, t);
  }
  for (const Terminal::TimedByte& byte : terminal_.take_due_bytes()) {
    module_.from_terminal(byte.data, byte.at);
    for (BoardObserver* o : observers_) o->on_terminal_sent(byte.data, byte.at);
  }
  const std::vector<std::uint8_t> to_terminal = module_.take_to_terminal();
  if (!to_terminal.empty()) {
    terminal_.receive(to_terminal, t);
    for (std::uint8_t byte : to_terminal) {
      for (BoardObserver* o : observers_) o->on_terminal_received(byte, t);
    }
  }

  const std::uint16_t a = port_levels(gpioa_, seen_a_);
  if (((a ^ pins_a_) & 1u) != 0) module_.set_reset_input((a & 1u) != 0, t);
  for (unsigned pin : {0u, 2u, 3u}) {
    if (((a ^ pins_a_) >> pin) & 1u) {
      for (BoardObserver* o : observers_) o->on_pin(Port::kA, pin, (a >> pin) & 1u, t);
    }
  }
  pins_a_ = a;
  const std::uint16_t b = port_levels(gpiob_, seen_b_);
  for (unsigned pin = 8; pin < 16; ++pin) {
    if (((b ^ pins_b_) >> pin) & 1u) {
      const bool level = (b >> pin) & 1u;
      for (BoardObserver* o : observers_) {
        o->on_pin(Port::kB, pin, level, t);
        o->on_led(static_cast<int>(pin) - 7, level, t);
      }
    }
  }
  pins_b_ = b;

  connected_ = module_.connected();
  cpu_.set_irq_line(Usart::kUsart2Irq, usart_.irq_line());
  cpu_.set_irq_line(kRccIrq, rcc_.irq_line());
}

// ---------------------------------------------------------------------------------------
// Bus

Device* Board::device_at(std::uint32_t address, std::uint32_t& offset, bool& gated_off) {
  const std::uint32_t base = address & ~(kBlock - 1);
  offset = address - base;
  gated_off = false;
  switch (base) {
    case Usart::kUsart2Base:
      gated_off = !rcc_.apb1_enabled(Rcc::kUsart2EnBit);
      return &usart_;
    case kAfioBase:
      gated_off = !rcc_.apb2_enabled(kApb2AfioEn);
      return &afio_;
    case Gpio::kGpioaBase:
      gated_off = !rcc_.apb2_enabled(kApb2IopaEn);
      return &gpioa_;
    case Gpio::kGpiobBase:
      gated_off = !rcc_.apb2_enabled(kApb2IopbEn);
      return &gpiob_;
    case Rcc::kBase:
      return &rcc_;
    case kFlashInterfaceBase:
      return &flash_;
    default:
      return nullptr;
  }
}

std::uint32_t Board::bus_read(std::uint32_t address, unsigned size, std::uint64_t cycles) {
  const Picos t = time_at(cycles);
  if (earliest_event() <= t) sync(t, cycles);
  std::uint32_t offset = 0;
  bool gated_off = false;
  Device* device = device_at(address, offset, gated_off);
  if (device == nullptr) {
    if (unmodelled_.insert(address).second) {
      for (BoardObserver* o : observers_) o->on_unmodelled(address, false, t);
    }
    return 0;
  }
  if (gated_off) return 0;  // a peripheral without its clock reads as 0
  const std::uint32_t value = device->read(offset, size, t);
  if (device == &usart_) {
    // SR and DR reads change flags (RXNE, the ORE clearing sequence). A lower interrupt line
    // needs no stop; an event brought before the run's end does.
    if (next_stop() < run_end_) cpu_.request_stop();
    if (offset == Usart::kDr && (value & 0x7Fu) == '\n' && !handlers_.empty() &&
        handlers_.back().exception == kUsart2Exception) {
      handlers_.back().read_lf = true;
    }
    cpu_.set_irq_line(Usart::kUsart2Irq, usart_.irq_line());
  }
  return value;
}

void Board::bus_write(std::uint32_t address, std::uint32_t value, unsigned size,
                      std::uint64_t cycles) {
  const Picos t = time_at(cycles);
  if (earliest_event() <= t) sync(t, cycles);
  std::uint32_t offset = 0;
  bool gated_off = false;
  Device* device = device_at(address, offset, gated_off);
  if (log_writes_)
    write_log_.push_back({t, cycles, address, value, size, device == nullptr || gated_off});
  if (device == nullptr) {
    if (unmodelled_.insert(address).second) {
      for (BoardObserver* o : observers_) o->on_unmodelled(address, true, t);
    }
    return;
  }
  if (gated_off) return;  // writes to an unclocked peripheral are lost
  const std::uint32_t hz_before = hz_;
  const std::uint16_t pins_a_before = pins_a_;
  const std::uint16_t pins_b_before = pins_b_;
  device->write(offset, value, size, t);
  if (device == &usart_ && offset == Usart::kDr) {
    if (awaiting_reply_) {
      awaiting_reply_ = false;
      counters_.reply_latency_max_instructions =
          std::max(counters_.reply_latency_max_instructions, cycles - reply_from_);
    }
    note_reply_byte(static_cast<std::uint8_t>(value), cycles);
  }
  update_clocks(t, cycles);
  update_signals(t, cycles);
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

void Board::on_exception_entry(unsigned exception, bool, std::uint64_t cycle) {
  HandlerEntry entry{exception, cycle, false, false, false};
  if (exception == kUsart2Exception) {
    const std::uint32_t sr = usart_.sr();
    const std::uint32_t cr1 = usart_.cr1();
    entry.rx = (cr1 & Usart::kRxneie) && (sr & (Usart::kRxne | Usart::kOre));
    entry.tx = ((cr1 & Usart::kTxeie) && (sr & Usart::kTxe)) ||
               ((cr1 & Usart::kTcie) && (sr & Usart::kTc));
    ++counters_.isr_entries;
    if (entry.rx && entry.tx) {
      ++counters_.isr_both;
    } else if (entry.rx) {
      ++counters_.isr_rx;
    } else if (entry.tx) {
      ++counters_.isr_tx;
    } else {
      ++counters_.isr_other;
    }
  }
  handlers_.push_back(entry);
  const Picos t = time_at(cycle);
  for (BoardObserver* o : observers_) o->on_interrupt(exception, t);
}

void Board::on_exception_return(unsigned exception, std::uint64_t cycle) {
  if (handlers_.empty() || handlers_.back().exception != exception) return;
  const HandlerEntry entry = handlers_.back();
  handlers_.pop_back();
  if (exception != kUsart2Exception) return;
  const std::uint64_t spent = cycle - entry.start;
  counters_.isr_max_instructions = std::max(counters_.isr_max_instructions, spent);
  if (entry.rx)
    counters_.isr_max_rx_instructions = std::max(counters_.isr_max_rx_instructions, spent);
  if (entry.tx)
    counters_.isr_max_tx_instructions = std::max(counters_.isr_max_tx_instructions, spent);
  if (entry.read_lf) {
    awaiting_reply_ = true;
    reply_from_ = cycle;
    if ((usart_.cr1() & Usart::kTxeie) == 0) {
      reply_timing_.timing = true;
      reply_timing_.from = cycle;
    }
  }
}

void Board::note_reply_byte(std::uint8_t byte, std::uint64_t cycles) {
  ReplyTiming& r = reply_timing_;
  if (r.timing) {
    r.timing = false;
    r.classifying = true;
    r.latency = cycles - r.from;
    r.prefix.clear();
  }
  if (!r.classifying) return;
  r.prefix.push_back(static_cast<char>(byte));
  std::uint64_t* slot = nullptr;
  if (r.prefix[0] == 'O') {
    slot = &counters_.reply_latency_ok_max_instructions;
  } else if (r.prefix[0] == 'E') {
    slot = &counters_.reply_latency_error_max_instructions;
  } else if (r.prefix == "\r" || r.prefix == "\r\n") {
    return;  // help and status both begin with CR LF
  } else if (r.prefix == "\r\n\t") {
    slot = &counters_.reply_latency_help_max_instructions;
  } else if (r.prefix == "\r\nS") {
    slot = &counters_.reply_latency_status_max_instructions;
  }
  r.classifying = false;  // decided, or not a reply of the command protocol
  if (slot != nullptr) *slot = std::max(*slot, r.latency);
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
  return static_cast<std::uint8_t>(levels(gpiob_) >> 8);
}

void Board::remove_observer(BoardObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

BoardCounters Board::counters() const {
  BoardCounters c = counters_;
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
  return Snapshot{cpu_.save(),  rcc_,          flash_,    gpioa_,       gpiob_,
                  afio_,        usart_,        module_,   terminal_,    base_time_,
                  base_cycles_, hz_,           pclk1_hz_, clock_fault_, pins_a_,
                  pins_b_,      connected_,    handlers_, counters_,    awaiting_reply_,
                  reply_from_,  reply_timing_, faults_,   unmodelled_};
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
  seen_a_ = PortSeen{};
  seen_b_ = PortSeen{};
  connected_ = s.connected;
  handlers_ = s.handlers;
  counters_ = s.counters;
  awaiting_reply_ = s.awaiting_reply;
  reply_from_ = s.reply_from;
  reply_timing_ = s.reply_timing;
  faults_ = s.faults;
  unmodelled_ = s.unmodelled;
}

}  // namespace sim
