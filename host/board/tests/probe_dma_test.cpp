// The DMA probe (tests/images/probe_dma.cpp) on the board, each expectation from RM0008
// chapter 13 at the reset clock (HSI 8 MHz).
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

constexpr std::uint32_t kGif = 1u << 0;
constexpr std::uint32_t kTcif = 1u << 1;
constexpr std::uint32_t kHtif = 1u << 2;
constexpr std::uint32_t kTeif = 1u << 3;
constexpr std::uint32_t kEn = 1u << 0;

struct Wire : BoardObserver {
  void on_frame(Direction direction, const Frame& frame) override {
    if (direction == Direction::kToModule) sent += static_cast<char>(frame.data);
  }
  std::string sent;
};

struct Probe {
  Probe() : board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_dma.elf") {
    board.add_observer(&wire);
    board.run_until([&] { return word("g_done") == 1; }, 50 * kPicosPerMilli);
  }
  std::uint32_t word(const char* symbol, unsigned index = 0) const {
    return probe_word(board, symbol, index);
  }
  Board board;
  Wire wire;
};

// 7.3.6: DMA1EN is clear after reset, and a block without its clock takes no write and reads
// 0. 13.4: every channel register resets to 0.
TEST(ProbeDma, GatedUntilDma1EnThenResetValues) {
  Probe probe;
  ASSERT_EQ(probe.word("g_done"), 1u);
  EXPECT_EQ(probe.word("g_gated", 0), 0u);
  EXPECT_EQ(probe.word("g_gated", 1), 0u);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(probe.word("g_reset", i), 0u) << i;
}

// 13.3.4, table 76 (PINC = MINC = 1), four items from the bytes 0x10..0x1F: a wider source
// gives its low bytes, a narrower one is padded with zeros; the rest of the destination
// (0xEE) is not written. Each copy ends with TCIF, HTIF at half way and GIF (13.3.5).
TEST(ProbeDma, MemoryToMemoryFollowsThePackingTable) {
  Probe probe;
  constexpr std::uint32_t kE = 0xEEEE'EEEEu;
  const std::array<std::array<std::uint32_t, 4>, 9> expected = {{
      {0x1312'1110u, kE, kE, kE},                                // 8 -> 8
      {0x0011'0010u, 0x0013'0012u, kE, kE},                      // 8 -> 16
      {0x10u, 0x11u, 0x12u, 0x13u},                              // 8 -> 32
      {0x1614'1210u, kE, kE, kE},                                // 16 -> 8
      {0x1312'1110u, 0x1716'1514u, kE, kE},                      // 16 -> 16
      {0x1110u, 0x1312u, 0x1514u, 0x1716u},                      // 16 -> 32
      {0x1C18'1410u, kE, kE, kE},                                // 32 -> 8
      {0x1514'1110u, 0x1D1C'1918u, kE, kE},                      // 32 -> 16
      {0x1312'1110u, 0x1716'1514u, 0x1B1A'1918u, 0x1F1E'1D1Cu},  // 32 -> 32
  }};
  for (unsigned n = 0; n < expected.size(); ++n) {
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(probe.word("g_copies", 4 * n + i), expected[n][i]) << "pair " << n << " word " << i;
    }
    EXPECT_EQ(probe.word("g_copy_isr", n), kGif | kTcif | kHtif) << "pair " << n;
  }
}

// 13.3.2: requests are served by software priority, then by the lower channel number. A
// 64-word copy A runs when a 4-word copy B is enabled: B wins the bus (A still has words
// left when B completes) when its level is higher, or equal on a lower channel; A on the
// lower channel at equal level keeps it to its end.
TEST(ProbeDma, ArbiterByPriorityThenChannelNumber) {
  Probe probe;
  EXPECT_GT(probe.word("g_arbiter", 0), 0u);
  EXPECT_GT(probe.word("g_arbiter", 1), 0u);
  EXPECT_EQ(probe.word("g_arbiter", 2), 0u);
}

// 13.3.6: a read or a write at a reserved address is a transfer error: the channel's EN is
// cleared, TEIF (and GIF) set, the count left; TEIE raises the channel's interrupt (IRQ 14
// for channel 4, 13.3.5), taken once.
TEST(ProbeDma, BusErrorDisablesTheChannelWithTeif) {
  Probe probe;
  EXPECT_EQ((probe.word("g_error", 0) >> 12) & 0xFu, kGif | kTeif);
  EXPECT_EQ(probe.word("g_error", 1) & kEn, 0u);
  EXPECT_EQ(probe.word("g_error", 2), 3u);
  EXPECT_EQ(probe.word("g_error", 3), 1u);
  EXPECT_EQ(probe.word("g_write_error", 0), kGif | kTeif);
  EXPECT_EQ(probe.word("g_write_error", 1) & kEn, 0u);
  EXPECT_EQ(probe.word("g_write_error", 2), 3u);
}

// 13.3.7: USART2_TX is channel 7's request; 27.3.13: with DMAT each TXE takes a byte from
// memory into DR. Circular mode (13.3.3) sends the 4-byte ring again, with HTIF after two
// bytes and TCIF after four, each on channel 7's interrupt (IRQ 17); the handler stops it
// after two rounds.
TEST(ProbeDma, Usart2TransmitsFromMemoryOnceAndInCircularMode) {
  Probe probe;
  EXPECT_EQ(probe.word("g_tx_isr"), kGif | kTcif | kHtif);
  EXPECT_EQ(probe.wire.sent, "DMA\r\nabcdabcd");
  EXPECT_EQ(probe.word("g_ring_count"), 4u);
  const std::uint32_t half = kGif | kHtif;
  const std::uint32_t complete = kGif | kTcif;
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(probe.word("g_ring", i), i % 2 == 0 ? half : complete) << i;
  }
}

// 13.2: the DMA shares the system bus with the core and may hold off its accesses to the
// same memory: a loop of SRAM loads takes longer while a copy into SRAM runs.
TEST(ProbeDma, CoreLosesBusCyclesToACopy) {
  Probe probe;
  EXPECT_GT(probe.word("g_cycles", 1), probe.word("g_cycles", 0));
}

// The timers' probe (tests/images/probe_dma_timers.cpp). 15.4.4: UDE and CC1DE make each
// update and each channel 1 compare a DMA request; 13.3.7: TIM2_UP reaches channel 2, TIM4_CH1
// channel 1. PSC 7 and ARR 99 at 8 MHz give a period of 8 x 100 / 8 MHz = 100 us, so each
// pin changes four times, 100 us apart, and both channels end with CNDTR 0.
TEST(ProbeDma, TimerEventsRequestTransfersAtTheirTimes) {
  struct Pins : BoardObserver {
    void on_pin(Port port, unsigned pin, bool /*level*/, Picos at) override {
      if (port == Port::kB && (pin == 8 || pin == 9)) edges[pin - 8].push_back(at);
    }
    std::array<std::vector<Picos>, 2> edges;
  } pins;
  Board board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_dma_timers.elf");
  board.add_observer(&pins);
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, 5 * kPicosPerMilli);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  EXPECT_EQ(probe_word(board, "g_counts", 0), 0u);
  EXPECT_EQ(probe_word(board, "g_counts", 1), 0u);
  for (const std::vector<Picos>& edges : pins.edges) {
    ASSERT_EQ(edges.size(), 4u);
    for (std::size_t i = 1; i < edges.size(); ++i) {
      const Picos gap = edges[i] - edges[i - 1];
      EXPECT_NEAR(static_cast<double>(gap), 100e6, 1e6) << i;  // 100 us, within 1 us
    }
  }
}

}  // namespace
}  // namespace sim
