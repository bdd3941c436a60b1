#include "scenario/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "harness/harness.h"
#include "harness/link_faults.h"
#include "terminal/cp1250.h"

namespace sim {
namespace {

// The terminal connects once the module is ready and both wires have been quiet this long,
// as a phone pairs with a board that has finished its bring-up.
constexpr Picos kQuietBeforeConnect = 20 * kPicosPerMilli;

// What came, as a scenario would write it: printable ASCII and escapes, at most so long.
std::string shown(const std::string& bytes) {
  constexpr std::size_t kMost = 80;
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < kMost; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
  if (bytes.size() > kMost) out += " (and " + std::to_string(bytes.size() - kMost) + " more bytes)";
  return bytes.empty() ? "nothing" : out;
}

std::string pin_name(Port port, unsigned pin) {
  return std::string(port == Port::kA ? "PA" : "PB") + std::to_string(pin);
}

class Runner {
 public:
  Runner(const Scenario& scenario, const std::string& image, std::ostream& log)
      : scenario_(scenario), log_(log), faults_(scenario.seed) {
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
  // Runs the board until `done` holds, a fault, or `deadline`. Returns whether `done` held.
  bool run_until(const std::function<bool()>& done, Picos deadline);
  void collect();
  void power_up();
  // Empty when the step held, else what went wrong.
  std::optional<std::string> perform(const Step& step);
  std::optional<std::string> connect(Picos timeout);
  Picos now() const { return board_->now(); }
  std::string pending() const { return received_.substr(cursor_); }

  const Scenario& scenario_;
  std::ostream& log_;
  BoardConfig config_;
  LinkFaults faults_;  // before the board, which holds on to it
  std::unique_ptr<Harness> board_;
  std::string received_;    // every byte the terminal received since power-up
  std::size_t cursor_ = 0;  // where the next expectation starts looking
  Picos wires_quiet_since_ = 0;
  Picos sent_until_ = 0;
  bool fault_expected_ = false;
};

void Runner::power_up() {
  board_->power_up(config_);
  board_->record_events();
  board_->board().set_wire_tap(&faults_);
  received_.clear();
  cursor_ = 0;
  wires_quiet_since_ = 0;
  sent_until_ = 0;
  fault_expected_ = false;
}

void Runner::collect() {
  const BoardEvents events = board_->take_events();
  for (const Frame& f : events.to_module)
    wires_quiet_since_ = std::max(wires_quiet_since_, frame_end(f));
  for (const Frame& f : events.from_module) {
    wires_quiet_since_ = std::max(wires_quiet_since_, frame_end(f));
  }
  for (const Terminal::TimedByte& b : events.terminal_received)
    received_ += static_cast<char>(b.data);
}

bool Runner::run_until(const std::function<bool()>& done, Picos deadline) {
  // Short slices, so a step is seen to hold within a byte time of when it did.
  const Picos slice = board_->byte_time();
  for (;;) {
    collect();
    if (board_->firmware_fault()) return false;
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
    if (board_->firmware_fault()) return std::nullopt;
    return "expected the module ready for a connection within " + picos_as_seconds(timeout) +
           " s, but it was still " + (board_->module_ready() ? "talking" : "busy or in reset");
  }
  if (!board_->connect_terminal())
    return "expected the module to accept the connection, it refused";
  return std::nullopt;
}

std::optional<std::string> Runner::perform(const Step& step) {
  const Picos start = now();
  switch (step.kind) {
    case Step::Kind::kSend: {
      board_->type(step.bytes);
      sent_until_ = std::max(sent_until_, now()) +
                    static_cast<Picos>(step.bytes.size()) * board_->byte_time();
      run_until([&] { return now() >= sent_until_; }, sent_until_);
      return std::nullopt;
    }
    case Step::Kind::kExpect: {
      // Text as the terminal shows it: the board's Windows-1250 as UTF-8.
      std::size_t end = 0;
      const auto found = [&] {
        std::string utf8;
        std::vector<std::size_t> raw_end;  // raw offset after each UTF-8 byte
        for (std::size_t i = cursor_; i < received_.size(); ++i) {
          append_cp1250_as_utf8(static_cast<std::uint8_t>(received_[i]), utf8);
          raw_end.resize(utf8.size(), i + 1);
        }
        const auto at = utf8.find(step.text);
        if (at == std::string::npos) return false;
        end = step.text.empty() ? cursor_ : raw_end[at + step.text.size() - 1];
        return true;
      };
      if (run_until(found, start + step.timeout)) {
        cursor_ = end;
        return std::nullopt;
      }
      if (board_->firmware_fault()) return std::nullopt;
      return "expected \"" + step.text + "\" within " + picos_as_seconds(step.timeout) +
             " s, got " + shown(pending());
    }
    case Step::Kind::kExpectBytes: {
      const std::size_t n = step.bytes.size();
      const auto settled = [&] {
        const std::string got = pending();
        // Done as soon as the bytes are all there, or the first of them already differ.
        return got.size() >= n || got != step.bytes.substr(0, got.size());
      };
      run_until(settled, start + step.timeout);
      if (board_->firmware_fault()) return std::nullopt;
      if (pending().compare(0, n, step.bytes) == 0 && pending().size() >= n) {
        cursor_ += n;
        return std::nullopt;
      }
      return "expected the bytes " + shown(step.bytes) + " within " +
             picos_as_seconds(step.timeout) + " s, got " + shown(pending());
    }
    case Step::Kind::kExpectSilence: {
      const std::size_t before = received_.size();
      run_until([&] { return received_.size() > before; }, start + step.duration);
      if (board_->firmware_fault()) return std::nullopt;
      if (received_.size() == before) return std::nullopt;
      // Let what broke the silence finish, to show it whole.
      run_until([] { return false; }, now() + 10 * board_->byte_time());
      const std::string got = received_.substr(before);
      return "expected silence for " + picos_as_seconds(step.duration) + " s, got " + shown(got);
    }
    case Step::Kind::kExpectLeds: {
      std::string leds;
      for (unsigned led = 0; led < 8; ++led) leds += (board_->leds() >> led) & 1 ? '1' : '0';
      if (leds == step.leds) return std::nullopt;
      return "expected LEDs " + step.leds + ", got " + leds;
    }
    case Step::Kind::kExpectPin: {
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
      if (wrong.empty()) return std::nullopt;
      return "expected " + wrong;
    }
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
      power_up();
      if (scenario_.connect) return connect(10 * kPicosPerSecond);
      return std::nullopt;
    case Step::Kind::kCrystal:
      config_.rcc.crystal = step.on;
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
  ScenarioRun result;
  result.steps.resize(scenario_.steps.size());
  power_up();
  const std::string& path = scenario_.path;
  if (scenario_.connect) {
    if (const auto failed = connect(10 * kPicosPerSecond)) {
      result.exit_code = kExitScenarioFailed;
      result.message = path + ": the terminal could not connect: " + *failed + " (at " +
                       picos_as_seconds(now()) + " s)";
    }
  }
  for (std::size_t i = 0; i < scenario_.steps.size() && result.exit_code == 0; ++i) {
    const Step& step = scenario_.steps[i];
    StepResult& r = result.steps[i];
    r.started = now();
    // After a fault nothing runs but a step that expects one (the fault may come first).
    const bool faulted = board_->firmware_fault() && !fault_expected_;
    const auto failed =
        faulted && step.kind != Step::Kind::kExpectFault ? std::nullopt : perform(step);
    r.ended = now();
    const std::string where = path + ":" + std::to_string(step.line) + ": " + step.what;
    if (board_->firmware_fault() && !fault_expected_) {
      r.outcome = StepResult::Outcome::kFaulted;
      r.message = "firmware fault: " + *board_->firmware_fault();
      result.exit_code = kExitScenarioFault;
    } else if (failed) {
      r.outcome = StepResult::Outcome::kFailed;
      r.message = *failed;
      result.exit_code = kExitScenarioFailed;
    } else {
      r.outcome = StepResult::Outcome::kPassed;
      log_ << "ok    " << where << " (" << picos_as_seconds(r.ended) << " s)\n";
      continue;
    }
    result.message = where + ": " + r.message + " (at " + picos_as_seconds(r.ended) + " s)";
    log_ << (r.outcome == StepResult::Outcome::kFailed ? "FAIL  " : "FAULT ") << where << "\n";
  }
  result.end = now();
  return result;
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // XML 1.0 has no place for other control characters, nor for lone bytes above 0x7F.
        out += (b < 0x20 && c != '\t' && c != '\n') || b >= 0x80 ? '?' : c;
    }
  }
  return out;
}

}  // namespace

ScenarioRun run_scenario(const Scenario& scenario, const std::string& image, std::ostream& log) {
  Runner runner(scenario, image, log);
  return runner.run();
}

void write_junit(std::ostream& out, const Scenario& scenario, const ScenarioRun& run) {
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  for (const StepResult& r : run.steps) {
    failures += r.outcome == StepResult::Outcome::kFailed;
    errors += r.outcome == StepResult::Outcome::kFaulted;
    skipped += r.outcome == StepResult::Outcome::kNotRun;
  }
  const std::string name = xml_escaped(scenario.name);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites>\n"
      << "  <testsuite name=\"" << name << "\" tests=\"" << run.steps.size() << "\" failures=\""
      << failures << "\" errors=\"" << errors << "\" skipped=\"" << skipped << "\" time=\""
      << picos_as_seconds(run.end) << "\">\n";
  if (run.steps.empty() && !run.message.empty()) {
    out << "    <testcase classname=\"" << name << "\" name=\"connect\">\n"
        << "      <failure message=\"" << xml_escaped(run.message) << "\"/>\n"
        << "    </testcase>\n";
  }
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    const StepResult& r = run.steps[i];
    out << "    <testcase classname=\"" << name << "\" name=\"line " << step.line << ": "
        << xml_escaped(step.what) << "\" time=\"" << picos_as_seconds(r.ended - r.started) << "\">";
    switch (r.outcome) {
      case StepResult::Outcome::kPassed:
        break;
      case StepResult::Outcome::kFailed:
        out << "\n      <failure message=\"" << xml_escaped(r.message) << "\"/>\n    ";
        break;
      case StepResult::Outcome::kFaulted:
        out << "\n      <error message=\"" << xml_escaped(r.message) << "\"/>\n    ";
        break;
      case StepResult::Outcome::kNotRun:
        out << "\n      <skipped/>\n    ";
        break;
    }
    out << "</testcase>\n";
  }
  out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace sim
