// Interrupt-point sweeps: from one snapshot, the receive interrupt is taken after every
// instruction count across a region, one run per point, and each run is checked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "service_board.h"

namespace robust {

// Instruction counts from the snapshot, half-open ranges.
using Region = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What the thread may change and the interrupt reacts to: the link variables, the LED pins and
// USART2's control register (the transmit interrupt enable).
std::vector<std::uint8_t> thread_state(ServiceBoard& sb);

// Instructions from now until the thread has gone `quiet` instructions without changing
// thread_state() (the interrupt's changes are not counted), at most `cap`.
std::uint64_t until_thread_quiet(ServiceBoard& sb, std::uint64_t quiet = 3000,
                                 std::uint64_t cap = 200'000);

// Instructions from now until `holds` first becomes true, checked after every instruction.
// `holds` must stay true once it is (it is checked in chunks, then refined). Throws if it does
// not happen within `cap`.
std::uint64_t instructions_until(ServiceBoard& sb, const std::function<bool()>& holds,
                                 std::uint64_t cap);

// [moment - before, moment + after), clipped at 0.
void add_range(Region& region, std::uint64_t moment, std::uint64_t before, std::uint64_t after);

struct SweepReport {
  std::uint64_t points = 0;          // runs made, one interrupt point each
  std::uint64_t handler_points = 0;  // counts that fell inside a handler: the same as its end
  std::vector<std::string> failures;
};

// For every count k in `region`: restore `start`, run k instructions, let USART2 receive
// `late`, then `check()` (which runs on as it needs) returns what is wrong, or "".
SweepReport sweep(ServiceBoard& sb, const sim::Board::Snapshot& start, const Region& region,
                  std::uint8_t late, const std::function<std::string()>& check);

}  // namespace robust
