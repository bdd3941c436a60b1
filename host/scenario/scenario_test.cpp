#include "scenario/scenario.h"

#include <gtest/gtest.h>

#include <sstream>

#include "scenario/runner.h"

namespace sim {
namespace {

TEST(ScenarioFile, ReadsEveryKindOfStep) {
  const Scenario s = parse_scenario(R"(name: all steps
crystal: off
crystal-startup: 4.5ms
steps:
  - send: "led_3_on"
  - raw: "\x08\xb3"
  - expect: OK
    timeout: 50ms
  - expect-bytes: "OK\r\n"
  - expect-silence: 200ms
  - expect-leds: "00100000"
  - expect-pin: {PA0: 1, PB10: 0}
  - expect-clock: 72MHz
  - expect-fault: HardFault
  - wait: 1.5s
  - reset
  - power-cycle
  - crystal: on
  - connect
  - disconnect
)",
                                    "t.yaml");
  EXPECT_EQ(s.name, "all steps");
  EXPECT_FALSE(s.crystal);
  EXPECT_EQ(s.crystal_startup, 4'500 * kPicosPerMicro);
  EXPECT_EQ(parse_scenario("steps: []\n", "d.yaml").crystal_startup, 2 * kPicosPerMilli);
  ASSERT_EQ(s.steps.size(), 15u);
  EXPECT_EQ(s.steps[0].bytes, "led_3_on\r\n");
  EXPECT_EQ(s.steps[0].line, 5);
  EXPECT_EQ(s.steps[1].bytes, "\x08\xb3");  // one byte each, not UTF-8
  EXPECT_EQ(s.steps[2].text, "OK");
  EXPECT_EQ(s.steps[2].timeout, 50 * kPicosPerMilli);
  EXPECT_EQ(s.steps[3].timeout, kPicosPerSecond);  // the default
  EXPECT_EQ(s.steps[4].duration, 200 * kPicosPerMilli);
  EXPECT_EQ(s.steps[6].pins, (std::map<std::string, bool>{{"PA0", true}, {"PB10", false}}));
  EXPECT_EQ(s.steps[7].hz, 72'000'000u);
  EXPECT_EQ(s.steps[9].duration, 3 * kPicosPerSecond / 2);
  EXPECT_EQ(s.steps[10].kind, Step::Kind::kReset);
  EXPECT_EQ(s.steps[12].kind, Step::Kind::kCrystal);
  EXPECT_TRUE(s.steps[12].on);
  EXPECT_EQ(s.steps[14].line, 20);
}

// Every mistake names its line and what is wrong with it.
TEST(ScenarioFile, BadFilesSayWhereAndWhat) {
  const struct {
    const char* text;
    int line;
    const char* says;
  } cases[] = {
      {"steps:\n  - send: a\n - wait: 1s\n", 3, "not found"},  // indentation: YAML's own error
      {"steps:\n  - send: [a\n", 3, "not found"},
      {"steps:\n  - sned: x\n", 2, "unknown step 'sned'"},
      {"steps:\n  - reboot\n", 2, "unknown step 'reboot'"},
      {"steps:\n  - wait: 5 minutes\n", 2, "not a duration"},
      {"steps:\n  - send: a\n  - expect-leds: 0010\n", 3, "eight 0 or 1"},
      {"steps:\n  - expect-pin: {PC3: 1}\n", 2, "no pin 'PC3'"},
      {"steps:\n  - expect-clock: fast\n", 2, "not a frequency"},
      {"steps:\n  - send: a\n    expect: OK\n", 3, "one step per list item"},
      {"steps:\n  - raw: \"\\u0142\"\n", 2, "beyond U+00FF"},
      {"name: x\nspeed: 3\nsteps: []\n", 2, "unknown setting 'speed'"},
      {"name: x\n", 1, "'steps:'"},
      {"- send: a\n", 1, "a map with 'steps:'"},
      {"steps:\n  - link-faults: {bit-errors: 2}\n", 2, "rate from 0 to 1"},
      {"steps:\n  - link-faults: {wire: pa4}\n", 2, "pa2, pa3 or both"},
      {"steps:\n  - link-faults: {noise: 1}\n", 2, "no link fault 'noise'"},
      {"steps:\n  - link-faults: on\n", 2, "link-faults takes off or"},
      {"module:\n  baud-offset: 30\nsteps: []\n", 2, "-20 to 20"},
      {"name: x\ncrystal-startup: 0ms\nsteps: []\n", 2, "above 0 and up to 1s"},
      {"name: x\ncrystal-startup: 2s\nsteps: []\n", 2, "above 0 and up to 1s"},
      {"crystal-startup: slow\nsteps: []\n", 1, "'slow' is not a duration"},
      {"steps:\n  - module: {parity: even}\n", 2, "no module fault 'parity'"},
  };
  for (const auto& c : cases) {
    try {
      parse_scenario(c.text, "bad.yaml");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScenarioError& e) {
      EXPECT_EQ(e.line(), c.line) << c.text << e.what();
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("bad.yaml:" + std::to_string(c.line) + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
  }
}

TEST(ScenarioFile, LinkFaultsAndTheModule) {
  const Scenario s = parse_scenario(R"(seed: 42
module: {baud-offset: -2.5, at-error: on}
steps:
  - link-faults: {bit-errors: 0.01, wire: pa3, drop-bytes: 0.001}
  - link-faults: off
  - module-reset
  - module: {at-error: on, baud-offset: 5}
)",
                                    "f.yaml");
  EXPECT_EQ(s.seed, 42u);
  EXPECT_DOUBLE_EQ(s.module_baud_offset, -2.5);
  EXPECT_TRUE(s.module_at_error);
  EXPECT_FALSE(s.module_silent);
  ASSERT_EQ(s.steps.size(), 4u);
  EXPECT_EQ(s.steps[3].kind, Step::Kind::kModule);
  EXPECT_TRUE(s.steps[3].at_error);
  EXPECT_DOUBLE_EQ(s.steps[3].baud_offset, 5);
  EXPECT_DOUBLE_EQ(s.steps[0].bit_errors, 0.01);
  EXPECT_FALSE(s.steps[0].on_pa2);
  EXPECT_TRUE(s.steps[0].on_pa3);
  EXPECT_DOUBLE_EQ(s.steps[0].drop_bytes, 0.001);
  EXPECT_EQ(s.steps[1].bit_errors, 0.0);
  EXPECT_EQ(s.steps[2].kind, Step::Kind::kModuleReset);
}

TEST(ScenarioFile, DurationsAndFrequencies) {
  EXPECT_EQ(parse_duration("200ms"), 200 * kPicosPerMilli);
  EXPECT_EQ(parse_duration("1.5 s"), 3 * kPicosPerSecond / 2);
  EXPECT_EQ(parse_duration("50us"), 50 * kPicosPerMicro);
  EXPECT_EQ(parse_duration("2"), 2 * kPicosPerSecond);
  EXPECT_FALSE(parse_duration("-1s"));
  EXPECT_FALSE(parse_duration("1h"));
  EXPECT_FALSE(parse_duration("soon"));
  EXPECT_EQ(parse_frequency("72MHz"), 72'000'000u);
  EXPECT_EQ(parse_frequency("8 MHz"), 8'000'000u);
  EXPECT_EQ(parse_frequency("36.5MHz"), 36'500'000u);
  EXPECT_EQ(parse_frequency("8000000"), 8'000'000u);
  EXPECT_FALSE(parse_frequency("72 MB"));
}

// The report CI systems read: every step a test case, the failing one with its message.
TEST(ScenarioReport, JunitMarksEachStep) {
  const Scenario s =
      parse_scenario("name: a & b\nsteps:\n  - send: x\n  - expect: OK\n  - wait: 1s\n", "r.yaml");
  ScenarioRun run;
  run.exit_code = kExitScenarioFailed;
  run.steps.resize(3);
  run.steps[0].outcome = StepResult::Outcome::kPassed;
  run.steps[1].outcome = StepResult::Outcome::kFailed;
  run.steps[1].message = "expected \"OK\" within 1 s, got \"ERROR\\r\\n\"";
  std::ostringstream out;
  write_junit(out, s, run);
  const std::string xml = out.str();
  for (const char* part :
       {"<testsuite name=\"a &amp; b\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\"",
        "name=\"line 3: send &quot;x&quot;\"",
        "<failure message=\"expected &quot;OK&quot; within 1 s, got &quot;ERROR\\r\\n&quot;\"/>",
        "name=\"line 5: wait 1s\"", "<skipped/>"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  }
}

}  // namespace
}  // namespace sim
