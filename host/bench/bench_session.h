// The fixed benchmark session on the simulated board: power-up, the terminal's connection,
// then 200 command lines covering every command kind and reply, each typed at the link's
// 19200 baud as soon as the reply to the one before has arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/service_meter.h"
#include "board/board.h"

namespace bench {

enum class Reply : std::uint8_t { kOk, kError, kHelp, kStatus };

const char* to_string(Reply reply);

struct TypedLine {
  std::string typed;  // without the closing CR LF
  Reply reply;
};

// The session's lines, in order (backspace edits included).
std::vector<TypedLine> session_lines();

// Where a trace of instruction addresses settles into a loop: the first loop of at most
// `max_period` instructions that runs `repeats` times over unchanged, and the index at which
// the trace first reached one of that loop's instructions.
struct Loop {
  std::size_t entry;
  std::size_t period;
};
std::optional<Loop> find_loop(const std::vector<std::uint32_t>& trace, std::size_t max_period,
                              std::size_t repeats);

struct ServiceLoop {
  std::uint64_t first_pass_instructions;  // reset to the first instruction of the first pass
  std::uint64_t idle_pass_empty;          // one pass over an empty buffer
  std::uint64_t idle_pass_partial;        // one pass over a line still being typed
  std::uint64_t idle_pass_empty_cycles;   // the same two passes in cycles
  std::uint64_t idle_pass_partial_cycles;
};

// Finds the service loop on a board of its own: runs the bring-up until the module's reset
// pulse is over, then follows the core instruction by instruction. Raises std::runtime_error
// when the firmware never settles into a loop.
ServiceLoop measure_service_loop(const sim::ElfImage& image, const sim::BoardConfig& config);

struct SessionResult {
  sim::BoardCounters counters;
  ServiceCounts service;
  double wall_seconds_to_service_loop = 0;
  double wall_seconds = 0;  // power-up to the last reply, the image's loading included
  sim::Picos virtual_time = 0;
  std::size_t lines = 0;
  std::vector<std::string> wrong_replies;  // what went wrong, one text per line
};

// The timed session. `first_pass_instructions` (from measure_service_loop) marks where the
// wall time to the service loop is taken. A non-null `listener` sees every block (profiles).
SessionResult time_session(const std::string& image_path, const sim::BoardConfig& config,
                           std::uint64_t first_pass_instructions,
                           sim::BlockListener* listener = nullptr);

}  // namespace bench
