// The EXTI probe (tests/images/probe_exti.cpp) on the board, each expectation from RM0008 10.
#include <gtest/gtest.h>

#include <map>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

constexpr Picos kMs = kPicosPerMilli;

struct Entries : BoardObserver {
  void on_exception_entry(const ExceptionEvent& event) override { ++count[event.exception]; }
  std::map<unsigned, unsigned> count;
};

// 10.3: reset values 0. 10.2.3 and figure 20: a selected edge, or SWIER, pends an unmasked
// line and takes its vector (EXTI0 IRQ 6, EXTI4 IRQ 10, EXTI9_5 IRQ 23, EXTI15_10 IRQ 40); the
// interrupt mask stands before the pending register, so a masked line pends nothing; PR is
// rc_w1 (10.3.6); EXTICR picks the port of each line (9.4.3); an output pin's own level
// reaches its line (9.1.8); EMR sends the core an event that wakes WFE.
TEST(ProbeExti, LinesEdgesMasksPortsAndEvents) {
  Board board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_exti.elf");
  Entries entries;
  board.add_observer(&entries);
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, 20 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(probe_word(board, "g_reset", i), 0u) << i;
  struct Case {
    const char* what;
    unsigned exception;
    unsigned entries;
  };
  const Case cases[] = {
      {"EXTI0 by SWIER", 16 + 6, 1},
      {"EXTI4 by SWIER", 16 + 10, 1},
      {"EXTI15_10 by SWIER", 16 + 40, 1},
      {"EXTI1, masked", 16 + 7, 0},
      {"EXTI9_5: rising, falling, both", 16 + 23, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(entries.count[c.exception], c.entries) << c.what;
  EXPECT_EQ(probe_word(board, "g_edges", 0), 1u) << "RTSR alone: the rising edge";
  EXPECT_EQ(probe_word(board, "g_edges", 1), 1u) << "FTSR alone: the falling edge";
  EXPECT_EQ(probe_word(board, "g_edges", 2), 2u) << "both";
  EXPECT_EQ(probe_word(board, "g_pr_seen"), 1u << 5);
  EXPECT_EQ(probe_word(board, "g_masked_pr"), 0u);
  EXPECT_EQ(probe_word(board, "g_pr_after_zero"), 1u << 5) << "a 0 written leaves the bit";
  EXPECT_EQ(probe_word(board, "g_moved"), 0u) << "line 5 on PA5, which stays low";
  // An event sets the event register: WFE goes straight on (ARMv7-M B1.5.18). TIM3 at 1 MHz
  // toggles PA6 at count 1000: the second WFE wakes 1 ms, 8000 HCLK cycles, after the start.
  EXPECT_LT(probe_word(board, "g_wfe", 1) - probe_word(board, "g_wfe", 0), 40u);
  EXPECT_NEAR(probe_word(board, "g_wfe", 2) - probe_word(board, "g_wfe", 0), 8000, 40);
}

}  // namespace
}  // namespace sim
