// The JUnit XML report of scenario runs, as CI systems read it.
#include <ostream>
#include <string>

#include "scenario/runner.h"

namespace sim {
namespace {

// What a failure's body shows of the run: enough to see what the board was doing.
constexpr std::size_t kTranscriptTail = 20;

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // XML 1.0 has no place for other control characters; text is UTF-8 already.
        out += b < 0x20 && c != '\t' && c != '\n' ? '?' : c;
    }
  }
  return out;
}

// The body of a failure: the transcript's tail and the board's last events.
std::string failure_body(const ScenarioRun& run) {
  std::string body = "The terminal's transcript, last records:\n";
  const std::size_t n = run.transcript.size();
  for (std::size_t i = n > kTranscriptTail ? n - kTranscriptTail : 0; i < n; ++i) {
    body += "  " + run.transcript[i] + "\n";
  }
  if (n == 0) body += "  (nothing sent or received)\n";
  body += "The board's last events:\n";
  for (const std::string& e : run.recent_events) body += "  " + e + "\n";
  return xml_escaped(body);
}

void testcase(std::ostream& out, const std::string& suite, const std::string& name,
              const std::string& file, int line, Picos time) {
  out << "    <testcase classname=\"" << suite << "\" name=\"" << xml_escaped(name) << "\" file=\""
      << xml_escaped(file) << "\" line=\"" << line << "\" time=\"" << picos_as_seconds(time)
      << "\">";
}

}  // namespace

void write_junit_suite(std::ostream& out, const Scenario& scenario, const ScenarioRun& run) {
  std::size_t failures = run.connect_failure ? 1 : 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  for (const StepResult& r : run.steps) {
    failures += r.outcome == StepResult::Outcome::kFailed;
    errors += r.outcome == StepResult::Outcome::kFaulted;
    skipped += r.outcome == StepResult::Outcome::kNotRun;
  }
  const std::string name = xml_escaped(scenario.name);
  const std::size_t tests = run.steps.size() + (run.connect_failure ? 1 : 0);
  out << "  <testsuite name=\"" << name << "\" file=\"" << xml_escaped(scenario.path)
      << "\" tests=\"" << tests << "\" failures=\"" << failures << "\" errors=\"" << errors
      << "\" skipped=\"" << skipped << "\" time=\"" << picos_as_seconds(run.end) << "\">\n";
  if (run.connect_failure) {
    testcase(out, name, "connect", scenario.path, 1, run.end);
    out << "\n      <failure message=\"" << xml_escaped(run.message) << "\">" << failure_body(run)
        << "</failure>\n    </testcase>\n";
  }
  for (std::size_t i = 0; i < run.steps.size(); ++i) {
    const Step& step = scenario.steps[i];
    const StepResult& r = run.steps[i];
    // Steps from an included file say which: a line number alone would point elsewhere.
    const std::string where = step.file == scenario.path ? "" : step.file + " ";
    testcase(out, name, where + "line " + std::to_string(step.line) + ": " + step.what, step.file,
             step.line, r.ended - r.started);
    const std::string message = r.message + " (at " + time_in_run(r.ended, r.power_up) + ")";
    switch (r.outcome) {
      case StepResult::Outcome::kPassed:
        break;
      case StepResult::Outcome::kFailed:
        out << "\n      <failure message=\"" << xml_escaped(message) << "\">" << failure_body(run)
            << "</failure>\n    ";
        break;
      case StepResult::Outcome::kFaulted:
        out << "\n      <error message=\"" << xml_escaped(message) << "\">" << failure_body(run)
            << "</error>\n    ";
        break;
      case StepResult::Outcome::kNotRun:
        out << "\n      <skipped/>\n    ";
        break;
    }
    out << "</testcase>\n";
  }
  out << "  </testsuite>\n";
}

void write_junit(std::ostream& out, const Scenario& scenario, const ScenarioRun& run) {
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  write_junit_suite(out, scenario, run);
  out << "</testsuites>\n";
}

}  // namespace sim
