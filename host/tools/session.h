// One run of quorel-sim: the board, the remote terminal's script and the front the mode
// calls for (standard streams, the person's terminal, or a pseudo-terminal).
#pragma once

#include <string>

#include "bench/service_meter.h"
#include "harness/harness.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/trace_writer.h"
#include "tools/uart_ports.h"
#include "tools/vcd_writer.h"
#include "web/view.h"

namespace sim {

enum class Mode { kBatch, kInteractive, kPty };

// A debugger that holds the board (tools/gdb_hold.h): while it keeps the board halted, time
// stands still and the terminal types nothing.
class BoardHold {
 public:
  virtual ~BoardHold() = default;
  // Serves the debugger, waiting at most `timeout_ms` for it.
  virtual void poll(int timeout_ms) = 0;
  virtual bool board_may_run() const = 0;
  // The board replays time it has already run: the terminal's part is replayed with it.
  virtual bool in_past() const = 0;
  virtual void run_board(Picos deadline) = 0;
  // The session changed what the board sees from outside.
  virtual void note_external_change() = 0;
  // Lines the debugger asked the terminal to type.
  virtual std::string take_lines() = 0;
  // The debugger ended the run.
  virtual bool ended() const = 0;
  // The session ends on its own account (--seconds, a signal): the debugger is told.
  virtual void finish() = 0;
  // Whether the debugger powered the board up again since the last call.
  virtual bool take_power_up() = 0;
};

struct SessionResult {
  int exit_code = kExitOk;
  std::string message;  // for stderr once the front has handed the terminal back; may be empty
};

// The session's recorders and the files they write to; any of them may be null.
struct SessionOutputs {
  VcdWriter* vcd = nullptr;
  OutputFile* vcd_file = nullptr;
  TraceWriter* trace = nullptr;
  OutputFile* trace_file = nullptr;
  UartPortLinks* uart_ports = nullptr;
};

// Runs the session to its end. `hold` (no debugger) and `view` (no page) may be null. With a
// view the session runs until interrupted, the board paced at the speed the page sets, and a
// firmware that stops for good waits for the page to reset it. A write to an output file or
// to standard output that fails ends the run at once (exit 4, the system's reason); a file
// that reaches its size limit is closed at a line boundary with a note, and the run goes on
// without it.
SessionResult run_session(Harness& board, const Options& options, Mode mode,
                          const SessionOutputs& outputs, BoardHold* hold = nullptr,
                          web::View* view = nullptr);

// The --leds line and the --stats lines, each ending in a newline.
std::string leds_report(std::uint8_t leds);
// A dimmed LED as ~, with its duty after: "leds: ~0000000 (LED 1 at 25%)".
std::string leds_report(const LedBrightness& leds);
// `counters.faults` counts a stray interrupt as the firmware's fault too.
std::string stats_report(const BoardCounters& counters, const bench::ServiceCounts& service,
                         std::uint32_t sysclk_hz, double wall_seconds);
// The board's counters for --stats.
BoardCounters session_counters(const Harness& board);

}  // namespace sim
