// quorel-sim: the firmware on the simulated board, talked to as from the paired phone.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cpu/elf_image.h"
#include "harness/harness.h"
#include "scenario/suite.h"
#include "tools/flash_state.h"
#include "tools/gdb_hold.h"
#include "tools/options.h"
#include "tools/output_file.h"
#include "tools/session.h"
#include "web/view.h"

namespace {

int refuse(const std::string& message) {
  std::fprintf(stderr, "quorel-sim: %s\n", message.c_str());
  return sim::kExitUsage;
}

bool open_output(sim::OutputFile& file, const std::string& path, const char* what,
                 std::uint64_t limit, std::string& error) {
  if (path.empty()) return true;
  if (file.open(path, limit)) return true;
  error = std::string("cannot write ") + what + " '" + path + "': " + std::strerror(file.error());
  return false;
}

int run_scenarios(const sim::Options& options) {
  sim::SuiteOptions suite;
  suite.inputs = options.scenarios;
  suite.image = options.image;
  suite.jobs = options.jobs > 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  suite.shard = options.shard;
  suite.shards = options.shards;
  suite.timeout_seconds = options.timeout;
  suite.variables = options.variables;
  suite.junit = options.junit;
  suite.serial_log = options.serial_log;
  return sim::run_suite(suite, std::cout, std::cerr);
}

// The waveform a board view offers for download when the session writes none of its own:
// a file in the temporary folder, removed at exit.
class ScratchFile {
 public:
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/quorel-sim-XXXXXX.vcd";
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd >= 0) {
      ::close(fd);
      path_ = pattern;
    }
  }
  ~ScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = sim::parse_command_line(args, QUOREL_FIRMWARE_DIR "/quorel.elf");
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), parsed.exit_code == sim::kExitOk ? stdout : stderr);
    return parsed.exit_code;
  }
  const sim::Options& options = *parsed.options;
  // Interactive needs a person on both ends: keys in, a screen out.
  const bool stdin_terminal = ::isatty(STDIN_FILENO) == 1;
  const bool at_terminal = stdin_terminal && ::isatty(STDOUT_FILENO) == 1;
  const sim::Mode mode = options.pty   ? sim::Mode::kPty
                         : at_terminal ? sim::Mode::kInteractive
                                       : sim::Mode::kBatch;
  if (const auto error = sim::check_mode(options, at_terminal)) return refuse(*error);
  if (const auto error = sim::check_outputs(options)) return refuse(*error);
  if (const auto error = sim::check_image(options.image)) return refuse(*error);
  if (!options.scenarios.empty()) return run_scenarios(options);
  if (mode == sim::Mode::kBatch && stdin_terminal) {
    std::fputs(
        "quorel-sim: standard output is not a terminal: batch session, your keys are "
        "sent as typed lines, end them with Ctrl-D\n",
        stderr);
  }

  sim::OutputFile vcd_file;
  sim::OutputFile trace_file;
  std::string error;
  std::optional<ScratchFile> scratch_vcd;
  std::string vcd_path = options.vcd;
  if (options.web_port >= 0 && vcd_path.empty()) {
    scratch_vcd.emplace();
    vcd_path = scratch_vcd->path();
  }
  if (!open_output(vcd_file, vcd_path, "waveform file", options.max_output_size, error) ||
      !open_output(trace_file, options.trace, "trace file", options.max_output_size, error)) {
    std::fprintf(stderr, "quorel-sim: %s\n", error.c_str());
    return sim::kExitOutput;
  }

  std::unique_ptr<sim::Harness> board;
  try {
    board = std::make_unique<sim::Harness>(options.image, options.board);
  } catch (const sim::ImageError& e) {
    return refuse(e.what());
  } catch (const std::invalid_argument& e) {
    // A setting the models refuse, which the checks above let through.
    return refuse(e.what());
  }
  if (!options.flash_state.empty()) {
    if (const auto refused = sim::load_flash_state(board->board(), options.flash_state)) {
      return refuse(*refused);
    }
  }
  board->record_events();
  const bench::ServiceMeter meter(board->board());

  std::optional<sim::VcdWriter> vcd;
  if (vcd_file.is_open()) {
    sim::VcdWriter::Levels levels{};
    levels[static_cast<std::size_t>(sim::WaveSignal::kPA0)] = board->pin(sim::Port::kA, 0);
    levels[static_cast<std::size_t>(sim::WaveSignal::kPA2)] = board->pin(sim::Port::kA, 2);
    levels[static_cast<std::size_t>(sim::WaveSignal::kPA3)] = board->pin(sim::Port::kA, 3);
    vcd.emplace(vcd_file.stream(), levels,
                sim::parse_vcd_timescale(options.vcd_timescale).value_or(sim::VcdTimescale::kPs));
  }
  std::optional<sim::TraceWriter> trace;
  if (trace_file.is_open()) trace.emplace(trace_file.stream());

  std::unique_ptr<sim::GdbHold> gdb;
  if (options.gdb_port >= 0) {
    try {
      gdb = std::make_unique<sim::GdbHold>(
          *board, options.gdb_port, std::size_t{options.gdb_history_mib} << 20, [&] {
            return sim::stats_report(sim::session_counters(*board), meter.counts(),
                                     board->board().sysclk_hz(), 0);
          });
    } catch (const std::system_error& e) {
      return refuse(std::string("cannot serve GDB: ") + e.what());
    }
    std::fprintf(stderr, "quorel-sim: GDB server on 127.0.0.1:%u, the board halted at reset\n",
                 gdb->port());
  }

  std::unique_ptr<web::View> view;
  if (options.web_port >= 0) {
    try {
      view = std::make_unique<web::View>(board->board(),
                                         static_cast<std::uint16_t>(options.web_port), vcd_path);
    } catch (const std::runtime_error& e) {
      return refuse(std::string("cannot serve the board view: ") + e.what());
    }
    std::fprintf(stderr, "quorel-sim: board view on http://127.0.0.1:%u/\n", view->port());
  }

  sim::SessionResult result;
  try {
    result = sim::run_session(*board, options, mode,
                              {.vcd = vcd ? &*vcd : nullptr,
                               .vcd_file = vcd ? &vcd_file : nullptr,
                               .trace = trace ? &*trace : nullptr,
                               .trace_file = trace ? &trace_file : nullptr},
                              gdb.get(), view.get());
  } catch (const std::system_error& e) {
    // The person's terminal or a pseudo-terminal could not be set up.
    return refuse(e.what());
  }

  if (!result.message.empty()) std::fprintf(stderr, "%s\n", result.message.c_str());
  if (!options.flash_state.empty()) {
    if (const auto failed = sim::save_flash_state(board->board(), options.flash_state)) {
      std::fprintf(stderr, "quorel-sim: %s\n", failed->c_str());
      return sim::kExitOutput;
    }
  }
  if (options.leds) std::fputs(sim::leds_report(board->leds()).c_str(), stderr);
  if (options.stats) {
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    const std::string report = sim::stats_report(sim::session_counters(*board), meter.counts(),
                                                 board->board().sysclk_hz(), wall.count());
    std::fputs(report.c_str(), stderr);
    if (gdb) std::fputs(gdb->stats_lines().c_str(), stderr);
  }
  return result.exit_code;
}
