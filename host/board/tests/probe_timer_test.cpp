// The timer probe (tests/images/probe_timer.cpp) on the board, each expectation worked out
// from RM0008 for the reset clock: HSI 8 MHz, HCLK = PCLK1 = PCLK2 = 8 MHz.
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
constexpr std::uint32_t kTim1Bdtr = 0x4001'2C44;

struct Watch : BoardObserver {
  void on_exception_entry(const ExceptionEvent& event) override { ++entries[event.exception]; }
  void on_pin(Port port, unsigned pin, bool level, Picos at) override {
    pins[{port, pin}].emplace_back(at, level);
  }
  void on_register_access(const RegisterAccess& access) override {
    if (access.write && access.address == kTim1Bdtr && moe_at == 0) moe_at = access.at;
  }
  std::map<unsigned, unsigned> entries;
  std::map<std::pair<Port, unsigned>, std::vector<std::pair<Picos, bool>>> pins;
  Picos moe_at = 0;
};

struct Probe {
  Probe() : board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_timer.elf") {
    board.add_observer(&watch);
    board.run_until([&] { return word("g_done") == 1; }, 50 * kMs);
    done_at = board.now();
  }
  std::uint32_t word(const char* symbol, unsigned index = 0) const {
    return probe_word(board, symbol, index);
  }
  // High time and period of the last whole cycle of a pin's waveform.
  std::pair<Picos, Picos> last_cycle(Port port, unsigned pin) {
    const auto& edges = watch.pins[{port, pin}];
    for (std::size_t i = edges.size(); i >= 3; --i) {
      if (edges[i - 3].second && !edges[i - 2].second) {
        return {edges[i - 2].first - edges[i - 3].first, edges[i - 1].first - edges[i - 3].first};
      }
    }
    return {0, 0};
  }

  Board board;
  Watch watch;
  Picos done_at = 0;
};

// 15.4.x reset values (ARR 0xFFFF, the rest 0); UG sets UIF with URS 0 (15.4.6). PSC 7 and
// ARR 99 at 8 MHz give an update every (7 + 1) * (99 + 1) / 8 MHz = 100 us = 800 HCLK cycles,
// each waking the core from WFI into TIM2's handler (IRQ 28).
TEST(ProbeTimer, UpdateInterruptsWakeWfiEvery100Microseconds) {
  Probe probe;
  ASSERT_EQ(probe.word("g_done"), 1u);
  const std::uint32_t reset[7] = {0, 0, 0, 0, 0, 0xFFFF, 0};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(probe.word("g_reset", i), reset[i]) << i;
  EXPECT_EQ(probe.word("g_sr_after_ug"), 1u);
  EXPECT_EQ(probe.watch.entries[16 + 28], 20u);
  for (unsigned i = 1; i < 20; ++i) {
    const std::uint32_t interval =
        probe.word("g_update_cycles", i) - probe.word("g_update_cycles", i - 1);
    EXPECT_NEAR(interval, 800, 8) << i;
  }
}

// 7.2: TIMxCLK is PCLK1 when the APB1 prescaler is 1, twice PCLK1 otherwise: over 4000 HCLK
// cycles TIM3 (PSC 0) counts 4000 at /1, 2 x 4 MHz = 8 MHz at /2 (4000), 2 x 2 MHz at /4 (2000).
TEST(ProbeTimer, TimerClockIsDoubledWhenApb1IsDivided) {
  Probe probe;
  const std::uint32_t expected[3] = {4000, 4000, 2000};
  for (unsigned i = 0; i < 3; ++i) EXPECT_NEAR(probe.word("g_counts", i), expected[i], 40) << i;
}

// 15.3.14: one-pulse mode clears CEN at the update, the count back at 0, UIF set. 15.3.5: a
// capture takes the count at the edge (the pin driven as an output still reaches TI1, 9.1.8),
// sets CC1IF, and a capture over an unread one sets CC1OF. 7.3.4: TIM3RST puts its registers
// back to their reset values.
TEST(ProbeTimer, OnePulseInputCaptureAndPeripheralReset) {
  Probe probe;
  EXPECT_EQ(probe.word("g_opm", 0), 0x8u) << "OPM kept, CEN cleared";
  EXPECT_EQ(probe.word("g_opm", 1), 0u);
  EXPECT_EQ(probe.word("g_opm", 2) & 1u, 1u);
  const std::uint32_t counted = probe.word("g_capture", 1) - probe.word("g_capture", 0);
  const std::uint32_t cycles =
      probe.word("g_capture_cycles", 1) - probe.word("g_capture_cycles", 0);
  EXPECT_GT(cycles, 1000u);
  EXPECT_NEAR(counted, cycles, 16) << "TIM3 at 8 MHz counts HCLK cycles";
  EXPECT_EQ(probe.word("g_capture_sr", 0) & 0x202u, 0x2u) << "CC1IF";
  EXPECT_EQ(probe.word("g_capture_sr", 1) & 0x202u, 0x202u) << "CC1IF and CC1OF";
  EXPECT_EQ(probe.word("g_held", 0), 0u);
  EXPECT_EQ(probe.word("g_held", 1), 0xFFFFu);
}

// 14.4.18: with MOE clear the enabled OC1 stays inactive; once set, PA8 carries PWM 1 at
// 10 kHz, active while CNT < 30 (30 us high in 100 us). The update and capture/compare
// interrupts take vectors 25 and 27, once a period each; BG sets BIF (vector 24) and clears MOE.
TEST(ProbeTimer, Tim1MainOutputEnableVectorsAndBreak) {
  Probe probe;
  probe.board.run_for(2 * kMs);
  ASSERT_NE(probe.watch.moe_at, 0u);
  const auto& pa8 = probe.watch.pins[{Port::kA, 8}];
  ASSERT_FALSE(pa8.empty());
  EXPECT_GE(pa8.front().first, probe.watch.moe_at) << "no edge before MOE";
  const auto [high, period] = probe.last_cycle(Port::kA, 8);
  EXPECT_EQ(high, 30 * kUs);
  EXPECT_EQ(period, 100 * kUs);
  EXPECT_EQ(probe.word("g_tim1_up"), 6u);
  EXPECT_GE(probe.word("g_tim1_cc"), 5u);
  EXPECT_LE(probe.word("g_tim1_cc"), 7u);
  EXPECT_EQ(probe.word("g_break", 0), 0u) << "MOE cleared by the break";
  EXPECT_EQ(probe.word("g_break", 1), 1u);
  EXPECT_EQ(probe.watch.entries[16 + 24], 1u);
}

// 15.3.9: TIM4 CH3 (PB8, LED 1, default mapping) PWM 1 with PSC 7, ARR 999, CCR3 250: 250 us
// high in 1 ms. TIM2 CH3 fully remapped to PB10 (9.3.7, LED 3), CCR3 20 of 100 and CC3P
// active low: 20 us low, 80 us high.
TEST(ProbeTimer, PwmOnTheLedPinsWithRemapAndPolarity) {
  Probe probe;
  probe.board.run_for(3 * kMs);
  const auto [pb8_high, pb8_period] = probe.last_cycle(Port::kB, 8);
  EXPECT_EQ(pb8_high, 250 * kUs);
  EXPECT_EQ(pb8_period, kMs);
  const auto [pb10_high, pb10_period] = probe.last_cycle(Port::kB, 10);
  EXPECT_EQ(pb10_high, 80 * kUs);
  EXPECT_EQ(pb10_period, 100 * kUs);
  const bool pa2_quiet = probe.watch.pins[{Port::kA, 2}].empty();
  EXPECT_TRUE(pa2_quiet) << "TIM2 CH3's default pin untouched";
}

}  // namespace
}  // namespace sim
