#include "harness/harness.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// The handlers a processor fault is taken into.
bool is_fault_exception(unsigned exception) {
  return exception >= SystemControl::kHardFault && exception <= SystemControl::kUsageFault;
}

}  // namespace

std::string TakenFault::describe() const {
  return (exception != 0 ? exception_name(exception) : std::string("fault")) + " taken: " + message;
}

class Harness::EventRecorder : public BoardObserver {
 public:
  explicit EventRecorder(Harness& harness) : harness_(harness) {}

  void on_register_access(const RegisterAccess& /*access*/) override {
    ++harness_.register_accesses_;
  }
  void on_pin(Port port, unsigned pin, bool level, Picos at) override {
    // The board's traces on port A: the module's reset line and the two serial wires.
    const bool traced = pin == 0 || pin == 2 || pin == 3;
    if (port == Port::kA && traced && harness_.recording_) {
      events().port_a.push_back({at, pin, level});
    }
  }
  void on_frame(Direction direction, const Frame& frame) override {
    if (!harness_.recording_) return;
    (direction == Direction::kToModule ? events().to_module : events().from_module)
        .push_back(frame);
  }
  void on_terminal_sent(std::uint8_t byte, Picos at) override {
    if (harness_.recording_) events().terminal_sent.push_back({at, byte});
  }
  void on_terminal_received(std::uint8_t byte, Picos at) override {
    if (harness_.recording_) events().terminal_received.push_back({at, byte});
  }
  void on_led(int led, bool on, Picos at) override {
    if (harness_.recording_) events().leds.push_back({at, led, on});
  }
  void on_exception_entry(const ExceptionEvent& entry) override {
    harness_.quiet_since_ = harness_.register_accesses_;
    auto& repeat = harness_.repeat_;
    if (repeat && repeat->handler == 0 && is_fault_exception(entry.exception)) {
      repeat->handler = entry.exception;
    }
    if (!harness_.recording_) return;
    events().interrupts.push_back({entry.at, entry.exception});
    // A fault's handler is entered at the fault's own time.
    std::vector<TakenFault>& faults = events().faults;
    if (!faults.empty() && faults.back().exception == 0 && faults.back().at == entry.at &&
        is_fault_exception(entry.exception)) {
      faults.back().exception = entry.exception;
    }
  }
  void on_exception_return(const ExceptionEvent& /*event*/) override {
    harness_.quiet_since_ = harness_.register_accesses_;
    harness_.returned_at_ = harness_.board_->cpu().instructions();
  }
  void on_fault(const BoardFault& fault) override {
    // A processor fault goes to its handler, which may recover from it; a lock-up or a clock
    // out of range stops the firmware.
    if (fault.cpu && !fault.cpu->lockup) {
      if (harness_.repeated(*fault.cpu)) return;
      if (harness_.recording_) events().faults.push_back({fault.at, 0, fault.message});
      return;
    }
    if (!harness_.fault_) harness_.fault_ = harness_.stopping_message(fault);
  }
  void on_reset(ResetKind kind, Picos at) override {
    if (harness_.recording_ && kind != ResetKind::kPowerUp) events().resets.push_back({at, kind});
  }
  void on_unmodelled(const UnmodelledAccess& access) override {
    harness_.unmodelled_.push_back(access);
    if (harness_.recording_) events().unmodelled.push_back(access);
  }

 private:
  BoardEvents& events() { return harness_.events_; }

  Harness& harness_;
};

std::string Harness::firmware_image() {
  return std::string(QUOREL_FIRMWARE_DIR) + "/quorel.elf";
}

std::string Harness::test_image(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

Harness::Harness(const std::string& image, const BoardConfig& config)
    : Harness(load_elf(image, Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize),
              config) {}

Harness::Harness(const ElfImage& image, const BoardConfig& config)
    : image_(std::make_unique<ElfImage>(image)), recorder_(std::make_unique<EventRecorder>(*this)) {
  power_up(config);
}

Harness::~Harness() = default;

void Harness::power_up(const BoardConfig& config) {
  // Flash and the option bytes are non-volatile: what the firmware programmed stays.
  std::vector<std::uint8_t> kept;
  if (board_) {
    kept.resize(FlashInterface::kFlashSize + FlashInterface::kOptionBytes);
    std::memcpy(kept.data(), board_->cpu().flash(), FlashInterface::kFlashSize);
    board_->cpu().read_memory(CoreMemory::kOptionBytesBase,
                              kept.data() + FlashInterface::kFlashSize,
                              FlashInterface::kOptionBytes);
  }
  board_ = std::make_unique<Board>(*image_, config);
  if (!kept.empty())
    board_->load_nonvolatile(kept.data(), kept.data() + FlashInterface::kFlashSize);
  board_->add_observer(recorder_.get());
  forget_run();
}

void Harness::power_cycle() {
  board_->power_up();
  forget_run();
}

void Harness::reset_chip() {
  // Through AIRCR with its key, as the firmware itself would ask for it.
  board_->cpu().system_control().write(SystemControl::kAircr, 0x05FA'0004, 4);
  fault_.reset();
  watched_cycles_ = 0;
  watched_skipped_ = 0;
  quiet_since_ = register_accesses_;
}

void Harness::forget_run() {
  taken_ = 0;
  fault_.reset();
  watched_cycles_ = 0;
  watched_skipped_ = 0;
  quiet_since_ = register_accesses_;
  unmodelled_.clear();
  repeat_.reset();
  returned_at_ = 0;
  events_ = {};
  ready_ = module_ready();
  was_connected_ = false;
}

bool Harness::run_to_reset_pulse_end(Picos deadline) {
  // The prologue's last step is the module's reset pulse: PA0 low after the second AT
  // command, then released.
  bool low = false;
  return board_->run_until(
      [&] {
        const bool level = board_->pin_level(Port::kA, 0);
        if (board_->module().at_log().size() >= 2 && !level) low = true;
        return low && level;
      },
      deadline);
}

bool Harness::boot_to_service_loop(Picos deadline) {
  if (!run_to_reset_pulse_end(deadline)) return false;
  board_->run_for(kPicosPerMilli);
  return true;
}

bool Harness::connect_terminal() {
  const bool accepted = board_->connect_terminal();
  if (accepted && recording_) events_.connection.emplace_back(board_->now(), true);
  was_connected_ = accepted;
  return accepted;
}

void Harness::disconnect_terminal() {
  board_->disconnect_terminal();
  if (was_connected_ && recording_) events_.connection.emplace_back(board_->now(), false);
  was_connected_ = false;
}

bool Harness::module_ready() const {
  // Booted, and with no reply of its own still to come: a slow module is still busy with
  // the firmware's commands though the wires have gone quiet.
  const Btm222& module = board_->module();
  return module.ready(board_->now()) && module.next_event() == kNever;
}

std::string Harness::stopping_message(const BoardFault& fault) const {
  if (!fault.cpu) return fault.message;
  // A lock-up is a fault where no handler can run, mostly inside a fault handler: the fault
  // that led there comes first.
  const std::vector<BoardFault>& all = board_->faults();
  for (std::size_t i = all.size() - 1; i-- > 0;) {
    if (!all[i].cpu) continue;
    const unsigned handler = board_->cpu().current_exception();
    return all[i].message + "; " +
           (handler != 0 ? exception_name(handler) + " taken, then " : std::string()) +
           fault.message;
  }
  return fault.message;
}

bool Harness::default_handler(unsigned exception) const {
  const Cpu& cpu = board_->cpu();
  const auto handler = board_->image().find("Default_Handler");
  const auto vector = cpu.read_word(cpu.system_control().vtor() + 4 * exception);
  return handler && vector && (*vector & ~1u) == handler->address;
}

bool Harness::repeated(const CpuFault& fault) {
  // The handler returned straight into the instruction that faulted: the stacked return
  // address of a precise fault is the faulting instruction, so a handler that changes
  // nothing retries it for ever.
  const Cpu& cpu = board_->cpu();
  const unsigned level = cpu.current_exception();
  if (repeat_ && repeat_->fault.kind == fault.kind && repeat_->fault.pc == fault.pc &&
      repeat_->fault.address == fault.address && repeat_->level == level &&
      cpu.instructions() == returned_at_) {
    if (++repeat_->times == kStuckRepeats && !fault_) {
      const std::string handler =
          repeat_->handler != 0 ? exception_name(repeat_->handler) : std::string("its handler");
      fault_ = board_->faults().back().message + "; " + handler + " returns into it: taken " +
               std::to_string(repeat_->times) + " times in a row with no instruction run between";
      board_->request_stop();
    }
    return true;
  }
  repeat_ = Repeat{fault, level};
  return false;
}

void Harness::watch_handler() {
  const Cpu& cpu = board_->cpu();
  if (fault_ || cpu.cycles() == watched_cycles_) return;  // nothing ran since the last look
  // The core skips the passes of a loop that changes nothing until the next event.
  const bool idled = cpu.skipped_cycles() != watched_skipped_;
  const bool quiet = register_accesses_ == quiet_since_;
  watched_cycles_ = cpu.cycles();
  watched_skipped_ = cpu.skipped_cycles();
  quiet_since_ = register_accesses_;
  if (!idled || !quiet) return;
  const unsigned exception = cpu.current_exception();
  const bool fault_handler = is_fault_exception(exception);
  if (exception == 0 || !(fault_handler || default_handler(exception))) return;
  if (!fault_handler) {
    fault_ = "stray interrupt " + exception_name(exception) + " (exception " +
             std::to_string(exception) + ") with no handler of its own, entered Default_Handler";
    return;
  }
  // Named by the last processor fault, which led there.
  std::string fault;
  for (const BoardFault& f : board_->faults()) {
    if (f.cpu) fault = f.message + "; ";
  }
  fault_ = fault + exception_name(exception) + " taken, stopped in " +
           board_->image().describe(cpu.pc());
}

void Harness::run_until_change(Picos until) {
  if (fault_) return;
  const std::uint64_t faults_before = board_->fault_count();
  board_->run_until(
      [&] {
        watch_handler();
        return fault_.has_value() || board_->fault_count() != faults_before ||
               module_ready() != ready_;
      },
      until);
  ready_ = module_ready();
}

BoardEvents Harness::take_events() {
  if (was_connected_ && !board_->module().connected()) {
    if (recording_) events_.connection.emplace_back(board_->now(), false);
    was_connected_ = false;
  }
  BoardEvents events;
  std::swap(events, events_);
  return events;
}

void Harness::type(std::string_view text) {
  board_->terminal_send(text);
}

std::string Harness::take_received() {
  const auto& received = board_->terminal().received();
  std::string out;
  for (std::size_t i = taken_; i < received.size(); ++i)
    out.push_back(static_cast<char>(received[i].data));
  taken_ = received.size();
  return out;
}

std::string Harness::wait_for_reply(Picos timeout, Picos quiet) {
  const Picos deadline = board_->now() + timeout;
  const Terminal& terminal = board_->terminal();
  // Wait for a first byte, then until no byte has come for `quiet`.
  board_->run_until([&] { return terminal.received().size() > taken_; }, deadline);
  while (board_->now() < deadline) {
    const std::size_t seen = terminal.received().size();
    board_->run_until([&] { return terminal.received().size() > seen; },
                      std::min(deadline, board_->now() + quiet));
    if (terminal.received().size() == seen) break;
  }
  return take_received();
}

std::string Harness::wait_for_bytes(std::size_t count, Picos timeout) {
  const Terminal& terminal = board_->terminal();
  const std::size_t want = taken_ + count;
  board_->run_until([&] { return terminal.received().size() >= want; }, board_->now() + timeout);
  return take_received();
}

std::uint32_t Harness::address(const std::string& symbol) const {
  return board_->image().symbol(symbol).address;
}

namespace {

template <typename T>
T read_value(const Cpu& cpu, std::uint32_t address, const std::string& symbol) {
  T value{};
  if (!cpu.read_memory(address, &value, sizeof value)) {
    throw std::runtime_error("symbol " + symbol + " is outside flash and RAM");
  }
  return value;
}

template <typename T>
void write_value(Cpu& cpu, std::uint32_t address, T value, const std::string& symbol) {
  if (!cpu.write_memory(address, &value, sizeof value)) {
    throw std::runtime_error("symbol " + symbol + " is outside flash and RAM");
  }
}

}  // namespace

std::uint8_t Harness::u8(const std::string& symbol, std::uint32_t index) const {
  return read_value<std::uint8_t>(board_->cpu(), address(symbol) + index, symbol);
}
std::uint16_t Harness::u16(const std::string& symbol, std::uint32_t index) const {
  return read_value<std::uint16_t>(board_->cpu(), address(symbol) + 2 * index, symbol);
}
std::uint32_t Harness::u32(const std::string& symbol, std::uint32_t index) const {
  return read_value<std::uint32_t>(board_->cpu(), address(symbol) + 4 * index, symbol);
}

std::vector<std::uint8_t> Harness::bytes(const std::string& symbol, std::uint32_t count) const {
  std::vector<std::uint8_t> out(count);
  if (!board_->cpu().read_memory(address(symbol), out.data(), count)) {
    throw std::runtime_error("symbol " + symbol + " is outside flash and RAM");
  }
  return out;
}

std::string Harness::text(const std::string& symbol, std::uint32_t count) const {
  const auto raw = bytes(symbol, count);
  return std::string(raw.begin(), raw.end());
}

void Harness::set_u8(const std::string& symbol, std::uint8_t value, std::uint32_t index) {
  write_value(board_->cpu(), address(symbol) + index, value, symbol);
}
void Harness::set_u16(const std::string& symbol, std::uint16_t value, std::uint32_t index) {
  write_value(board_->cpu(), address(symbol) + 2 * index, value, symbol);
}
void Harness::set_u32(const std::string& symbol, std::uint32_t value, std::uint32_t index) {
  write_value(board_->cpu(), address(symbol) + 4 * index, value, symbol);
}
void Harness::set_bytes(const std::string& symbol, const std::vector<std::uint8_t>& value) {
  if (!board_->cpu().write_memory(address(symbol), value.data(),
                                  static_cast<std::uint32_t>(value.size()))) {
    throw std::runtime_error("symbol " + symbol + " is outside flash and RAM");
  }
}

std::uint32_t Harness::call(const std::string& routine, const std::vector<std::uint32_t>& arguments,
                            Picos timeout) {
  Cpu& cpu = board_->cpu();
  cpu.begin_call(address(routine), arguments);
  if (!board_->run_until([&] { return cpu.call_returned(); }, board_->now() + timeout)) {
    cpu.end_call();
    throw std::runtime_error(routine + " did not return within the time allowed");
  }
  return cpu.end_call();
}

void Harness::receive_interrupt_after(std::uint64_t k, std::uint8_t byte) {
  board_->run_instructions(k);
  board_->receive_on_usart2_now(byte);
}

std::vector<RegisterWrite> Harness::writes_to(std::uint32_t base, std::uint32_t size) const {
  std::vector<RegisterWrite> out;
  for (const RegisterWrite& write : board_->write_log()) {
    if (write.address >= base && write.address - base < size) out.push_back(write);
  }
  return out;
}

}  // namespace sim
