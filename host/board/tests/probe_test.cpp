// Probe images: small bare-metal programs, each showing one behaviour of the chip that
// firmware may rely on, with the outcome the real part gives.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"

namespace sim {
namespace {

std::string probe_image(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

constexpr Picos kUs = kPicosPerMicro;
constexpr Picos kMs = kPicosPerMilli;

struct Entries : BoardObserver {
  void on_exception_entry(const ExceptionEvent& event) override {
    if (event.exception == SystemControl::kSysTick) systick.push_back(event.at);
  }
  std::vector<Picos> systick;
};

std::uint32_t word(const Board& board, const char* symbol) {
  return board.cpu().read_word(board.image().symbol(symbol).address).value_or(0xDEAD'BEEF);
}

// LOAD 7999 on an 8 MHz HCLK: exception 15 every 1 ms, within the few instructions the core
// takes to reach the handler; COUNTFLAG then shows each wrap to a poll of CTRL.
TEST(ProbeSysTick, TicksEveryMillisecondAndCountFlagShowsEachWrap) {
  Board board(probe_image("probe_systick"));
  Entries entries;
  board.add_observer(&entries);
  board.run_for(10 * kMs + 500 * kUs);
  EXPECT_EQ(word(board, "g_calib"), 9000u);
  EXPECT_EQ(word(board, "g_ticks"), 10u);
  ASSERT_EQ(entries.systick.size(), 10u);
  const Picos started = entries.systick[0] - kMs;
  for (std::size_t i = 0; i < entries.systick.size(); ++i) {
    const Picos due = started + static_cast<Picos>(i + 1) * kMs;
    EXPECT_GE(entries.systick[i], due) << i;
    EXPECT_LT(entries.systick[i], due + 2 * kUs) << i;
  }
  // With TICKINT off from the tenth tick on, the busy loop sees the tenth wrap (nothing read
  // CTRL since) and wraps 11 to 15, each once, through the flag.
  board.run_for(5 * kMs);
  EXPECT_EQ(word(board, "g_polled"), 6u);
  EXPECT_EQ(entries.systick.size(), 10u);
}

}  // namespace
}  // namespace sim
