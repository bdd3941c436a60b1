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
#include "tools/fronts.h"
#include "harness/link_faults.h"
#include "terminal/cp1250.h"
#include "tools/fault_notes.h"
#include "tools/pty.h"
#include "tools/session_runner.h"
#include "tools/session_script.h"

namespace sim {

LinkState SessionRunner::link() const {
  LinkState s;
  s.now = board_.now();
  s.module_ready = board_.module_ready();
  s.wires_quiet_since = wires_quiet_since_;
  s.connected = board_.connected();
  s.received = received_;
  s.last_received = last_received_;
  s.sent_until = sent_until_;
  s.far_end_present = front_.far_end_present() && wanted_;
  return s;
}

Picos SessionRunner::wall_virtual() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return paced_from_ + static_cast<Picos>(static_cast<double>(ns) * 1000 * speed_);
}

void SessionRunner::rebase() {
  started_ = std::chrono::steady_clock::now();
  paced_from_ = board_.now();
}

void SessionRunner::collect() {
  BoardEvents events = board_.take_events();
  // Whatever comes from here on starts no earlier than the last look.
  if (vcd_ != nullptr) vcd_->flush_until(epoch_ + collected_at_);
  if (trace_ != nullptr) trace_->flush_until(epoch_ + collected_at_);
  if (mode_ != Mode::kBatch) {
    // Real time: whoever follows the files sees them keep up.
    if (vcd_ != nullptr) vcd_->sync();
    if (trace_ != nullptr) trace_->sync();
  }
  collected_at_ = board_.now();
  if (uart_ports_ != nullptr && !uart_error_) uart_error_ = uart_ports_->exchange(board_.board());

  // Said as it happens, once per peripheral: a run that reads 0 from a timer is not the chip.
  for (const UnmodelledAccess& u : events.unmodelled) {
    std::fprintf(stderr, "quorel-sim: note: %s: not modelled, reads give 0 and writes are lost\n",
                 u.describe().c_str());
    if (trace_ != nullptr) trace_->unmodelled(epoch_ + u.at, u.peripheral, u.address, u.write);
  }
  // Said as it is taken: a handler may recover, and the run goes on unless it stays there.
  for (const TakenFault& f : events.faults) {
    const std::string text = f.describe();
    for (const std::string& line : fault_notes_.take(epoch_ + f.at, text)) {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (trace_ != nullptr) trace_->fault(epoch_ + f.at, text);
  }
  // A watchdog's reset is the firmware's doing, and the run goes on from it.
  for (const auto& [at, kind] : events.resets) {
    if (kind == ResetKind::kIndependentWatchdog || kind == ResetKind::kWindowWatchdog) {
      std::fprintf(stderr, "quorel-sim: note: %s watchdog reset at %s s (%s in RCC_CSR)\n",
                   kind == ResetKind::kIndependentWatchdog ? "independent" : "window",
                   picos_as_seconds(epoch_ + at).c_str(),
                   kind == ResetKind::kIndependentWatchdog ? "IWDGRSTF" : "WWDGRSTF");
    }
    if (trace_ != nullptr) trace_->reset(epoch_ + at, reset_cause_name(kind));
  }
  mcu_bytes_ += events.to_module.size();
  for (const Frame& f : events.to_module) {
    wires_quiet_since_ = std::max(wires_quiet_since_, frame_end(f));
    if (vcd_ != nullptr)
      vcd_->frame(WaveSignal::kPA2, epoch_ + f.start, f.bit_time, f.data, f.format.data_bits);
    if (trace_ != nullptr) trace_->byte(epoch_ + f.start, "mcu", "module", f.data);
  }
  for (const Frame& f : events.from_module) {
    wires_quiet_since_ = std::max(wires_quiet_since_, frame_end(f));
    if (vcd_ != nullptr)
      vcd_->frame(WaveSignal::kPA3, epoch_ + f.start, f.bit_time, f.data, f.format.data_bits);
    if (trace_ != nullptr) trace_->byte(epoch_ + f.start, "module", "mcu", f.data);
  }
  if (trace_ != nullptr) {
    for (const Terminal::TimedByte& b : events.terminal_sent)
      trace_->byte(epoch_ + b.at, "terminal", "module", b.data);
    for (const auto& [at, connected] : events.connection) {
      trace_->connection(epoch_ + at, connected);
    }
    for (const InterruptEntry& e : events.interrupts) {
      trace_->interrupt(epoch_ + e.at, static_cast<int>(e.exception), exception_name(e.exception));
    }
  }
  for (const PinChange& c : events.port_a) {
    // PA2 and PA3 as static levels (a pin set up or released); their frames come above.
    const WaveSignal signal = c.pin == 0   ? WaveSignal::kPA0
                              : c.pin == 2 ? WaveSignal::kPA2
                                           : WaveSignal::kPA3;
    if (vcd_ != nullptr) vcd_->change(signal, epoch_ + c.at, c.level);
    if (trace_ != nullptr) trace_->pin(epoch_ + c.at, wave_signal_name(signal), c.level);
  }
  for (const PortPinChange& c : events.pins) {
    if (vcd_ != nullptr) vcd_->change(wave_signal(c.port, c.pin), epoch_ + c.at, c.level);
    if (trace_ != nullptr) trace_->pin(epoch_ + c.at, pin_text(c.port, c.pin), c.level);
  }
  for (const LedChange& c : events.leds) {
    if (vcd_ != nullptr) vcd_->change(led_wave_signal(c.led), epoch_ + c.at, c.on);
    if (trace_ != nullptr) trace_->led(epoch_ + c.at, c.led, c.on);
  }
  if (!events.terminal_received.empty()) {
    std::string bytes;
    for (const Terminal::TimedByte& b : events.terminal_received) {
      bytes += static_cast<char>(b.data);
      if (trace_ != nullptr) trace_->byte(epoch_ + b.at, "module", "terminal", b.data);
      last_received_ = std::max(last_received_, b.at);
    }
    received_ += bytes.size();
    front_.received(bytes);
  }
  front_.show_state(board_.led_brightness(), board_.board().sysclk_hz(), board_.connected());
  if (view_ != nullptr) {
    front_.flush();  // standard output keeps up with the page
    show_view();
  }
}

void SessionRunner::power_up() {
  // The board's clock starts again at 0; the files' time goes on from where it was.
  epoch_ += collected_at_;
  if (view_ != nullptr) view_->set_epoch(epoch_);
  script_.power_up();
  collected_at_ = 0;
  wires_quiet_since_ = 0;
  received_ = 0;
  last_received_ = 0;
  sent_until_ = 0;
  reconnect_ = false;
}

Picos SessionRunner::link_events() {
  const Picos now = board_.now();
  if (now >= link_drop_at_) {
    link_drop_at_ = kNever;
    board_.disconnect_terminal();
    if (hold_ != nullptr) hold_->note_external_change();
  }
  if (now >= link_back_at_) {
    link_back_at_ = kNever;
    reconnect_ = true;
  }
  if (now >= module_reset_at_) {
    module_reset_at_ = kNever;
    // Held low twice the shortest pulse the module takes as a reset.
    board_.board().hold_module_reset(true);
    if (hold_ != nullptr) hold_->note_external_change();
    module_release_at_ = now + 2 * board_.board().module().config().min_reset_pulse;
  }
  if (now >= module_release_at_) {
    module_release_at_ = kNever;
    board_.board().hold_module_reset(false);
    if (hold_ != nullptr) hold_->note_external_change();
    reconnect_ = true;
  }
  if (reconnect_ && !board_.connected() && board_.module_ready()) {
    const Picos at = wires_quiet_since_ + SessionScript::kQuietBeforeConnect;
    if (now < at) return at;
    reconnect_ = false;
    board_.connect_terminal();
    if (hold_ != nullptr) hold_->note_external_change();
  }
  return std::min({link_drop_at_, link_back_at_, module_reset_at_, module_release_at_});
}

SessionResult SessionRunner::run() {
  const bool live = mode_ != Mode::kBatch;
  // No step longer than the quiet time the script waits for, so every wait it ends on
  // "quiet for so long" ends at its exact time.
  const Picos slice = SessionScript::kQuietByteTimes * board_.byte_time();
  SessionResult result;
  for (;;) {
    collect();
    if (auto stop = check_outputs()) {
      result = *stop;
      break;
    }
    if (view_ != nullptr) {
      for (const web::Command& command : view_->take_commands()) apply(command);
    }
    if (hold_ != nullptr) {
      // The debugger says when the board runs; a fault stops it for the debugger to see.
      hold_->poll(hold_->board_may_run() ? 0 : 20);
      if (hold_->take_power_up()) power_up();
      script_.add_input(hold_->take_lines());
      if (hold_->ended() || stop_requested() || front_.ended()) break;
      if (live) {
        std::string typed;
        front_.poll_input(typed);
        if (!typed.empty()) script_.add_input(typed);
      }
      if (!hold_->board_may_run()) {
        // Halted: real time runs on without the board.
        rebase();
        continue;
      }
      if (hold_->in_past()) {
        hold_->run_board(std::min(board_.now() + slice, limit_));
        continue;
      }
    } else if (const auto& fault = board_.firmware_fault()) {
      if (trace_ != nullptr && result.exit_code == kExitOk) {
        trace_->fault(epoch_ + board_.now(), *fault);
      }
      result = {kExitFault, "quorel-sim: firmware fault: " + *fault};
      if (view_ == nullptr) break;
    } else if (result.exit_code == kExitFault) {
      result = {};  // the page reset the board that had stopped
    }
    if (board_.now() >= limit_ || stop_requested() || front_.ended()) break;
    if (view_ != nullptr && (paused_ || result.exit_code != kExitOk)) {
      // The page's board stands still, the page and the person's terminal are still served.
      if (live) {
        std::string typed;
        front_.poll_input(typed);
        if (!typed.empty()) script_.add_input(typed);
        front_.wait_for_input(20);
      } else {
        view_->wait_for_command(20);
      }
      rebase();
      continue;
    }

    if (live && hold_ == nullptr) {
      std::string typed;
      front_.poll_input(typed);
      if (!typed.empty()) script_.add_input(typed);
      if (front_.ended()) break;
    }
    const ScriptStep step = script_.step(link());
    if (step.connect) {
      const bool accepted = board_.connect_terminal();
      if (hold_ != nullptr) hold_->note_external_change();
      script_.connect_result(accepted, link());
      if (!accepted && !live) {
        result.message = "quorel-sim: the terminal could not connect: the module refused";
      }
      continue;
    }
    if (step.disconnect) {
      board_.disconnect_terminal();
      if (hold_ != nullptr) hold_->note_external_change();
      continue;
    }
    if (!step.send.empty()) {
      board_.type(step.send);
      if (hold_ != nullptr) hold_->note_external_change();
      sent_until_ = std::max(sent_until_, board_.now()) +
                    static_cast<Picos>(step.send.size()) * board_.byte_time();
      continue;
    }
    // With --seconds the board runs on to the limit after the script has finished, and with
    // a debugger until it ends the run.
    if (step.finished && limit_ == kNever && hold_ == nullptr && view_ == nullptr) break;
    if (step.needs_input && !live && !input_ended_) {
      front_.flush();
      std::string input;
      // The page is served while the session waits for standard input.
      if (front_.read_input(input, view_ != nullptr ? 20 : -1)) {
        script_.add_input(input);
      } else if (hold_ != nullptr || view_ != nullptr) {
        // The debugger may still have lines typed (monitor send).
        input_ended_ = true;
      } else {
        script_.end_of_input();
      }
      continue;
    }
    if (hold_ != nullptr || view_ != nullptr) front_.flush();

    const Picos now = board_.now();
    const Picos wake = step.finished ? kNever : step.wake;
    const Picos target = std::min({wake, now + slice, limit_, link_events()});
    if (paced()) {
      // The board runs up to one slice ahead of real time (at its speed), then the session
      // sleeps until real time has caught up or a key comes: an idle session costs a few
      // wake-ups a second, not a busy core.
      const Picos wall = wall_virtual();
      if (wall < now) {
        const auto ms = static_cast<int>(std::clamp<Picos>(
            static_cast<Picos>(static_cast<double>(now - wall) / speed_) / kPicosPerMilli + 1, 1,
            20));
        if (live) {
          front_.wait_for_input(ms);
        } else {
          view_->wait_for_command(ms);
        }
        continue;
      }
    }
    if (hold_ != nullptr) {
      hold_->run_board(target);
    } else {
      board_.run_until_change(target);
    }
  }
  collect();
  for (const std::string& line : fault_notes_.finish()) std::fprintf(stderr, "%s\n", line.c_str());
  front_.flush();
  if (hold_ != nullptr) hold_->finish();
  if (vcd_ != nullptr) vcd_->finish(epoch_ + board_.now());
  if (trace_ != nullptr) trace_->finish();
  if (result.exit_code == kExitOk) {
    if (auto stop = check_outputs()) result = *stop;
  }
  // Under a debugger the board ran as it was told; its silence is no surprise.
  if (result.exit_code == kExitOk && mcu_bytes_ == 0 && result.message.empty() &&
      hold_ == nullptr) {
    // An image for another board, or one that never set up its link: say so rather than
    // end as if the board had had nothing to say.
    result.message = "quorel-sim: the firmware sent nothing on USART2 in " +
                     picos_as_seconds(board_.now()) + " s";
  }
  // A fault asked for after the session's end is said to have never come, not left unsaid.
  const auto note = [&](const std::string& text) {
    if (!result.message.empty()) result.message += "\n";
    result.message += "quorel-sim: note: " + text;
  };
  for (const auto& [at, option] :
       {std::pair{link_drop_at_, "--link-drop"}, {module_reset_at_, "--module-reset-at"}}) {
    if (at == kNever || result.exit_code != kExitOk) continue;
    note(std::string(option) + " at " + picos_as_seconds(at) +
         " s never came: the session ended at " + picos_as_seconds(board_.now()) +
         " s (--seconds runs it on)");
  }
  if (script_.gave_up()) {
    note("the link stayed down for " + picos_as_seconds(SessionScript::kOfflineLimit) +
         " s: the terminal gave up and the session ended");
  }
  return result;
}

std::optional<SessionResult> SessionRunner::check_outputs() {
  if (uart_error_) return SessionResult{kExitOutput, "quorel-sim: " + *uart_error_};
  if (const int error = front_.output_error(); error != 0) {
    return SessionResult{kExitOutput, std::string("quorel-sim: writing standard output failed: ") +
                                          std::strerror(error)};
  }
  for (OutputFile* file : {vcd_file_, trace_file_}) {
    if (file == nullptr) continue;
    if (file->error() != 0) {
      return SessionResult{kExitOutput, "quorel-sim: writing '" + file->path() +
                                            "' failed: " + std::strerror(file->error())};
    }
    if (!file->full()) continue;
    std::fprintf(stderr,
                 "quorel-sim: note: '%s' reached %llu bytes (--max-output-size): the rest of the "
                 "run is not written to it\n",
                 file->path().c_str(), static_cast<unsigned long long>(file->limit()));
    if (file == vcd_file_) vcd_ = nullptr;
    if (file == trace_file_) trace_ = nullptr;
    (file == vcd_file_ ? vcd_file_ : trace_file_) = nullptr;
  }
  return std::nullopt;
}

SessionResult run_session(Harness& board, const Options& options, Mode mode,
                          const SessionOutputs& outputs, BoardHold* hold, web::View* view) {
  install_stop_signals();
  std::unique_ptr<Front> front;
  switch (mode) {
    case Mode::kBatch:
      front = make_batch_front(options.raw);
      break;
    case Mode::kInteractive:
      front = make_interactive_front();
      break;
    case Mode::kPty:
      front = make_pty_front();
      break;
  }
  SessionRunner runner(board, options, mode, *front, outputs, hold, view);
  return runner.run();
}

std::string leds_report(const LedBrightness& leds) {
  return "leds: " + led_text(leds) + "\n";
}

std::string leds_report(std::uint8_t leds) {
  std::string line = "leds: ";
  for (int led = 0; led < 8; ++led) line += (leds >> led) & 1 ? '1' : '0';
  return line + "\n";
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
  line("cycles", std::to_string(s.cycles));
  line("virtual_seconds", picos_as_seconds(s.virtual_time));
  line("wall_seconds", wall);
  line("sysclk_hz", std::to_string(sysclk_hz));
  line("isr_entries", std::to_string(service.isr_entries));
  line("isr_max_instructions", most(service.isr_max_instructions));
  line("isr_max_cycles", most(service.isr_max_cycles));
  line("isr_max_rx_instructions", most(service.isr_max_rx_instructions));
  line("isr_max_rx_cycles", most(service.isr_max_rx_cycles));
  line("isr_max_tx_instructions", most(service.isr_max_tx_instructions));
  line("isr_max_tx_cycles", most(service.isr_max_tx_cycles));
  line("stack_high_water_bytes", std::to_string(s.stack_high_water_bytes));
  line("reply_latency_max_instructions", most(service.reply_latency_max_instructions));
  line("reply_latency_max_cycles", most(service.reply_latency_max_cycles));
  line("reply_latency_ok_max_instructions", most(service.reply_latency_ok_max_instructions));
  line("reply_latency_ok_max_cycles", most(service.reply_latency_ok_max_cycles));
  line("reply_latency_error_max_instructions", most(service.reply_latency_error_max_instructions));
  line("reply_latency_error_max_cycles", most(service.reply_latency_error_max_cycles));
  line("reply_latency_help_max_instructions", most(service.reply_latency_help_max_instructions));
  line("reply_latency_help_max_cycles", most(service.reply_latency_help_max_cycles));
  line("reply_latency_status_max_instructions",
       most(service.reply_latency_status_max_instructions));
  line("reply_latency_status_max_cycles", most(service.reply_latency_status_max_cycles));
  line("rx_overruns", std::to_string(s.rx_overruns));
  line("rx_noise_errors", std::to_string(s.rx_noise_errors));
  line("faults", std::to_string(s.faults));
  line("resets_software", std::to_string(s.resets_software));
  line("resets_iwdg", std::to_string(s.resets_iwdg));
  line("resets_wwdg", std::to_string(s.resets_wwdg));
  line("resets_standby", std::to_string(s.resets_standby));
  line("sleep_seconds", picos_as_seconds(s.sleep_time));
  line("stop_seconds", picos_as_seconds(s.stop_time));
  line("standby_seconds", picos_as_seconds(s.standby_time));
  return out;
}

}  // namespace sim
