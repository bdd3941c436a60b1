#include "scenario/runner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

#include "harness/harness.h"
#include "harness/link_faults.h"
#include "scenario/pattern.h"
#include "scenario/record.h"
#include "terminal/cp1250.h"

namespace sim {
namespace {

// The terminal connects once the module is ready and both wires have been quiet this long,
// as a phone pairs with a board that has finished its bring-up.
constexpr Picos kQuietBeforeConnect = 20 * kPicosPerMilli;
// A regular expression looks at no more than this much of what came: a match costs bounded
// time however long the board talks.
constexpr std::size_t kMostSearched = 64u << 10;
// The firmware answers a line within a few milliseconds: a line sent sooner than this after
// another, with no byte back yet, meets the first one's reply.
constexpr Picos kReplyStarts = 50 * kPicosPerMilli;

std::string pin_name(Port port, unsigned pin) {
  return std::string(port == Port::kA ? "PA" : "PB") + std::to_string(pin);
}

class Runner {
 public:
  Runner(const Scenario& scenario, const std::string& image, std::ostream& log,
         const std::atomic<bool>* cancel)
      : scenario_(scenario), log_(log), cancel_(cancel), faults_(scenario.seed) {
    config_.rcc.crystal = scenario.crystal;
    config_.rcc.hse_startup = scenario.crystal_startup;
    config_.module.silent = scenario.module_silent;
    config_.module.slow = scenario.module_slow;
    config_.module.at_error = scenario.module_at_error;
    config_.module.baud = static_cast<std::uint32_t>(std::llround(
        static_cast<double>(config_.module.baud) * (1 + scenario.module_baud_offset / 100)));
    board_ = std::make_unique<Harness>(image, config_);
  }

  ScenarioRun run();

 private:
  // Runs the board until `done` holds, a fault, the run's cancel, or `deadline`. Returns
  // whether `done` held.
  bool run_until(const std::function<bool()>& done, Picos deadline);
  bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }
  void collect();
  void power_up();
  // Empty when the step held, else what went wrong.
  std::optional<std::string> perform(const Step& step);
  std::optional<std::string> connect(Picos timeout);
  std::optional<std::string> expect_text(const Step& step, Picos start);
  std::string leds() const;
  // The pins of `step` not at their level: "PA0 1, got 0".
  std::string wrong_pins(const Step& step) const;
  Picos now() const { return board_->now(); }
  std::string pending() const { return received_.substr(cursor_); }
  std::string at(Picos t) const { return time_in_run(t, power_ups_); }

  const Scenario& scenario_;
  std::ostream& log_;
  const std::atomic<bool>* cancel_;
  BoardConfig config_;
  LinkFaults faults_;  // before the board, which holds on to it
  std::unique_ptr<Harness> board_;
  RunRecord record_;
  std::vector<std::string> warnings_;
  unsigned power_ups_ = 0;
  std::string received_;    // every byte the terminal received since power-up
  std::size_t cursor_ = 0;  // where the next expectation starts looking
  Picos wires_quiet_since_ = 0;
  Picos mcu_sends_until_ = 0;  // the end of USART2's last frame towards the module
  Picos sent_until_ = 0;
  std::optional<std::size_t> line_answered_at_;  // received_.size() when the last line went
  bool fault_expected_ = false;
};

void Runner::power_up() {
  if (power_ups_ > 0) board_->power_up(config_);
  ++power_ups_;
  board_->record_events();
  board_->board().set_wire_tap(&faults_);
  received_.clear();
  cursor_ = 0;
  wires_quiet_since_ = 0;
  mcu_sends_until_ = 0;
  sent_until_ = 0;
  line_answered_at_.reset();
  fault_expected_ = false;
}

void Runner::collect() {
  const BoardEvents events = board_->take_events();
  record_.add(events, power_ups_);
  for (const Frame& f : events.to_module) {
    wires_quiet_since_ = std::max(wires_quiet_since_, frame_end(f));
    mcu_sends_until_ = std::max(mcu_sends_until_, frame_end(f));
  }
  for (const Frame& f : events.from_module) {
    wires_quiet_since_ = std::max(wires_quiet_since_, frame_end(f));
  }
  for (const Terminal::TimedByte& b : events.terminal_received) {
    received_ += static_cast<char>(b.data);
  }
}

bool Runner::run_until(const std::function<bool()>& done, Picos deadline) {
  // Short slices, so a step is seen to hold within a byte time of when it did.
  const Picos slice = board_->byte_time();
  for (;;) {
    collect();
    if (board_->firmware_fault() || cancelled()) return false;
    if (done()) return true;
    if (now() >= deadline) return false;
    board_->run_until_change(std::min(deadline, now() + slice));
  }
}

std::optional<std::string> Runner::connect(Picos timeout) {
  const Picos deadline = now() + timeout;
  const bool ready = run_until(
      [&] { return board_->module_ready() && now() >= wires_quiet_since_ + kQuietBeforeConnect; },
      deadline);
  if (!ready) {
    if (board_->firmware_fault() || cancelled()) return std::nullopt;
    return "expected the module ready for a connection within " + picos_as_seconds(timeout) +
           " s, but it was still " + (board_->module_ready() ? "talking" : "busy or in reset");
  }
  if (!board_->connect_terminal())
    return "expected the module to accept the connection, it refused";
  return std::nullopt;
}

std::string Runner::leds() const {
  std::string out;
  for (unsigned led = 0; led < 8; ++led) out += (board_->leds() >> led) & 1 ? '1' : '0';
  return out;
}

std::string Runner::wrong_pins(const Step& step) const {
  std::string wrong;
  for (const auto& [name, level] : step.pins) {
    const Port port = name[1] == 'A' ? Port::kA : Port::kB;
    const auto pin = static_cast<unsigned>(std::stoi(name.substr(2)));
    const bool got = board_->pin(port, pin);
    if (got != level) {
      wrong += (wrong.empty() ? "" : ", ") + pin_name(port, pin) + " " + (level ? "1" : "0") +
               ", got " + (got ? "1" : "0");
    }
  }
  return wrong;
}

std::optional<std::string> Runner::expect_text(const Step& step, Picos start) {
  // Text as the terminal shows it: the board's Windows-1250 as UTF-8.
  std::optional<Pattern> pattern;
  if (!step.pattern.empty()) pattern.emplace(step.pattern);
  std::size_t end = 0;
  const auto found = [&] {
    std::string utf8;
    std::vector<std::size_t> raw_end;  // raw offset after each UTF-8 byte
    const std::size_t from =
        pattern ? std::max(cursor_,
                           received_.size() - std::min(received_.size() - cursor_, kMostSearched))
                : cursor_;
    for (std::size_t i = from; i < received_.size(); ++i) {
      append_cp1250_as_utf8(static_cast<std::uint8_t>(received_[i]), utf8);
      raw_end.resize(utf8.size(), i + 1);
    }
    if (pattern) {
      const auto match = pattern->search(utf8);
      if (!match) return false;
      end = match->second == 0 ? from : raw_end[match->second - 1];
      return true;
    }
    const auto where = utf8.find(step.text);
    if (where == std::string::npos) return false;
    end = step.text.empty() ? cursor_ : raw_end[where + step.text.size() - 1];
    return true;
  };
  if (run_until(found, start + step.timeout)) {
    cursor_ = end;
    return std::nullopt;
  }
  if (board_->firmware_fault() || cancelled()) return std::nullopt;
  const std::string wanted =
      pattern ? "a match of /" + step.pattern + "/" : "\"" + step.text + "\"";
  return "expected " + wanted + " within " + picos_as_seconds(step.timeout) + " s, got " +
         shown_bytes(pending());
}

std::optional<std::string> Runner::perform(const Step& step) {
  const Picos start = now();
  switch (step.kind) {
    case Step::Kind::kSend: {
      // The firmware drops what arrives while it sends a reply, with the line it belongs to.
      const bool unanswered = line_answered_at_ && received_.size() == *line_answered_at_ &&
                              now() < sent_until_ + kReplyStarts;
      const bool reply_coming = mcu_sends_until_ > now() || unanswered;
      if (reply_coming) {
        warnings_.push_back(step.file + ":" + std::to_string(step.line) + ": " + step.what +
                            " starts while a reply is still coming (at " + at(now()) +
                            "): the firmware may drop its line; expect the reply first");
      }
      board_->type(step.bytes);
      sent_until_ = std::max(sent_until_, now()) +
                    static_cast<Picos>(step.bytes.size()) * board_->byte_time();
      run_until([&] { return now() >= sent_until_; }, sent_until_);
      if (!step.bytes.empty() && step.bytes.back() == '\n') line_answered_at_ = received_.size();
      return std::nullopt;
    }
    case Step::Kind::kExpect:
      return expect_text(step, start);
    case Step::Kind::kExpectBytes: {
      const std::size_t n = step.bytes.size();
      const auto settled = [&] {
        const std::string got = pending();
        // Done as soon as the bytes are all there, or the first of them already differ.
        return got.size() >= n || got != step.bytes.substr(0, got.size());
      };
      run_until(settled, start + step.timeout);
      if (board_->firmware_fault() || cancelled()) return std::nullopt;
      if (pending().compare(0, n, step.bytes) == 0 && pending().size() >= n) {
        cursor_ += n;
        return std::nullopt;
      }
      return "expected the bytes " + shown_bytes(step.bytes) + " within " +
             picos_as_seconds(step.timeout) + " s, got " + shown_bytes(pending());
    }
    case Step::Kind::kExpectSilence: {
      const std::size_t before = received_.size();
      run_until([&] { return received_.size() > before; }, start + step.duration);
      if (board_->firmware_fault() || cancelled()) return std::nullopt;
      if (received_.size() == before) return std::nullopt;
      // Let what broke the silence finish, to show it whole.
      run_until([] { return false; }, now() + 10 * board_->byte_time());
      const std::string got = received_.substr(before);
      return "expected silence for " + picos_as_seconds(step.duration) + " s, got " +
             shown_bytes(got);
    }
    case Step::Kind::kExpectLeds:
      if (leds() == step.leds) return std::nullopt;
      return "expected LEDs " + step.leds + ", got " + leds();
    case Step::Kind::kWaitLeds:
      if (run_until([&] { return leds() == step.leds; }, start + step.timeout)) {
        return std::nullopt;
      }
      if (board_->firmware_fault() || cancelled()) return std::nullopt;
      return "expected LEDs " + step.leds + " within " + picos_as_seconds(step.timeout) +
             " s, got " + leds();
    case Step::Kind::kExpectPin: {
      const std::string wrong = wrong_pins(step);
      if (wrong.empty()) return std::nullopt;
      return "expected " + wrong;
    }
    case Step::Kind::kWaitPin:
      if (run_until([&] { return wrong_pins(step).empty(); }, start + step.timeout)) {
        return std::nullopt;
      }
      if (board_->firmware_fault() || cancelled()) return std::nullopt;
      return "expected within " + picos_as_seconds(step.timeout) + " s " + wrong_pins(step);
    case Step::Kind::kExpectClock: {
      const std::uint32_t hz = board_->board().sysclk_hz();
      if (hz == step.hz) return std::nullopt;
      return "expected SYSCLK " + std::to_string(step.hz) + " Hz, got " + std::to_string(hz) +
             " Hz";
    }
    case Step::Kind::kExpectFault: {
      fault_expected_ = true;
      run_until([] { return false; }, start + step.timeout);
      const auto& fault = board_->firmware_fault();
      if (cancelled() && !fault) return std::nullopt;
      if (!fault) {
        return "expected a fault (" + step.text + ") within " + picos_as_seconds(step.timeout) +
               " s, the firmware ran on";
      }
      if (fault->find(step.text) != std::string::npos) return std::nullopt;
      return "expected a fault with \"" + step.text + "\", got: " + *fault;
    }
    case Step::Kind::kWait:
      run_until([] { return false; }, start + step.duration);
      return std::nullopt;
    case Step::Kind::kReset:
      // Through AIRCR, as the firmware would: the board takes the request at its next stop.
      board_->board().cpu().system_control().write(SystemControl::kAircr, 0x05FA'0004, 4);
      run_until([] { return false; }, now() + board_->byte_time());
      return std::nullopt;
    case Step::Kind::kPowerCycle:
      collect();
      power_up();
      if (scenario_.connect) return connect(10 * kPicosPerSecond);
      return std::nullopt;
    case Step::Kind::kCrystal:
      config_.rcc.crystal = step.on;
      return std::nullopt;
    case Step::Kind::kSetAnalog:
      // The voltages come from outside the chip: they stay through resets and power cycles.
      for (const auto& [name, volts] : step.analog) {
        const AnalogPin pin = *analog_pin(name);
        config_.analog_inputs[pin.channel] = volts;
        board_->board().set_analog_input(pin, volts);
      }
      return std::nullopt;
    case Step::Kind::kConnect:
      return connect(step.timeout);
    case Step::Kind::kDisconnect:
      board_->disconnect_terminal();
      return std::nullopt;
    case Step::Kind::kLinkFaults:
      faults_.set({.bit_error_rate = step.bit_errors,
                   .on_pa2 = step.on_pa2,
                   .on_pa3 = step.on_pa3,
                   .drop_rate = step.drop_bytes});
      return std::nullopt;
    case Step::Kind::kModule:
      board_->board().set_module_faults(
          step.at_error,
          static_cast<std::uint32_t>(std::llround(static_cast<double>(Btm222::Config{}.baud) *
                                                  (1 + step.baud_offset / 100))));
      return std::nullopt;
    case Step::Kind::kModuleReset: {
      // Held low twice the shortest pulse the module takes as a reset, then let go.
      board_->board().hold_module_reset(true);
      run_until([] { return false; }, now() + 2 * config_.module.min_reset_pulse);
      board_->board().hold_module_reset(false);
      if (scenario_.connect) return connect(10 * kPicosPerSecond);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

ScenarioRun Runner::run() {
  const auto started = std::chrono::steady_clock::now();
  ScenarioRun result;
  result.steps.resize(scenario_.steps.size());
  power_up();
  const std::string& path = scenario_.path;
  const auto timed_out = [&](const std::string& where) {
    result.exit_code = kExitScenarioTimedOut;
    result.message = where + ": the run's --timeout ran out (at " + at(now()) + ")";
  };
  if (scenario_.connect) {
    if (const auto failed = connect(10 * kPicosPerSecond)) {
      result.exit_code = kExitScenarioFailed;
      result.connect_failure = "the terminal could not connect: " + *failed;
      result.message = path + ": " + *result.connect_failure + " (at " + at(now()) + ")";
    } else if (cancelled()) {
      timed_out(path);
    }
  }
  for (std::size_t i = 0; i < scenario_.steps.size() && result.exit_code == 0; ++i) {
    const Step& step = scenario_.steps[i];
    StepResult& r = result.steps[i];
    r.started = now();
    r.power_up = power_ups_;
    // After a fault nothing runs but a step that expects one (the fault may come first).
    const bool faulted = board_->firmware_fault() && !fault_expected_;
    const auto failed =
        faulted && step.kind != Step::Kind::kExpectFault ? std::nullopt : perform(step);
    // A power-cycle's own time counts in the power-up it began.
    r.ended = now();
    r.power_up = power_ups_;
    const std::string where = step.file + ":" + std::to_string(step.line) + ": " + step.what;
    if (board_->firmware_fault() && !fault_expected_) {
      r.outcome = StepResult::Outcome::kFaulted;
      r.message = "firmware fault: " + *board_->firmware_fault();
      result.exit_code = kExitScenarioFault;
    } else if (failed) {
      r.outcome = StepResult::Outcome::kFailed;
      r.message = *failed;
      result.exit_code = kExitScenarioFailed;
    } else if (cancelled()) {
      r.outcome = StepResult::Outcome::kFailed;
      r.message = "the run's --timeout ran out";
      timed_out(where);
      log_ << "TIME  " << where << "\n";
      break;
    } else {
      r.outcome = StepResult::Outcome::kPassed;
      log_ << "ok    " << where << " (" << at(r.ended) << ")\n";
      continue;
    }
    result.message = where + ": " + r.message + " (at " + at(r.ended) + ")";
    log_ << (r.outcome == StepResult::Outcome::kFailed ? "FAIL  " : "FAULT ") << where << "\n";
  }
  collect();
  record_.finish();
  result.end = now();
  result.power_ups = power_ups_;
  result.transcript = record_.transcript();
  result.transcript_cut = record_.transcript_cut();
  result.recent_events = record_.recent();
  result.warnings = std::move(warnings_);
  result.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace

std::string time_in_run(Picos at, unsigned power_up) {
  const std::string seconds = picos_as_seconds(at) + " s";
  return power_up <= 1 ? seconds : seconds + " after power-up " + std::to_string(power_up);
}

ScenarioRun run_scenario(const Scenario& scenario, const std::string& image, std::ostream& log,
                         const std::atomic<bool>* cancel) {
  Runner runner(scenario, image, log, cancel);
  return runner.run();
}

}  // namespace sim
