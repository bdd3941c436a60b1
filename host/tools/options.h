// Command line of quorel-sim and the checks made before the board powers up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"

namespace sim {

struct Options {
  std::string image;   // ELF image of the firmware
  bool raw = false;    // batch: send stdin's bytes as they are, LF not widened to CR LF
  bool burst = false;  // batch: no wait for replies, bytes back to back at line rate
  bool pty = false;    // the terminal's end on a new pseudo-terminal
  bool leds = false;   // LED states on stderr at exit
  bool stats = false;  // counters on stderr at exit
  BoardConfig board;   // the models' settings: --no-crystal, --crystal-startup, ...
  double seconds = 0;  // stop after this much virtual time; 0: no limit
  std::string vcd;     // waveform file, empty: none
  std::string vcd_timescale = "ps";  // the waveform's unit of time: ps, ns or us
  std::string trace;                 // JSON-lines trace file, empty: none
  std::string flash_state;           // flash and option bytes kept across runs, empty: none
  std::uint64_t max_output_size = std::uint64_t{4} << 30;  // bytes each of --vcd, --trace
  // Link faults, drawn from `seed`.
  std::uint64_t seed = 1;
  double bit_errors = 0;                 // chance of a flipped data bit
  std::string bit_errors_wire = "both";  // pa2 (towards the module), pa3 (from it), both
  double drop_bytes = 0;                 // chance of a lost byte, both wires
  double module_baud_offset = 0;         // percent, applied to board.module.baud
  double link_drop_at = 0;               // virtual seconds; 0: never
  double link_drop_for = 0.1;            // until the terminal connects again
  double module_reset_at = 0;            // virtual seconds; 0: never
  // Scenario runs, instead of a session.
  std::vector<std::string> scenarios;  // scenario files and folders of them; empty: a session
  std::string junit;                   // the JUnit XML report, empty: none
  std::string serial_log;              // the terminal's transcript of each scenario, empty: none
  unsigned jobs = 0;                   // scenarios run at once; 0: one per core
  unsigned shard = 0;                  // this machine's slice of the scenarios, from 0...
  unsigned shards = 1;                 // ...of so many
  double timeout = 0;                  // wall-clock seconds for the whole run; 0: none
  std::map<std::string, std::string> variables;  // -D NAME=VALUE
  int gdb_port = -1;                             // GDB server on 127.0.0.1 at this port; -1: none
  unsigned gdb_history_mib = 256;  // memory for the debugger's snapshots (reverse execution)
  int web_port = -1;               // the board view on 127.0.0.1 at this port; -1: none
  double speed = 1;  // a live or viewed session's pace: 1 real time, 2 twice as fast, 0 flat out
};

// Exit codes of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFault = 1;     // the firmware faulted
inline constexpr int kExitUsage = 2;     // bad option or image
inline constexpr int kExitOutput = 4;    // an output file or standard output could not be written
inline constexpr int kExitTimedOut = 5;  // scenarios: the --timeout ran out

struct ParsedCommandLine {
  std::optional<Options> options;  // set when the run should go ahead
  int exit_code = kExitOk;         // otherwise exit with this code...
  std::string output;              // ...after printing this (help on stdout, an error on stderr)
};

// `args` are the arguments after the program name; `default_image` is used when no IMAGE
// is given.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::string& default_image);

// Options that make no sense together with the mode standard input selects. Returns the
// one-line error, or nothing when the options fit.
std::optional<std::string> check_mode(const Options& options, bool stdin_is_terminal);

// The output files: no two of them may be the same file. Returns the one-line error.
std::optional<std::string> check_outputs(const Options& options);

// Opens and reads the ELF header (check_elf_header() of host/cpu/elf_image.h). Returns the
// one-line error for a missing, unreadable or non-ARM file, or one built for a core this
// board does not have (an FPU, a later architecture), or nothing when it looks like a 32-bit
// little-endian ARM executable for it.
std::optional<std::string> check_image(const std::string& path);

}  // namespace sim
