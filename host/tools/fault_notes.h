// The notes on standard error for the faults the firmware takes and recovers from: each one
// as it is taken, up to a few a virtual second; past that they are counted and said in one
// line, so a handler that faults all the time cannot flood the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/time.h"

namespace sim {

class FaultNotes {
 public:
  static constexpr std::uint64_t kPerSecond = 10;

  // The lines to print for a fault taken at `at` (`text`: what TakenFault::describe() says),
  // with the count of those held back in the second before, when one has passed.
  std::vector<std::string> take(Picos at, const std::string& text);
  // At the end of the run: the count held back since the last line, if any.
  std::vector<std::string> finish();

 private:
  std::string held_back_line() const;

  Picos window_start_ = 0;
  std::uint64_t in_window_ = 0;
  std::uint64_t held_back_ = 0;
  Picos first_held_ = 0;
  Picos last_held_ = 0;
};

}  // namespace sim
