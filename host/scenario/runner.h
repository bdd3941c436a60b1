// Runs a scenario on the simulated board in virtual time and says how each step went.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/time.h"
#include "scenario/scenario.h"

namespace sim {

// Exit codes of a scenario run, as the tool gives them.
inline constexpr int kExitScenarioFault = 1;   // the firmware faulted, no step expecting it
inline constexpr int kExitScenarioFailed = 3;  // a step did not hold

struct StepResult {
  enum class Outcome : std::uint8_t { kPassed, kFailed, kFaulted, kNotRun };
  Outcome outcome = Outcome::kNotRun;
  Picos started = 0;
  Picos ended = 0;
  std::string message;  // for a failed or faulted step: what was expected, what came
};

struct ScenarioRun {
  int exit_code = 0;              // 0, kExitScenarioFault or kExitScenarioFailed
  std::string message;            // one line for stderr when it did not pass
  std::vector<StepResult> steps;  // one for each of the scenario's steps
  Picos end = 0;
};

// Runs `scenario` on a board with `image`; a line per step goes to `log`.
ScenarioRun run_scenario(const Scenario& scenario, const std::string& image, std::ostream& log);

// A JUnit XML report of the run: one test suite, one test case per step.
void write_junit(std::ostream& out, const Scenario& scenario, const ScenarioRun& run);

}  // namespace sim
