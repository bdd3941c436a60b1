#include "scenario/scenario.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/harness.h"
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
  - set-analog: {PA1: 1.65, pc5: 3.3V}
)",
                                    "t.yaml");
  EXPECT_EQ(s.name, "all steps");
  EXPECT_FALSE(s.crystal);
  EXPECT_EQ(s.crystal_startup, 4'500 * kPicosPerMicro);
  EXPECT_EQ(parse_scenario("steps: []\n", "d.yaml").crystal_startup, 2 * kPicosPerMilli);
  // An image of its own is found from the scenario's folder; an absolute path as it is.
  EXPECT_EQ(parse_scenario("image: ../fw/x.elf\nsteps: []\n", "checks/a.yaml").image,
            "checks/../fw/x.elf");
  EXPECT_EQ(parse_scenario("image: /fw/x.elf\nsteps: []\n", "checks/a.yaml").image, "/fw/x.elf");
  ASSERT_EQ(s.steps.size(), 16u);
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
  EXPECT_EQ(s.steps[15].kind, Step::Kind::kSetAnalog);
  EXPECT_EQ(s.steps[15].analog, (std::map<std::string, double>{{"PA1", 1.65}, {"pc5", 3.3}}));
}

// Every mistake names its line and what is wrong with it.
TEST(ScenarioFile, BadFilesSayWhereAndWhat) {
  const struct {
    std::string text;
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
      {"steps:\n  - set-analog: {PA8: 1}\n", 2, "no analog input on 'PA8'"},
      {"steps:\n  - set-analog: {PB0: 3.7}\n", 2, "'3.7' is no voltage from 0 to 3.6 V"},
      {"steps:\n  - set-analog: {PB0: -0.1}\n", 2, "'-0.1' is no voltage"},
      {"steps:\n  - set-analog: 1.65\n", 2, "set-analog takes {PA1: 1.65}"},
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
      // What a new user tries, each with its line and what is wrong.
      {"module: banana\nsteps: []\n", 1, "module takes {baud-offset"},
      {"module: [1, 2]\nsteps: []\n", 1, "module takes {baud-offset"},
      {"steps: []\nname: x\nsteps:\n  - wait: 1s\n", 3,
       "'steps' is given twice in one map (first on line 1)"},
      {"steps:\n  - expect-pin: {PA0: 1, PA0: 0}\n", 2, "'PA0' is given twice"},
      {"steps:\n  - send: \"caf\xc3\x28\"\n", 2, "not UTF-8 text (the byte 0xC3)"},
      {"steps:\n  - send: \"\xff\"\n", 2, "not UTF-8 text (the byte 0xFF)"},
      {"steps:\n  - send: \"\xed\xa0\x80\"\n", 2, "not UTF-8"},  // a UTF-16 surrogate
      {std::string("steps:\n  - send: a\0b\n", 21), 2, "the control byte 0x00"},
      {"steps:\n\t- send: a\n", 2, "a tab in the indentation"},
      {"steps:\n  - wait: 100000000s\n", 2, "'100000000s' is out of range"},
      {"module: {baud-offset: .nan}\nsteps: []\n", 1,
       "baud-offset is -20 to 20 percent, got '.nan'"},
      {"steps:\n  - module: {baud-offset: .inf}\n", 2, "got '.inf'"},
      {"steps:\n  - link-faults: {drop-bytes: .nan}\n", 2, "rate from 0 to 1"},
      {"seed: -1\nsteps: []\n", 1, "expected a seed from 0 to 18446744073709551615, got '-1'"},
      {"seed: 18446744073709551616\nsteps: []\n", 1, "expected a seed"},
      {"seed: 1e23\nsteps: []\n", 1, "expected a seed"},
      {"steps:\n  - wait\n", 2, "'wait' needs a value: wait: DURATION"},
      {"steps:\n  - send:\n", 2, "'send' needs a value"},
      {"steps:\n  - send: a\n    timeout: 1s\n", 3, "'send' waits for nothing"},
      {"steps:\n  - wait: 1s\n    timeout: 1s\n", 3, "'wait' waits for nothing"},
      {"steps:\n  - expect: {regex: \"(\"}\n", 2, "not a regular expression"},
      {"steps:\n  - expect: {pattern: x}\n", 2, "{regex: PATTERN}"},
      {"steps:\n  - send: ${CMD}\n", 2, "no value for ${CMD}: give -D CMD=VALUE"},
      {"steps:\n  - include: no-such-file.yaml\n", 2, "cannot read"},
      {"steps:\n  - send: \"" + std::string(40, '[') + "\"\n  - x: " + std::string(40, '[') + "\n",
       3, "nesting deeper than 32 levels"},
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

// The forms a step can take beside its plain one; each step keeps the line it is written on,
// one reached through an alias too.
TEST(ScenarioFile, WaitsRegexesAliasesAndTimeouts) {
  const Scenario s = parse_scenario(R"(connect: off
steps:
  - connect:
    timeout: 5s
  - &ok {expect-bytes: "OK\r\n"}
  - wait-leds: "00100000"
    timeout: 2s
  - wait-pin: {PA0: 1}
  - expect: {regex: "Led3 - on ?"}
  - *ok
  - send: "led_${N}_on"
  - *ok
)",
                                    "w.yaml", {{"N", "3"}});
  ASSERT_EQ(s.steps.size(), 8u);
  EXPECT_EQ(s.steps[0].kind, Step::Kind::kConnect);
  EXPECT_EQ(s.steps[0].timeout, 5 * kPicosPerSecond);
  EXPECT_EQ(s.steps[2].kind, Step::Kind::kWaitLeds);
  EXPECT_EQ(s.steps[2].timeout, 2 * kPicosPerSecond);
  EXPECT_EQ(s.steps[3].kind, Step::Kind::kWaitPin);
  EXPECT_EQ(s.steps[3].timeout, kPicosPerSecond);
  EXPECT_EQ(s.steps[4].pattern, "Led3 - on ?");
  EXPECT_EQ(s.steps[6].bytes, "led_3_on\r\n");
  const int lines[] = {3, 5, 6, 8, 9, 10, 11, 12};
  for (std::size_t i = 0; i < s.steps.size(); ++i) {
    EXPECT_EQ(s.steps[i].line, lines[i]) << s.steps[i].what;
    EXPECT_EQ(s.steps[i].file, "w.yaml");
  }
}

// A shared list of steps in a file of its own: its steps keep their own file and lines, and
// a file that includes itself is refused.
TEST(ScenarioFile, IncludesStepLists) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("scenario_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "greet.yaml") << "# the greeting\n- expect: \"Pelwarin\"\n- send: ${CMD}\n";
  std::ofstream(dir / "loop.yaml") << "- include: loop.yaml\n";
  const Scenario s = parse_scenario("steps:\n  - wait: 1ms\n  - include: greet.yaml\n",
                                    (dir / "main.yaml").string(), {{"CMD", "led_1_on"}});
  ASSERT_EQ(s.steps.size(), 3u);
  EXPECT_EQ(s.steps[1].file, (dir / "greet.yaml").string());
  EXPECT_EQ(s.steps[1].line, 2);
  EXPECT_EQ(s.steps[2].bytes, "led_1_on\r\n");
  EXPECT_EQ(s.steps[2].line, 3);
  try {
    parse_scenario("steps:\n  - include: loop.yaml\n", (dir / "main.yaml").string());
    ADD_FAILURE() << "an include cycle was accepted";
  } catch (const ScenarioError& e) {
    EXPECT_NE(std::string(e.what()).find("includes itself"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(dir);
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

// The report CI systems read: every step a test case with its file and line, the failing one
// with its message (time and power-up included) and a body showing what the board did.
TEST(ScenarioReport, JunitMarksEachStep) {
  const Scenario s =
      parse_scenario("name: a & b\nsteps:\n  - send: x\n  - expect: OK\n  - wait: 1s\n", "r.yaml");
  ScenarioRun run;
  run.exit_code = kExitScenarioFailed;
  run.steps.resize(3);
  run.steps[0].outcome = StepResult::Outcome::kPassed;
  run.steps[1].outcome = StepResult::Outcome::kFailed;
  run.steps[1].message = "expected \"OK\" within 1 s, got \"ERROR\\r\\n\"";
  run.steps[1].ended = 3 * kPicosPerSecond / 2;
  run.steps[1].power_up = 2;
  run.transcript = {"0.2 s > \"x\\r\\n\"", "0.25 s < \"ERROR\\r\\n\""};
  run.recent_events = {"0.24 s led 1 on"};
  std::ostringstream out;
  write_junit(out, s, run);
  const std::string xml = out.str();
  for (const char* part :
       {"<testsuite name=\"a &amp; b\" file=\"r.yaml\" tests=\"3\" failures=\"1\" errors=\"0\" "
        "skipped=\"1\"",
        "name=\"line 3: send &quot;x&quot;\" file=\"r.yaml\" line=\"3\"",
        "<failure message=\"expected &quot;OK&quot; within 1 s, got &quot;ERROR\\r\\n&quot; (at "
        "1.5 s after power-up 2)\">",
        "  0.25 s &lt; &quot;ERROR\\r\\n&quot;\n", "  0.24 s led 1 on\n",
        "name=\"line 5: wait 1s\"", "<skipped/>"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  }
}

// A scenario whose first connection fails has a failing test case for it: a dashboard must
// not show it green.
TEST(ScenarioReport, AFailedFirstConnectionIsAFailure) {
  const Scenario s = parse_scenario("steps:\n  - send: x\n", "c.yaml");
  ScenarioRun run;
  run.exit_code = kExitScenarioFailed;
  run.connect_failure = "the terminal could not connect: it refused";
  run.message = "c.yaml: " + *run.connect_failure;
  run.steps.resize(1);
  std::ostringstream out;
  write_junit(out, s, run);
  EXPECT_NE(out.str().find("tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"1\""),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("name=\"connect\""), std::string::npos) << out.str();
}

// On the firmware: what a run does with the scenario's settings, checked by their effect.
class ScenarioOnTheBoard : public ::testing::Test {
 protected:
  static ScenarioRun run(const std::string& text) {
    std::ostringstream log;
    return run_scenario(parse_scenario(text, "b.yaml"), Harness::firmware_image(), log);
  }
  static std::string received(const ScenarioRun& r) {
    std::string text;
    for (const std::string& record : r.transcript) {
      if (record.find(" < ") != std::string::npos) text += record.substr(record.find(" < "));
    }
    return text;
  }
};

// The link faults are drawn from the scenario's own seed.
TEST_F(ScenarioOnTheBoard, TheSeedDrawsTheFaults) {
  const auto with_seed = [](const char* seed) {
    return std::string("seed: ") + seed + R"(
steps:
  - expect: "wyświetla informacje.\r\n\t\t\t\t\t\r\n"
  - link-faults: {bit-errors: 0.02, wire: pa2}
  - send: "led_status"
  - wait: 300ms
)";
  };
  const ScenarioRun one = run(with_seed("1"));
  ASSERT_EQ(one.exit_code, 0) << one.message;
  EXPECT_EQ(received(one), received(run(with_seed("1"))));
  EXPECT_NE(received(one), received(run(with_seed("2"))));
}

// expect-silence watches its whole window: a reply that begins late in it breaks it.
TEST_F(ScenarioOnTheBoard, SilenceIsWatchedToTheEndOfItsWindow) {
  const std::string greeted = R"(steps:
  - expect: "wyświetla informacje.\r\n\t\t\t\t\t\r\n"
  - send: "led_1_on"
)";
  const ScenarioRun timed = run(greeted + "  - expect-bytes: \"OK\\r\\n\"\n");
  ASSERT_EQ(timed.exit_code, 0) << timed.message;
  ASSERT_FALSE(timed.transcript.empty());
  // When the reply's first byte came after the send, from its record's time.
  const double reply_at = std::stod(timed.transcript.back());
  const auto first = static_cast<Picos>(reply_at * 1e12) - timed.steps[1].ended;
  // A window of one and a half times that: the byte comes in its second half.
  const Picos window = first * 3 / 2;
  const ScenarioRun silent =
      run(greeted + "  - expect-silence: " + std::to_string(window / kPicosPerMicro) + "us\n");
  EXPECT_EQ(silent.exit_code, kExitScenarioFailed) << silent.message;
  EXPECT_NE(silent.message.find("expected silence"), std::string::npos) << silent.message;
}

// A power-cycle starts time again: what follows says which power-up it counts from.
TEST_F(ScenarioOnTheBoard, TimesAfterAPowerCycleNameTheirPowerUp) {
  const ScenarioRun r = run(R"(steps:
  - expect: "Pelwarin"
  - power-cycle
  - expect: "Pelwarin"
  - expect-leds: "10000000"
)");
  ASSERT_EQ(r.exit_code, kExitScenarioFailed);
  EXPECT_EQ(r.steps[0].power_up, 1u);
  EXPECT_EQ(r.steps[2].power_up, 2u);
  EXPECT_NE(r.message.find("s after power-up 2)"), std::string::npos) << r.message;
}

}  // namespace
}  // namespace sim
