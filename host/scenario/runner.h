// Runs a scenario on the simulated board in virtual time and says how each step went.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/time.h"
#include "scenario/scenario.h"

namespace sim {

// Exit codes of a scenario run, as the tool gives them.
inline constexpr int kExitScenarioFault = 1;     // the firmware faulted, no step expecting it
inline constexpr int kExitScenarioFailed = 3;    // a step did not hold
inline constexpr int kExitScenarioTimedOut = 5;  // the run's wall-clock limit passed

struct StepResult {
  enum class Outcome : std::uint8_t { kPassed, kFailed, kFaulted, kNotRun };
  Outcome outcome = Outcome::kNotRun;
  Picos started = 0;  // virtual time since power-up number `power_up`
  Picos ended = 0;
  unsigned power_up = 1;  // 1 for the first, 2 after the first power-cycle...
  std::string message;    // for a failed or faulted step: what was expected, what came
};

struct ScenarioRun {
  int exit_code = 0;    // 0, kExitScenarioFault, kExitScenarioFailed or kExitScenarioTimedOut
  std::string message;  // one line for stderr when it did not pass
  std::optional<std::string> connect_failure;  // the connection before the first step failed
  std::vector<StepResult> steps;               // one for each of the scenario's steps
  Picos end = 0;
  unsigned power_ups = 1;
  double wall_seconds = 0;
  // What the terminal sent (`>`) and received (`<`), a record per line with its time.
  std::vector<std::string> transcript;
  bool transcript_cut = false;             // it grew past its bound; the first part is kept
  std::vector<std::string> recent_events;  // the board's last events, oldest first
  std::vector<std::string> warnings;       // each a line: FILE:LINE: what
};

// "1.28 s" in the first power-up, "0.4 s after power-up 2" after a power-cycle.
std::string time_in_run(Picos at, unsigned power_up);

// Runs `scenario` on a board with `image`; a line per step goes to `log`. When `cancel` is
// set (from another thread), the step under way ends, timed out, and the run with it.
ScenarioRun run_scenario(const Scenario& scenario, const std::string& image, std::ostream& log,
                         const std::atomic<bool>* cancel = nullptr);

// One <testsuite> for the run: a test case per step (and one for a failed first connection).
void write_junit_suite(std::ostream& out, const Scenario& scenario, const ScenarioRun& run);
// A whole JUnit XML report of one run.
void write_junit(std::ostream& out, const Scenario& scenario, const ScenarioRun& run);

}  // namespace sim
