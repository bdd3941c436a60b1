#include "tools/session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/console.h"
#include "tools/cp1250.h"
#include "tools/link_faults.h"
#include "tools/pty.h"
#include "tools/session_script.h"

namespace sim {
namespace {

// Where the terminal's bytes come from and where what it receives goes.
class Front {
 public:
  virtual ~Front() = default;
  // Batch: blocks until input comes; appends it. False at the end of input.
  virtual bool read_input(std::string& input) = 0;
  // Live fronts: appends what has come without waiting.
  virtual void poll_input(std::string& /*input*/) {}
  // Waits at most `timeout_ms` for input (live fronts).
  virtual void wait_for_input(int /*timeout_ms*/) {}
  virtual void received(std::string_view bytes) = 0;
  virtual void show_state(std::uint8_t /*leds*/, std::uint32_t /*sysclk_hz*/, bool /*connected*/) {}
  virtual void flush() {}
  // The errno of a failed write of what the terminal received, 0 when none failed.
  virtual int output_error() const { return 0; }
  // Someone is there to type: a client on the pseudo-terminal.
  virtual bool far_end_present() const { return true; }
  // The person asked to end the session.
  bool ended() const { return ended_; }

 protected:
  bool ended_ = false;
};

// Returns 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads what `fd` has, waiting at most `timeout_ms` (-1: for ever). Returns false at its end.
bool read_from(int fd, std::string& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return true;  // nothing yet, or a signal to look at
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

class BatchFront : public Front {
 public:
  explicit BatchFront(bool raw) : raw_(raw) {}

  bool read_input(std::string& input) override {
    std::string bytes;
    while (bytes.empty()) {
      if (stop_requested() || !read_from(STDIN_FILENO, bytes, -1)) {
        // A CR held back at the very end goes out as it came.
        if (held_cr_) input += '\r';
        held_cr_ = false;
        return !input.empty();
      }
    }
    widen_line_ends(bytes, input);
    return true;
  }
  void received(std::string_view bytes) override { pending_ += bytes; }
  void flush() override {
    if (error_ == 0) error_ = write_fully(STDOUT_FILENO, pending_);
    pending_.clear();
  }
  int output_error() const override { return error_; }

 private:
  // LF goes out as CR LF, and so does CR LF (a script saved with CR LF line ends), even when
  // the two arrive in different reads.
  void widen_line_ends(std::string_view bytes, std::string& input) {
    if (raw_) {
      input += bytes;
      return;
    }
    for (const char c : bytes) {
      if (held_cr_ && c != '\n') input += '\r';
      held_cr_ = c == '\r';
      if (held_cr_) continue;
      if (c == '\n') input += '\r';
      input += c;
    }
  }

  bool raw_;
  bool held_cr_ = false;
  int error_ = 0;
  std::string pending_;
};

class InteractiveFront : public Front {
 public:
  InteractiveFront() : raw_(STDIN_FILENO), screen_(STDOUT_FILENO) {
    std::setlocale(LC_CTYPE, "");
    utf8_ = locale_is_utf8();
  }

  bool read_input(std::string&) override { return true; }
  void poll_input(std::string& input) override {
    input += typed_;
    typed_.clear();
    take_keys(input, 0);
  }
  void wait_for_input(int timeout_ms) override { take_keys(typed_, timeout_ms); }
  void received(std::string_view bytes) override {
    std::string text;
    for (const char c : bytes) {
      if (utf8_) {
        append_cp1250_as_utf8(static_cast<std::uint8_t>(c), text);
      } else {
        append_cp1250_as_ascii(static_cast<std::uint8_t>(c), text);
      }
    }
    screen_.text(text);
  }
  void show_state(std::uint8_t leds, std::uint32_t sysclk_hz, bool connected) override {
    screen_.resize_if_needed();
    screen_.status(status_line(leds, sysclk_hz, connected, {screen_.columns(), utf8_}));
  }

 private:
  // Reads the keys there are (waiting at most `timeout_ms`) and appends what they send.
  void take_keys(std::string& input, int timeout_ms) {
    std::string keys;
    if (!read_from(STDIN_FILENO, keys, timeout_ms)) ended_ = true;
    for (const char key : keys) {
      if (ended_) break;
      const KeyAction action = keys_.feed(static_cast<std::uint8_t>(key));
      ended_ = action.end;
      input += action.send;
      screen_.text(action.echo);
    }
  }

  RawMode raw_;
  Screen screen_;
  KeyDecoder keys_;
  bool utf8_ = true;
  std::string typed_;  // keys read while waiting, handed over at the next poll
};

class PtyFront : public Front {
 public:
  PtyFront() {
    const std::string line = "quorel-sim: terminal on " + pty_.path() + "\n";
    write_fully(STDERR_FILENO, line);
  }

  bool read_input(std::string&) override { return true; }
  void poll_input(std::string& input) override {
    input += waiting_;
    waiting_.clear();
    if (pty_.client_present()) read_from(pty_.fd(), input, 0);
  }
  void wait_for_input(int timeout_ms) override {
    if (pty_.client_present()) {
      read_from(pty_.fd(), waiting_, timeout_ms);
    } else {
      ::poll(nullptr, 0, timeout_ms);  // our end shows POLLHUP at once while nobody is there
    }
  }
  void received(std::string_view bytes) override { pty_.write_some(std::string(bytes)); }
  bool far_end_present() const override { return pty_.client_present(); }

 private:
  PseudoTerminal pty_;
  std::string waiting_;
};

// Runs the board and the script against one front.
class Runner {
 public:
  Runner(Harness& board, const Options& options, Mode mode, Front& front, VcdWriter* vcd,
         TraceWriter* trace)
      : board_(board),
        mode_(mode),
        front_(front),
        vcd_(vcd),
        trace_(trace),
        script_(mode != Mode::kBatch ? SessionScript::Pacing::kLive
                : options.burst      ? SessionScript::Pacing::kBurst
                                     : SessionScript::Pacing::kLines,
                board.byte_time()),
        faults_(options.seed),
        link_drop_at_(to_picos(options.link_drop_at)),
        link_back_at_(options.link_drop_at > 0 ? link_drop_at_ + to_picos(options.link_drop_for)
                                               : kNever),
        module_reset_at_(to_picos(options.module_reset_at)),
        limit_(options.seconds > 0 ? static_cast<Picos>(std::llround(
                                         options.seconds * static_cast<double>(kPicosPerSecond)))
                                   : kNever),
        started_(std::chrono::steady_clock::now()) {
    faults_.set({.bit_error_rate = options.bit_errors,
                 .on_pa2 = options.bit_errors_wire != "pa3",
                 .on_pa3 = options.bit_errors_wire != "pa2",
                 .drop_rate = options.drop_bytes});
    if (faults_.settings().any()) board_.board().set_wire_tap(&faults_);
  }
  ~Runner() { board_.board().set_wire_tap(nullptr); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  SessionResult run();

 private:
  static Picos to_picos(double seconds) {
    return seconds > 0
               ? static_cast<Picos>(std::llround(seconds * static_cast<double>(kPicosPerSecond)))
               : kNever;
  }
  LinkState link() const;
  void collect();
  // The link drop and the module's own reset, when their time has come. Returns the next
  // time one is due.
  Picos link_events();
  Picos wall_virtual() const;

  Harness& board_;
  Mode mode_;
  Front& front_;
  VcdWriter* vcd_;
  TraceWriter* trace_;
  SessionScript script_;
  LinkFaults faults_;
  Picos link_drop_at_;
  Picos link_back_at_;
  Picos module_reset_at_;
  Picos module_release_at_ = kNever;
  bool reconnect_ = false;  // the link went down under the terminal: connect when ready
  Picos limit_;
  std::chrono::steady_clock::time_point started_;

  Picos collected_at_ = 0;
  Picos wires_quiet_since_ = 0;
  std::uint64_t received_ = 0;
  Picos last_received_ = 0;
  Picos sent_until_ = 0;
  std::uint64_t mcu_bytes_ = 0;  // frames USART2 has sent towards the module
};

LinkState Runner::link() const {
  LinkState s;
  s.now = board_.now();
  s.module_ready = board_.module_ready();
  s.wires_quiet_since = wires_quiet_since_;
  s.connected = board_.connected();
  s.received = received_;
  s.last_received = last_received_;
  s.sent_until = sent_until_;
  s.far_end_present = front_.far_end_present();
  return s;
}

Picos Runner::wall_virtual() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<Picos>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) *
         1000;
}

void Runner::collect() {
  BoardEvents events = board_.take_events();
  // Whatever comes from here on starts no earlier than the last look.
  if (vcd_ != nullptr) vcd_->flush_until(collected_at_);
  if (trace_ != nullptr) trace_->flush_until(collected_at_);
  if (mode_ != Mode::kBatch) {
    // Real time: whoever follows the files sees them keep up.
    if (vcd_ != nullptr) vcd_->sync();
    if (trace_ != nullptr) trace_->sync();
  }
  collected_at_ = board_.now();

  mcu_bytes_ += events.to_module.size();
  for (const Frame& f : events.to_module) {
    wires_quiet_since_ = std::max(wires_quiet_since_, frame_end(f));
    if (vcd_ != nullptr) vcd_->frame(WaveSignal::kPA2, f.start, f.bit_time, f.data);
    if (trace_ != nullptr) trace_->byte(f.start, "mcu", "module", f.data);
  }
  for (const Frame& f : events.from_module) {
    wires_quiet_since_ = std::max(wires_quiet_since_, frame_end(f));
    if (vcd_ != nullptr) vcd_->frame(WaveSignal::kPA3, f.start, f.bit_time, f.data);
    if (trace_ != nullptr) trace_->byte(f.start, "module", "mcu", f.data);
  }
  if (trace_ != nullptr) {
    for (const Terminal::TimedByte& b : events.terminal_sent)
      trace_->byte(b.at, "terminal", "module", b.data);
    for (const auto& [at, connected] : events.connection) trace_->connection(at, connected);
    for (const InterruptEntry& e : events.interrupts) {
      trace_->interrupt(e.at, static_cast<int>(e.exception), exception_name(e.exception));
    }
  }
  for (const PinChange& c : events.port_a) {
    // PA2 and PA3 as static levels (a pin set up or released); their frames come above.
    const WaveSignal signal = c.pin == 0   ? WaveSignal::kPA0
                              : c.pin == 2 ? WaveSignal::kPA2
                                           : WaveSignal::kPA3;
    if (vcd_ != nullptr) vcd_->change(signal, c.at, c.level);
    if (trace_ != nullptr) trace_->pin(c.at, wave_signal_name(signal), c.level);
  }
  for (const LedChange& c : events.leds) {
    if (vcd_ != nullptr) vcd_->change(led_wave_signal(c.led), c.at, c.on);
    if (trace_ != nullptr) trace_->led(c.at, c.led, c.on);
  }
  if (!events.terminal_received.empty()) {
    std::string bytes;
    for (const Terminal::TimedByte& b : events.terminal_received) {
      bytes += static_cast<char>(b.data);
      if (trace_ != nullptr) trace_->byte(b.at, "module", "terminal", b.data);
      last_received_ = std::max(last_received_, b.at);
    }
    received_ += bytes.size();
    front_.received(bytes);
  }
  front_.show_state(board_.leds(), board_.board().sysclk_hz(), board_.connected());
}

Picos Runner::link_events() {
  const Picos now = board_.now();
  if (now >= link_drop_at_) {
    link_drop_at_ = kNever;
    board_.disconnect_terminal();
  }
  if (now >= link_back_at_) {
    link_back_at_ = kNever;
    reconnect_ = true;
  }
  if (now >= module_reset_at_) {
    module_reset_at_ = kNever;
    // Held low twice the shortest pulse the module takes as a reset.
    board_.board().hold_module_reset(true);
    module_release_at_ = now + 2 * board_.board().module().config().min_reset_pulse;
  }
  if (now >= module_release_at_) {
    module_release_at_ = kNever;
    board_.board().hold_module_reset(false);
    reconnect_ = true;
  }
  if (reconnect_ && !board_.connected() && board_.module_ready()) {
    const Picos at = wires_quiet_since_ + SessionScript::kQuietBeforeConnect;
    if (now < at) return at;
    reconnect_ = false;
    board_.connect_terminal();
  }
  return std::min({link_drop_at_, link_back_at_, module_reset_at_, module_release_at_});
}

SessionResult Runner::run() {
  const bool live = mode_ != Mode::kBatch;
  // No step longer than the quiet time the script waits for, so every wait it ends on
  // "quiet for so long" ends at its exact time.
  const Picos slice = SessionScript::kQuietByteTimes * board_.byte_time();
  SessionResult result;
  for (;;) {
    collect();
    if (const auto& fault = board_.firmware_fault()) {
      if (trace_ != nullptr) trace_->fault(board_.now(), *fault);
      result = {kExitFault, "quorel-sim: firmware fault: " + *fault};
      break;
    }
    if (board_.now() >= limit_ || stop_requested() || front_.ended()) break;

    if (live) {
      std::string typed;
      front_.poll_input(typed);
      if (!typed.empty()) script_.add_input(typed);
      if (front_.ended()) break;
    }
    const ScriptStep step = script_.step(link());
    if (step.connect) {
      const bool accepted = board_.connect_terminal();
      script_.connect_result(accepted, link());
      if (!accepted && !live) {
        result.message = "quorel-sim: the terminal could not connect: the module refused";
      }
      continue;
    }
    if (step.disconnect) {
      board_.disconnect_terminal();
      continue;
    }
    if (!step.send.empty()) {
      board_.type(step.send);
      sent_until_ = std::max(sent_until_, board_.now()) +
                    static_cast<Picos>(step.send.size()) * board_.byte_time();
      continue;
    }
    // With --seconds the board runs on to the limit after the script has finished.
    if (step.finished && limit_ == kNever) break;
    if (step.needs_input && !live) {
      front_.flush();
      std::string input;
      if (front_.read_input(input)) {
        script_.add_input(input);
      } else {
        script_.end_of_input();
      }
      continue;
    }

    const Picos now = board_.now();
    const Picos wake = step.finished ? kNever : step.wake;
    const Picos target = std::min({wake, now + slice, limit_, link_events()});
    if (live) {
      // The board runs up to one slice ahead of real time, then the session sleeps until
      // real time has caught up or a key comes: an idle session costs a few wake-ups a
      // second, not a busy core.
      const Picos wall = wall_virtual();
      if (wall < now) {
        const auto ms = static_cast<int>(
            std::clamp<Picos>((now - wall + kPicosPerMilli - 1) / kPicosPerMilli, 1, 20));
        front_.wait_for_input(ms);
        continue;
      }
    }
    board_.run_until_change(target);
  }
  collect();
  front_.flush();
  if (vcd_ != nullptr) vcd_->finish(board_.now());
  if (trace_ != nullptr) trace_->finish();
  if (result.exit_code == kExitOk && mcu_bytes_ == 0 && result.message.empty()) {
    // An image for another board, or one that never set up its link: say so rather than
    // end as if the board had had nothing to say.
    result.message = "quorel-sim: the firmware sent nothing on USART2 in " +
                     picos_as_seconds(board_.now()) + " s";
  }
  if (const int error = front_.output_error(); error != 0 && result.exit_code == kExitOk) {
    result = {kExitOutput,
              std::string("quorel-sim: writing standard output failed: ") + std::strerror(error)};
  }
  return result;
}

}  // namespace

SessionResult run_session(Harness& board, const Options& options, Mode mode, VcdWriter* vcd,
                          TraceWriter* trace) {
  install_stop_signals();
  std::unique_ptr<Front> front;
  switch (mode) {
    case Mode::kBatch:
      front = std::make_unique<BatchFront>(options.raw);
      break;
    case Mode::kInteractive:
      front = std::make_unique<InteractiveFront>();
      break;
    case Mode::kPty:
      front = std::make_unique<PtyFront>();
      break;
  }
  Runner runner(board, options, mode, *front, vcd, trace);
  return runner.run();
}

std::string leds_report(std::uint8_t leds) {
  std::string line = "leds: ";
  for (int led = 0; led < 8; ++led) line += (leds >> led) & 1 ? '1' : '0';
  return line + "\n";
}

std::string picos_as_seconds(Picos time) {
  std::string fraction = std::to_string(time % kPicosPerSecond);
  fraction.insert(0, 12 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string text = std::to_string(time / kPicosPerSecond);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

BoardCounters session_counters(const Harness& board) {
  BoardCounters counters = board.counters();
  // A stray interrupt is the firmware's fault too, though the core saw nothing wrong.
  if (board.firmware_fault()) counters.faults = std::max<std::uint64_t>(counters.faults, 1);
  return counters;
}

std::string stats_report(const BoardCounters& s, const bench::ServiceCounts& service,
                         std::uint32_t sysclk_hz, double wall_seconds) {
  char wall[32];
  std::snprintf(wall, sizeof wall, "%.3f", wall_seconds);
  std::string out;
  const auto line = [&out](const char* name, const std::string& value) {
    out += std::string(name) + ": " + value + "\n";
  };
  // A maximum over no sample is not a zero: every sample takes at least one instruction.
  const auto most = [](std::uint64_t value) {
    return value == 0 ? std::string("n/a") : std::to_string(value);
  };
  line("instructions", std::to_string(s.instructions));
  line("virtual_seconds", picos_as_seconds(s.virtual_time));
  line("wall_seconds", wall);
  line("sysclk_hz", std::to_string(sysclk_hz));
  line("isr_entries", std::to_string(service.isr_entries));
  line("isr_max_instructions", most(service.isr_max_instructions));
  line("isr_max_rx_instructions", most(service.isr_max_rx_instructions));
  line("isr_max_tx_instructions", most(service.isr_max_tx_instructions));
  line("stack_high_water_bytes", std::to_string(s.stack_high_water_bytes));
  line("reply_latency_max_instructions", most(service.reply_latency_max_instructions));
  line("reply_latency_ok_max_instructions", most(service.reply_latency_ok_max_instructions));
  line("reply_latency_error_max_instructions", most(service.reply_latency_error_max_instructions));
  line("reply_latency_help_max_instructions", most(service.reply_latency_help_max_instructions));
  line("reply_latency_status_max_instructions",
       most(service.reply_latency_status_max_instructions));
  line("rx_overruns", std::to_string(s.rx_overruns));
  line("faults", std::to_string(s.faults));
  return out;
}

}  // namespace sim
