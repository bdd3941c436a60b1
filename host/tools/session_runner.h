// The session's run loop (session.cpp) and what the board view's page asks of it
// (session_view.cpp).
#pragma once

#include <chrono>
#include <cmath>
#include <optional>
#include <string>

#include "harness/harness.h"
#include "harness/link_faults.h"
#include "tools/fault_notes.h"
#include "tools/fronts.h"
#include "tools/options.h"
#include "tools/session.h"
#include "tools/session_script.h"
#include "tools/trace_writer.h"
#include "tools/vcd_writer.h"
#include "web/view.h"

namespace sim {

// Runs the board and the script against one front.
class SessionRunner {
 public:
  SessionRunner(Harness& board, const Options& options, Mode mode, Front& front,
                const SessionOutputs& outputs, BoardHold* hold, web::View* view)
      : board_(board),
        hold_(hold),
        view_(view),
        mode_(mode),
        front_(front),
        vcd_(outputs.vcd),
        trace_(outputs.trace),
        vcd_file_(outputs.vcd_file),
        trace_file_(outputs.trace_file),
        uart_ports_(outputs.uart_ports),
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
        started_(std::chrono::steady_clock::now()),
        speed_(options.speed),
        link_{options.bit_errors, options.bit_errors_wire != "pa3",
              options.bit_errors_wire != "pa2", options.drop_bytes, options.module_baud_offset} {
    faults_.set({.bit_error_rate = options.bit_errors,
                 .on_pa2 = options.bit_errors_wire != "pa3",
                 .on_pa3 = options.bit_errors_wire != "pa2",
                 .drop_rate = options.drop_bytes});
    if (faults_.settings().any()) board_.board().set_wire_tap(&faults_);
    rate_wall_ = started_;
  }
  ~SessionRunner() { board_.board().set_wire_tap(nullptr); }
  SessionRunner(const SessionRunner&) = delete;
  SessionRunner& operator=(const SessionRunner&) = delete;

  SessionResult run();

 private:
  static Picos to_picos(double seconds) {
    return seconds > 0
               ? static_cast<Picos>(std::llround(seconds * static_cast<double>(kPicosPerSecond)))
               : kNever;
  }
  LinkState link() const;
  void collect();
  // After a debugger's reset: the link as at power-up, the terminal to connect again.
  void power_up();
  // A failed write ends the run; a full file ends its recorder.
  std::optional<SessionResult> check_outputs();
  // The link drop and the module's own reset, when their time has come. Returns the next
  // time one is due.
  Picos link_events();
  Picos wall_virtual() const;
  // Real time and virtual time start counting together again.
  void rebase();
  // The board view: its status, and what the page asked for (session_view.cpp).
  void show_view();
  void apply(const web::Command& command);
  void power_cycle();
  bool paced() const { return (mode_ != Mode::kBatch || view_ != nullptr) && speed_ > 0; }

  Harness& board_;
  BoardHold* hold_;
  web::View* view_;
  Mode mode_;
  Front& front_;
  VcdWriter* vcd_;
  TraceWriter* trace_;
  OutputFile* vcd_file_;
  OutputFile* trace_file_;
  UartPortLinks* uart_ports_;
  SessionScript script_;
  FaultNotes fault_notes_;
  LinkFaults faults_;
  Picos link_drop_at_;
  Picos link_back_at_;
  Picos module_reset_at_;
  Picos module_release_at_ = kNever;
  bool reconnect_ = false;  // the link went down under the terminal: connect when ready
  Picos limit_;
  std::chrono::steady_clock::time_point started_;  // real time at virtual time `paced_from_`
  Picos paced_from_ = 0;
  double speed_;         // virtual seconds per real second; 0: no pacing
  bool paused_ = false;  // from the page
  bool wanted_ = true;   // the page wants the terminal connected
  Picos epoch_ = 0;      // the session's time at the board's last power-up
  web::LinkSettings link_;
  std::string note_;  // the page's last command that could not be followed, and why
  std::chrono::steady_clock::time_point rate_wall_;
  Picos rate_virtual_ = 0;
  double real_speed_ = 0;
  std::chrono::steady_clock::time_point vcd_synced_{};

  Picos collected_at_ = 0;
  Picos wires_quiet_since_ = 0;
  std::uint64_t received_ = 0;
  Picos last_received_ = 0;
  Picos sent_until_ = 0;
  std::uint64_t mcu_bytes_ = 0;  // frames USART2 has sent towards the module
  bool input_ended_ = false;
  std::optional<std::string> uart_error_;  // an end of --uart1 or --uart3 failed
};

}  // namespace sim
