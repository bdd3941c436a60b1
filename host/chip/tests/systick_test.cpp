#include "chip/systick.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

// One HCLK tick at the 8 MHz the tests run SysTick on.
constexpr Picos kHclkTick = 125'000;

constexpr Picos kUs = kPicosPerMicro;

TEST(SysTick, ResetValuesAndCalibration) {
  SysTick tick;
  EXPECT_EQ(tick.read(SysTick::kCtrl, 4, 0), 0u);
  EXPECT_EQ(tick.read(SysTick::kLoad, 4, 0), 0u);
  EXPECT_EQ(tick.read(SysTick::kVal, 4, 0), 0u);
  EXPECT_EQ(tick.read(SysTick::kCalib, 4, 0), 9000u);
  tick.write(SysTick::kCalib, 1, 4, 0);
  EXPECT_EQ(tick.read(SysTick::kCalib, 4, 0), 9000u) << "read-only";
  tick.write(SysTick::kLoad, 0xFFFF'FFFF, 4, 0);
  EXPECT_EQ(tick.read(SysTick::kLoad, 4, 0), 0x00FF'FFFFu) << "24 bits";
  EXPECT_EQ(tick.next_event(), kNever);
}

// The count as it runs: from VAL down to 0, then LOAD, then down again; on HCLK or HCLK/8.
TEST(SysTick, CountsDownOnHclkOrAnEighthOfIt) {
  struct Case {
    const char* what;
    std::uint32_t ctrl;
    Picos at;
    std::uint32_t val;
  };
  // 8 MHz: one HCLK tick is 125 ns; LOAD 99. A VAL write clears the count: the first tick
  // loads 99, so at tick n the count is 100 - n (mod 100).
  const Case cases[] = {
      {"HCLK, first tick reloads", SysTick::kEnable | SysTick::kClkSource, kHclkTick, 99},
      {"HCLK, 10 ticks", SysTick::kEnable | SysTick::kClkSource, 10 * kHclkTick, 90},
      {"HCLK, 100 ticks: 0", SysTick::kEnable | SysTick::kClkSource, 100 * kHclkTick, 0},
      {"HCLK, 101 ticks: reloaded", SysTick::kEnable | SysTick::kClkSource, 101 * kHclkTick, 99},
      {"HCLK/8, 10 HCLK ticks", SysTick::kEnable, 10 * kHclkTick, 99},
      {"HCLK/8, 80 HCLK ticks", SysTick::kEnable, 80 * kHclkTick, 90},
      {"stopped", SysTick::kClkSource, 80 * kHclkTick, 0},
  };
  for (const Case& c : cases) {
    SysTick tick;
    tick.write(SysTick::kLoad, 99, 4, 0);
    tick.write(SysTick::kVal, 1234, 4, 0);
    tick.write(SysTick::kCtrl, c.ctrl, 4, 0);
    EXPECT_EQ(tick.read(SysTick::kVal, 4, c.at), c.val) << c.what;
  }
}

// COUNTFLAG: set when the count reaches 0, cleared by reading CTRL or writing VAL.
TEST(SysTick, CountFlagLatchesUntilCtrlIsRead) {
  SysTick tick;
  tick.write(SysTick::kLoad, 7, 4, 0);
  tick.write(SysTick::kCtrl, SysTick::kEnable | SysTick::kClkSource, 4, 0);
  EXPECT_EQ(tick.read(SysTick::kCtrl, 4, 7 * kHclkTick) & SysTick::kCountFlag, 0u);
  EXPECT_NE(tick.read(SysTick::kCtrl, 4, 8 * kHclkTick) & SysTick::kCountFlag, 0u) << "reached 0";
  EXPECT_EQ(tick.read(SysTick::kCtrl, 4, 9 * kHclkTick) & SysTick::kCountFlag, 0u) << "read clears";
  EXPECT_NE(tick.read(SysTick::kCtrl, 4, 100 * kHclkTick) & SysTick::kCountFlag, 0u)
      << "latched over many wraps";
  tick.read(SysTick::kVal, 4, 200 * kHclkTick);
  tick.write(SysTick::kVal, 0, 4, 210 * kHclkTick);
  EXPECT_EQ(tick.read(SysTick::kCtrl, 4, 211 * kHclkTick) & SysTick::kCountFlag, 0u)
      << "a VAL write clears it";
}

// TICKINT: each time the count reaches 0 the exception is requested, at that tick's time; a
// clock change keeps the count and the phase of the ticks to come follows the new clock.
TEST(SysTick, RequestsItsExceptionEveryLoadPlusOneTicks) {
  SysTick tick;
  std::vector<Picos> requests;
  Picos now = 0;
  tick.exception.connect([&] { requests.push_back(now); });
  tick.write(SysTick::kLoad, 7999, 4, 0);  // 1 ms at 8 MHz
  tick.write(SysTick::kCtrl, SysTick::kEnable | SysTick::kTickInt | SysTick::kClkSource, 4, 0);
  for (int i = 0; i < 3; ++i) {
    now = tick.next_event();
    tick.advance(now);
  }
  EXPECT_EQ(requests, (std::vector<Picos>{1000 * kUs, 2000 * kUs, 3000 * kUs}));
  // At 3.5 ms the core goes to 72 MHz: 4000 ticks are left, 55.6 us.
  tick.set_hclk_hz(72'000'000, 3500 * kUs);
  EXPECT_EQ(tick.read(SysTick::kVal, 4, 3500 * kUs), 4000u);
  EXPECT_EQ(tick.next_event(), 3500 * kUs + cycles_to_picos(4000, 72'000'000) + 1);
  tick.write(SysTick::kCtrl, SysTick::kEnable | SysTick::kClkSource, 4, 3540 * kUs);
  now = tick.next_event();
  tick.advance(now);
  EXPECT_EQ(requests.size(), 3u) << "TICKINT off: the wrap requests nothing";
  tick.write(SysTick::kCtrl, SysTick::kClkSource, 4, now);
  EXPECT_EQ(tick.next_event(), kNever) << "stopped";
}

}  // namespace
}  // namespace sim
