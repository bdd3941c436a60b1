// The low-power probe (tests/images/probe_power.cpp) on the board, each expectation from
// RM0008 5.3 and 5.4, the ARMv7-M ARM's SLEEPONEXIT (B1.5.17) and RM0008 18 for the RTC.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"

namespace sim {
namespace {

constexpr std::uint32_t kBkp = 0x4000'6C00;

struct Resets : BoardObserver {
  void on_reset(ResetKind kind, Picos /*at*/) override { kinds.push_back(kind); }
  std::vector<ResetKind> kinds;
};

std::uint32_t data_register(const Board& board, unsigned n) {
  return board.peek_register(kBkp + 4 * n, 4).value_or(0xDEAD'BEEF);
}

// B1.5.17: with SLEEPONEXIT the core goes back to sleep on each return to Thread mode, so main
// goes on only after the handler that cleared it. 5.3.4: Stop ends by an EXTI line alone, here
// the RTC alarm 3 ticks on, not by TIM2's interrupt every 0.1 ms; the HSE is off and the HSI
// is SYSCLK after it. 5.3.5 and 5.4.2: Standby ends by the alarm through a reset with SBF and
// WUF set, which CSBF and CWUF clear; SRAM is lost and the backup domain (BKP, the RTC's
// count) kept. Standby also ends by the IWDG's reset (RM0008 19.3.1: it runs on in Standby),
// with SBF alone and IWDGRSTF, PINRSTF in RCC_CSR (7.3.10).
TEST(ProbePower, SleepOnExitStopAndStandby) {
  Board board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_power.elf");
  Resets resets;
  board.add_observer(&resets);
  board.run_until([&] { return data_register(board, 1) == 0xD0E; }, kPicosPerSecond);
  ASSERT_EQ(data_register(board, 1), 0xD0Eu);
  struct Case {
    const char* what;
    unsigned dr;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"SysTick entries when main went on", 6, 5},
      {"HSEON, HSERDY after Stop", 8, 0},
      {"SWS before Stop (HSE) and after it (HSI)", 9, 0x10},
      {"RCC_CSR >> 24 | WUF, SBF after the IWDG's Standby | after the alarm's", 2, 0x2423},
      {"WUF and SBF after CWUF, CSBF", 3, 0},
      {"an SRAM word across Standby", 4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(data_register(board, c.dr), c.expected) << c.what;
  // The alarm 3 ticks after the count Stop began at (at most one tick passed before it).
  EXPECT_GE(data_register(board, 7), 2u);
  EXPECT_LE(data_register(board, 7), 3u);
  // The alarm 5 ticks after Standby began; the count went on through it.
  EXPECT_GE(data_register(board, 5), data_register(board, 10) + 5);
  const std::vector<ResetKind> expected = {ResetKind::kStandbyWakeup,
                                           ResetKind::kIndependentWatchdog};
  EXPECT_EQ(resets.kinds, expected);

  // Stop about 3 ms, Standby about 5 ms (ticks of 1 ms) and 10 ms; Sleep under SLEEPONEXIT
  // about 5 x 1000 cycles at 8 MHz, less the handlers.
  const BoardCounters c = board.counters();
  EXPECT_EQ(c.resets_standby, 1u);
  EXPECT_GT(c.stop_time, 2 * kPicosPerMilli);
  EXPECT_LT(c.stop_time, 3 * kPicosPerMilli + kPicosPerMilli / 10);
  EXPECT_GT(c.standby_time, 14 * kPicosPerMilli);
  EXPECT_LT(c.standby_time, 15 * kPicosPerMilli + kPicosPerMilli / 10);
  EXPECT_GT(c.sleep_time, 400 * kPicosPerMicro);
  EXPECT_LT(c.sleep_time, 625 * kPicosPerMicro);
}

}  // namespace
}  // namespace sim
