// The watchdog probe (tests/images/probe_watchdog.cpp) on the board, each expectation from
// RM0008 7.3.10, 19 and 20 and the datasheet's IWDG timeouts.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

constexpr std::uint32_t kStage = 0x2000'4000;
constexpr std::uint32_t kDone = 0x5EED'0D0E;

struct Resets : BoardObserver {
  void on_reset(ResetKind kind, Picos /*at*/) override { kinds.push_back(kind); }
  std::vector<ResetKind> kinds;
};

// The probe's results, in the order of its enum.
std::uint32_t result(const Board& board, unsigned index) {
  return probe_word_at(board, kStage + 4 + 4 * index);
}

enum : unsigned {
  kIwdgPr,
  kIwdgRlr,
  kIwdgSr,
  kPrLocked,
  kPvuAfterWrite,
  kPrAfterUpdate,
  kPrRelocked,
  kPattern,
  kLastReload,
  kAfterIwdg,
  kCsrIwdg,
  kIwdgRlrAfter,
  kWwdgCr,
  kWwdgCfr,
  kWwdgSr,
  kCountAfter,
  kEwiEntries,
  kEwiCount,
  kEwiDelay,
  kLastEwi,
  kAfterExpiry,
  kCsrExpiry,
  kCsrWindow,
  kAfterWindow,
  kCsrT6,
  kPatternKept,
};

// 7.3.10: a watchdog's reset sets its own flag, and PINRSTF as every internal reset drives
// NRST (7.1.2, figure 4); RMVF cleared the flags before. 19.4: IWDG PR 0, RLR 0xFFF, SR 0 after
// reset; PR and RLR take writes only after 0x5555 and until another key (19.3.4); PVU while a
// new PR crosses to the LSI domain. The datasheet's timeout at /4: (RLR + 1) x 0.1 ms. 20.6:
// WWDG CR 0x7F, CFR 0x7F, SR 0; 20.2: the count drops every 4096 PCLK1 cycles at WDGTB 0,
// EWIF at 0x40, a reset as it passes to 0x3F, on a reload above W and on T6 written clear.
TEST(ProbeWatchdog, ResetsTheirFlagsAndTimes) {
  Board board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_watchdog.elf");
  Resets resets;
  board.add_observer(&resets);
  board.run_until([&] { return probe_word_at(board, kStage) == kDone; }, 300 * kPicosPerMilli);
  ASSERT_EQ(probe_word_at(board, kStage), kDone);

  constexpr std::uint32_t kPinRstF = 1u << 26;
  constexpr std::uint32_t kIwdgRstF = 1u << 29;
  constexpr std::uint32_t kWwdgRstF = 1u << 30;
  struct Case {
    const char* what;
    unsigned index;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"IWDG PR at reset", kIwdgPr, 0},
      {"IWDG RLR at reset", kIwdgRlr, 0xFFF},
      {"IWDG SR at reset", kIwdgSr, 0},
      {"PR written without the key", kPrLocked, 0},
      {"SR.PVU right after the write", kPvuAfterWrite, 1},
      {"PR once PVU cleared", kPrAfterUpdate, 2},
      {"PR written after 0xAAAA", kPrRelocked, 2},
      {"CSR after the IWDG reset", kCsrIwdg, kIwdgRstF | kPinRstF},
      {"IWDG RLR after its reset", kIwdgRlrAfter, 0xFFF},
      {"WWDG CR at reset", kWwdgCr, 0x7F},
      {"WWDG CFR at reset", kWwdgCfr, 0x7F},
      {"WWDG SR at reset", kWwdgSr, 0},
      {"the count 5.5 ticks after 0x7F", kCountAfter, 0x7A},
      {"EWI entries: one reloaded, one let run", kEwiEntries, 2},
      {"the count the EWI found", kEwiCount, 0x40},
      {"CSR after the count passed 0x3F", kCsrExpiry, kWwdgRstF | kPinRstF},
      {"CSR after a reload above W", kCsrWindow, kWwdgRstF | kPinRstF},
      {"the store after that reload", kAfterWindow, 0},
      {"CSR after T6 written clear", kCsrT6, kWwdgRstF | kPinRstF},
      {"SRAM across four resets", kPatternKept, 0xC0FF'EE00u},
  };
  for (const Case& c : cases) EXPECT_EQ(result(board, c.index), c.expected) << c.what;

  // 100 x 4 LSI periods at 40 kHz after the last reload is 10 ms, 80000 HCLK cycles; start-up
  // to main's first read takes less than 400.
  const std::uint32_t iwdg = result(board, kAfterIwdg) - result(board, kLastReload);
  EXPECT_GE(iwdg, 80'000u);
  EXPECT_LT(iwdg, 80'400u);
  // 0x7F to 0x40 is 63 ticks of 4096 cycles; the entry and the handler's first read take a few.
  EXPECT_GE(result(board, kEwiDelay), 63u * 4096);
  EXPECT_LT(result(board, kEwiDelay), 63u * 4096 + 100);
  // One tick from 0x40 to 0x3F, less the handler's lead, plus start-up.
  const std::uint32_t wwdg = result(board, kAfterExpiry) - result(board, kLastEwi);
  EXPECT_GE(wwdg, 4096u - 100);
  EXPECT_LT(wwdg, 4096u + 400);

  const std::vector<ResetKind> expected = {ResetKind::kIndependentWatchdog,
                                           ResetKind::kWindowWatchdog, ResetKind::kWindowWatchdog,
                                           ResetKind::kWindowWatchdog};
  EXPECT_EQ(resets.kinds, expected);
  EXPECT_EQ(board.counters().resets_iwdg, 1u);
  EXPECT_EQ(board.counters().resets_wwdg, 3u);
  EXPECT_EQ(board.counters().resets_software, 0u);
}

}  // namespace
}  // namespace sim
