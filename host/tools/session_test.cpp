#include "tools/session.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace sim {
namespace {

TEST(Reports, VirtualSecondsAreExactDecimals) {
  const struct {
    Picos time;
    const char* text;
  } cases[] = {
      {0, "0"},
      {kPicosPerSecond * 3, "3"},
      {kPicosPerSecond / 100, "0.01"},
      {kPicosPerSecond * 5 / 2, "2.5"},
      {374'709'597'221, "0.374709597221"},
      {1, "0.000000000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(picos_as_seconds(c.time), c.text);
}

TEST(Reports, LedsLineHasLedOneFirst) {
  EXPECT_EQ(leds_report(0x00), "leds: 00000000\n");
  EXPECT_EQ(leds_report(0x04), "leds: 00100000\n");
  EXPECT_EQ(leds_report(0x81), "leds: 10000001\n");
}

// Scripts read these names; each must be there, once, as "name: value".
TEST(Reports, StatsCarryEveryCounterByName) {
  BoardCounters counters;
  counters.instructions = 123;
  counters.cycles = 456;
  counters.virtual_time = kPicosPerSecond / 4;
  counters.rx_overruns = 2;
  counters.rx_noise_errors = 3;
  counters.resets_iwdg = 4;
  counters.resets_wwdg = 5;
  counters.stop_time = kPicosPerSecond / 8;
  const std::string report = stats_report(counters, {}, 72'000'000, 0.5);
  for (const char* line :
       {"instructions: 123\n", "cycles: 456\n", "virtual_seconds: 0.25\n", "wall_seconds: 0.500\n",
        "sysclk_hz: 72000000\n", "rx_overruns: 2\n", "rx_noise_errors: 3\n", "resets_iwdg: 4\n",
        "resets_wwdg: 5\n", "stop_seconds: 0.125\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
  }
  std::istringstream lines(report);
  std::string line;
  std::string names;
  while (std::getline(lines, line)) {
    const auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    names += line.substr(0, colon) + " ";
  }
  EXPECT_EQ(names,
            "instructions cycles virtual_seconds wall_seconds sysclk_hz isr_entries "
            "isr_max_instructions isr_max_cycles isr_max_rx_instructions isr_max_rx_cycles "
            "isr_max_tx_instructions isr_max_tx_cycles stack_high_water_bytes "
            "reply_latency_max_instructions reply_latency_max_cycles "
            "reply_latency_ok_max_instructions reply_latency_ok_max_cycles "
            "reply_latency_error_max_instructions reply_latency_error_max_cycles "
            "reply_latency_help_max_instructions reply_latency_help_max_cycles "
            "reply_latency_status_max_instructions reply_latency_status_max_cycles "
            "rx_overruns rx_noise_errors faults resets_software resets_iwdg resets_wwdg "
            "resets_standby sleep_seconds stop_seconds standby_seconds ");
}

// A maximum over no sample says so instead of showing a zero; counts and levels keep their 0.
TEST(Reports, StatsWithoutASampleSayNotAvailable) {
  bench::ServiceCounts service;
  service.reply_latency_ok_max_instructions = 586;
  const std::string report = stats_report(BoardCounters{}, service, 72'000'000, 0);
  for (const char* line :
       {"reply_latency_ok_max_instructions: 586\n", "reply_latency_error_max_instructions: n/a\n",
        "isr_max_instructions: n/a\n", "isr_max_rx_instructions: n/a\n", "isr_entries: 0\n",
        "stack_high_water_bytes: 0\n", "rx_overruns: 0\n", "rx_noise_errors: 0\n", "faults: 0\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
  }
}

}  // namespace
}  // namespace sim
