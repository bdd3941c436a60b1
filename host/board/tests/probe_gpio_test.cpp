// The ports C-E probe (tests/images/probe_gpio.cpp) on the board, each expectation from
// RM0008 9.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

constexpr Picos kUs = kPicosPerMicro;
constexpr Picos kMs = kPicosPerMilli;

struct Pins : BoardObserver {
  void on_pin(Port port, unsigned pin, bool level, Picos at) override {
    edges[{port, pin}].emplace_back(at, level);
  }
  // High time and period of the last whole cycle.
  std::pair<Picos, Picos> last_cycle(Port port, unsigned pin) {
    const auto& e = edges[{port, pin}];
    for (std::size_t i = e.size(); i >= 3; --i) {
      if (e[i - 3].second && !e[i - 2].second) {
        return {e[i - 2].first - e[i - 3].first, e[i - 1].first - e[i - 3].first};
      }
    }
    return {0, 0};
  }
  std::map<std::pair<Port, unsigned>, std::vector<std::pair<Picos, bool>>> edges;
};

// 9.2.1-9.2.2: CRL and CRH reset to 0x4444'4444 (floating inputs), ODR to 0. 9.1.1: an input
// with pull-up/pull-down reads 1 with its ODR bit 1, 0 with it 0; an output reads back its
// level; BSRR sets, BRR resets. 9.2.7: write 1, 0, 1, read 0, read 1 sets LCKK, and the
// locked pin's CNF and MODE ignore writes;
// a sequence whose pin bits change, or that leaves out the write of 0, locks nothing. 9.3.7: TIM3's
// full remap puts CH1 on PC6, TIM4's remap on PD12. 9.4.6: EXTICR4 puts EXTI13 on PC13.
TEST(ProbeGpio, PortsCToEAsAAndB) {
  Board board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_gpio.elf");
  Pins pins;
  board.add_observer(&pins);
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, 10 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  for (unsigned port = 0; port < 3; ++port) {
    EXPECT_EQ(probe_word(board, "g_reset", 3 * port), 0x4444'4444u) << port;
    EXPECT_EQ(probe_word(board, "g_reset", 3 * port + 1), 0x4444'4444u) << port;
    EXPECT_EQ(probe_word(board, "g_reset", 3 * port + 2), 0u) << port;
  }
  struct Case {
    const char* what;
    const char* symbol;
    unsigned index;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"PC0 pulled up", "g_pull", 0, 1},
      {"PC0 pulled down", "g_pull", 1, 0},
      {"PD ODR after BSRR", "g_odr", 0, 0x204},
      {"PD2's IDR as an output", "g_idr_out", 0, 4},
      {"PD ODR after BRR", "g_odr", 1, 0x4},
      {"LCKR's first read: LCKK still 0", "g_lckr", 0, 0x8},
      {"LCKR's second read: locked", "g_lckr", 1, 0x1'0008},
      {"PE's CRL, PE3 kept", "g_crl_locked", 0, 0x2222'4222},
      {"LCKR after other pin bits in the last write", "g_lckr_wrong", 0, 0x20},
      {"LCKR after a sequence without its 0", "g_lckr_wrong", 1, 0x10},
      {"PD's CRL, nothing locked", "g_crl_unlocked", 0, 0x2222'2222},
      {"EXTI13 from PC13", "g_exti13", 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_word(board, c.symbol, c.index), c.expected) << c.what;
  board.run_for(kMs);
  EXPECT_EQ(pins.last_cycle(Port::kC, 6), std::make_pair(40 * kUs, 100 * kUs)) << "PC6";
  EXPECT_EQ(pins.last_cycle(Port::kD, 12), std::make_pair(70 * kUs, 100 * kUs)) << "PD12";
}

}  // namespace
}  // namespace sim
