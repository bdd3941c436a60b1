#include "tools/options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>

#include "cpu/elf_image.h"

namespace sim {
namespace {

// The run's end is kept in picoseconds: 1e6 s is 1e18 ps, within 64 bits.
constexpr double kMaxSeconds = 1e6;

std::string check_seconds(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0 ||
      value > kMaxSeconds) {
    return "expected a number of seconds above 0 and up to 1000000, got '" + text + "'";
  }
  return {};
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::string& default_image) {
  Options o;
  o.image = default_image;
  CLI::App app{
      "Runs the quorel firmware on the simulated board and talks to it as the remote "
      "Bluetooth terminal does.\nStandard input a terminal: interactive session "
      "(Ctrl-] or Ctrl-C ends it).\nOtherwise: batch, stdin's bytes are what the "
      "terminal sends, stdout gets exactly what it receives.",
      "quorel-sim"};
  app.add_option("IMAGE", o.image, "Firmware ELF image")->capture_default_str();
  app.add_flag("--raw", o.raw, "Batch: send every byte as it is (LF not sent as CR LF)");
  app.add_flag("--burst", o.burst,
               "Batch: do not wait for replies, send back to back at line rate");
  auto* pty = app.add_flag("--pty", o.pty,
                           "Put the terminal's end on a new pseudo-terminal (path on stderr), "
                           "real time until interrupted");
  app.add_flag("--leds", o.leds, "At exit print 'leds: ' and eight 1/0, LED 1 first, on stderr");
  app.add_flag("--stats", o.stats, "At exit print the board's counters on stderr");
  app.add_option("--vcd", o.vcd, "Write the pins' waveform (PA0, PA2, PA3, PB8-PB15) to FILE")
      ->type_name("FILE");
  app.add_option("--trace", o.trace, "Write one JSON object per event to FILE")->type_name("FILE");
  app.add_flag_callback(
      "--no-crystal", [&o] { o.board.rcc.crystal = false; },
      "The crystal does not start (8 MHz fallback)");
  auto* silent = app.add_flag("--silent-module", o.board.module.silent,
                              "The module never answers and never connects");
  app.add_flag("--slow-module", o.board.module.slow, "The module answers after a long delay")
      ->excludes(silent);
  app.add_option("--seconds", o.seconds, "Stop after N virtual seconds")
      ->type_name("N")
      ->check(CLI::Validator(check_seconds, ""));
  app.add_option("--gdb", o.gdb_port,
                 "Serve GDB on 127.0.0.1:PORT; the board halts at the reset vector and waits")
      ->type_name("PORT")
      ->check(CLI::Range(0, 65535));
  app.add_option("--gdb-history", o.gdb_history_mib,
                 "Memory for the debugger's snapshots of the board, in MiB")
      ->type_name("MIB")
      ->capture_default_str()
      ->check(CLI::Range(1u, 65536u));
  pty->excludes("--raw")->excludes("--burst");

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  ParsedCommandLine result;
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.output = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exit_code = kExitUsage;
    result.output = "quorel-sim: " + one_line(e.what()) + " (see --help)\n";
    return result;
  }
  result.options = o;
  return result;
}

std::optional<std::string> check_mode(const Options& options, bool stdin_is_terminal) {
  if (options.pty || !stdin_is_terminal) return std::nullopt;
  if (options.raw) return "--raw applies to batch sessions only (standard input not a terminal)";
  if (options.burst) {
    return "--burst applies to batch sessions only (standard input not a terminal)";
  }
  return std::nullopt;
}

std::optional<std::string> check_image(const std::string& path) {
  return check_elf_header(path);
}

}  // namespace sim
