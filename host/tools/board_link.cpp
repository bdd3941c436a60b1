/*
 * Runs the simulated board in stretches and collects what its wires, pins and LEDs did in between.
 * A Watcher registered with the board appends callbacks to one BoardEvents, which take_events()
 * hands over and leaves empty. Faults reach fault_ by two routes, the board's own reports and
 * check_handler() at interrupt entry; the first one stays, and from then on run_until() returns at
 * once. Connection changes are written by connect(), disconnect() and take_events(), with
 * was_connected_ keeping a lost link to one entry.
 */
#include "tools/board_link.h"

namespace sim {
namespace {

// How far the core may run on after a fault to show where it went.
constexpr std::uint64_t kInstructionsAfterFault = 200;

Btm222::Config module_config(const BoardSettings& settings) {
  Btm222::Config config;
  config.silent = settings.silent_module;
  config.slow = settings.slow_module;
  return config;
}

BoardConfig board_config(const BoardSettings& settings) {
  BoardConfig config;
  config.crystal = settings.crystal;
  config.module = module_config(settings);
  return config;
}

// Handlers that the firmware ends in for good: a processor fault, or an interrupt that has
// no handler of its own.
bool is_fault_exception(unsigned exception) {
  // Cortex-M numbers HardFault, MemManage, BusFault and UsageFault 3 to 6 without a gap, so a
  // range test covers them; SVCall, 11, lies outside.
  return exception >= SystemControl::kHardFault && exception <= SystemControl::kUsageFault;
}

}  // namespace

class BoardLink::Watcher : public BoardObserver {
 public:
  explicit Watcher(BoardLink& link) : link_(link) {}

  void on_pin(Port port, unsigned pin, bool level, Picos at) override {
    if (port == Port::kA) events.port_a.push_back({at, pin, level});
  }
  void on_frame(Direction direction, const Frame& frame) override {
    (direction == Direction::kToModule ? events.to_module : events.from_module).push_back(frame);
  }
  void on_terminal_sent(std::uint8_t byte, Picos at) override {
    events.terminal_sent.push_back({at, byte});
  }
  void on_terminal_received(std::uint8_t byte, Picos at) override {
    events.terminal_received.push_back({at, byte});
  }
  void on_led(int led, bool on, Picos at) override { events.leds.push_back({at, led, on}); }
  void on_interrupt(unsigned exception, Picos at) override {
    // Recorded before the check, so the entry that raises a fault is also in the event list.
    events.interrupts.push_back({at, exception});
    link_.check_handler(exception);
  }
  void on_fault(const BoardFault& fault) override {
    // The first message stays; a later fault may be a mere consequence of it.
    if (!link_.fault_) link_.fault_ = fault.message;
  }

  BoardEvents events;

 private:
  BoardLink& link_;
};

BoardLink::BoardLink(const BoardSettings& settings)
    : board_(settings.image, board_config(settings)), watcher_(std::make_unique<Watcher>(*this)) {
  board_.add_observer(watcher_.get());
  // Gives run_until() a real state to compare with, so its first call stops for a change and not
  // for the state at the start.
  ready_ = module_ready();
}

BoardLink::~BoardLink() {
  // watcher_ is declared after board_ and so destroyed first; unregistering here keeps the board
  // from holding a dead pointer.
  board_.remove_observer(watcher_.get());
}

Picos BoardLink::now() const {
  return board_.now();
}

void BoardLink::check_handler(unsigned exception) {
  if (fault_ || exception == Board::kUsart2Exception) return;
  // The vector table has one 4-byte entry per exception: number 3 is read at VTOR + 12.
  const auto vector = board_.cpu().read_word(board_.cpu().system_control().vtor() + 4 * exception);
  // Bit 0 of a vector marks Thumb code and is not part of the address: 0x08000401 names the code
  // at 0x08000400.
  const std::string handler = vector ? board_.image().describe(*vector & ~1u) : "?";
  // USART2 has returned above, so every other peripheral interrupt counts as stray whatever its
  // vector names; a system exception does so only through Default_Handler.
  if (handler == "Default_Handler" || (exception >= SystemControl::kFirstIrq)) {
    fault_ = "stray interrupt " + exception_name(exception) + " (exception " +
             std::to_string(exception) + ") with no handler of its own, entered " + handler;
    handler_named_ = true;
  } else if (is_fault_exception(exception)) {
    fault_ = exception_name(exception) + " taken, entered " + handler;
    handler_named_ = true;
  }
}

void BoardLink::run_until(Picos until) {
  if (fault_) return;
  const std::size_t faults_before = board_.faults().size();
  // Stop early where the session must look: the module becoming ready (or not), a fault.
  board_.run_until(
      [&] {
        return fault_.has_value() || board_.faults().size() != faults_before ||
               module_ready() != ready_;
      },
      until);
  // Remembers the state that ended this run, or the next one would stop at once for the same
  // change.
  ready_ = module_ready();
  if (!fault_) return;
  // Let the core take the fault's exception, so the message can name where it ended.
  const std::string message = *fault_;
  board_.run_instructions(kInstructionsAfterFault);
  const unsigned exception = board_.cpu().current_exception();
  fault_ = message;
  // Exception 0 is thread mode: the core is in no handler. If check_handler() already named one,
  // the message is complete.
  if (exception != 0 && !handler_named_) {
    *fault_ += "; " + exception_name(exception) + " taken, stopped in " +
               board_.image().describe(board_.cpu().pc());
  }
}

std::optional<std::string> BoardLink::fault() const {
  return fault_;
}

bool BoardLink::module_ready() const {
  // Booted, and with no reply of its own still to come: a slow module is still busy with
  // the firmware's commands though the wires have gone quiet.
  const Btm222& module = board_.module();
  return module.ready(board_.now()) && module.next_event() == kNever;
}
bool BoardLink::connected() const {
  return board_.module().connected();
}

bool BoardLink::connect() {
  const bool accepted = board_.connect_terminal();
  if (accepted) watcher_->events.connection.emplace_back(board_.now(), true);
  was_connected_ = accepted;
  return accepted;
}

void BoardLink::disconnect() {
  board_.disconnect_terminal();
  // A second disconnect(), or one after take_events() has noticed the drop, adds no entry.
  if (was_connected_) watcher_->events.connection.emplace_back(board_.now(), false);
  was_connected_ = false;
}

void BoardLink::terminal_send(std::string_view bytes) {
  board_.terminal_send(bytes);
}

Picos BoardLink::byte_time() const {
  return board_.terminal().byte_time();
}

BoardEvents BoardLink::take_events() {
  // A link dropped by the module is noticed at this look, so its entry carries the time of the
  // call.
  if (was_connected_ && !board_.module().connected()) {
    watcher_->events.connection.emplace_back(board_.now(), false);
    was_connected_ = false;
  }
  BoardEvents events;
  std::swap(events, watcher_->events);
  return events;
}

std::uint8_t BoardLink::leds() const {
  return board_.leds();
}
std::uint32_t BoardLink::sysclk_hz() const {
  return board_.sysclk_hz();
}
bool BoardLink::pa0_level() const {
  return board_.pin_level(Port::kA, 0);
}
bool BoardLink::pa2_level() const {
  return board_.pin_level(Port::kA, 2);
}
bool BoardLink::pa3_level() const {
  return board_.pin_level(Port::kA, 3);
}

BoardStats BoardLink::stats() const {
  const BoardCounters c = board_.counters();
  const bench::ServiceCounts& service = meter_.counts();
  BoardStats s;
  s.instructions = c.instructions;
  s.virtual_time = c.virtual_time;
  s.sysclk_hz = board_.sysclk_hz();
  s.isr_entries = service.isr_entries;
  s.isr_max_instructions = service.isr_max_instructions;
  s.isr_max_rx_instructions = service.isr_max_rx_instructions;
  s.isr_max_tx_instructions = service.isr_max_tx_instructions;
  s.stack_high_water_bytes = c.stack_high_water_bytes;
  s.reply_latency_max_instructions = service.reply_latency_max_instructions;
  s.reply_latency_ok_max_instructions = service.reply_latency_ok_max_instructions;
  s.reply_latency_error_max_instructions = service.reply_latency_error_max_instructions;
  s.reply_latency_help_max_instructions = service.reply_latency_help_max_instructions;
  s.reply_latency_status_max_instructions = service.reply_latency_status_max_instructions;
  s.rx_overruns = c.rx_overruns;
  // A stray interrupt is the firmware's fault too, though the core saw nothing wrong.
  s.faults = std::max<std::uint64_t>(c.faults, fault_ ? 1 : 0);
  return s;
}

}  // namespace sim
