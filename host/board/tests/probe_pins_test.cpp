// The pins probe (tests/images/probe_pins.cpp) with its pins driven from outside the board,
// each expectation from RM0008.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

constexpr Picos kUs = kPicosPerMicro;
constexpr Picos kMs = kPicosPerMilli;
constexpr PinName kPa6{Port::kA, 6};
constexpr PinName kPa7{Port::kA, 7};
constexpr PinName kPc13{Port::kC, 13};

struct Probe {
  explicit Probe(const BoardConfig& config = {})
      : board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_pins.elf", config) {
    board.run_until([&] { return probe_word(board, "g_done") == 1; }, 10 * kMs);
    board.run_for(100 * kUs);
  }
  std::uint32_t word(const char* symbol) { return probe_word(board, symbol); }
  // Drives `pin`, lets the main loop read IDR again, and refuses nothing.
  void drive(PinName pin, bool level) {
    ASSERT_EQ(board.drive_pin(pin, level), "");
    board.run_for(50 * kUs);
  }
  Board board;
};

// 9.1.1: an input reads the level held on it, and its pull-up (ODR 1) once let go; a floating
// input nothing holds reads 0 here. 9.1.9: an open-drain output at 0 holds its pin low
// whatever comes from outside, and the input path reads that.
TEST(ProbePins, IdrFollowsTheDrivenLevelThePullAndTheOutput) {
  Probe p;
  ASSERT_EQ(p.word("g_done"), 1u);
  EXPECT_EQ(p.word("g_idr_c") & (1u << 13), 1u << 13) << "PC13's pull-up";
  EXPECT_EQ(p.word("g_idr_a") & (3u << 6), 0u) << "PA6 floating, PA7 at 0";
  p.drive(kPc13, false);
  p.drive(kPa6, true);
  p.drive(kPa7, true);
  EXPECT_EQ(p.word("g_idr_c") & (1u << 13), 0u) << "PC13 held low";
  EXPECT_EQ(p.word("g_idr_a") & (3u << 6), 1u << 6) << "PA6 held high, PA7 kept low";
  p.board.release_pin(kPc13);
  p.board.run_for(50 * kUs);
  EXPECT_EQ(p.word("g_idr_c") & (1u << 13), 1u << 13) << "PC13 back on its pull-up";
}

// 10.2.5: each edge of the selected polarities sets PR13 and interrupts; a level held again
// makes no edge.
TEST(ProbePins, Exti13CountsTheEdgesOfPc13) {
  Probe p;
  for (int press = 0; press < 3; ++press) {
    p.drive(kPc13, false);
    p.drive(kPc13, false);
    p.drive(kPc13, true);
  }
  EXPECT_EQ(p.word("g_falls"), 3u);
  EXPECT_EQ(p.word("g_rises"), 3u);
}

// 15.3.6: CCR1 takes the count at TI1's rising edge, CCR2 at its falling one; at 1 MHz
// (PSC 7 on the 8 MHz clock) the count between two instants d us apart is d rounded down or
// up, wherever the pulse starts. The board drives a pin at the time it stands at, a few core
// cycles after the one asked for: the instants are those it reports.
TEST(ProbePins, Tim3CaptureMeasuresAPulseOnPa6) {
  Probe p;
  for (const Picos width : {1000 * kUs, 250 * kUs, 40'000 * kUs}) {
    p.board.run_for(333 * kUs);
    ASSERT_EQ(p.board.drive_pin(kPa6, true), "");
    const Picos rise = p.board.now();
    p.board.run_for(width);
    ASSERT_EQ(p.board.drive_pin(kPa6, false), "");
    const Picos fall = p.board.now();
    p.board.run_for(50 * kUs);
    const Picos lasted = fall - rise;
    const auto ticks = static_cast<std::uint32_t>(lasted / kUs);
    const std::uint32_t got = p.word("g_width");
    EXPECT_TRUE(got == ticks || (lasted % kUs != 0 && got == ticks + 1))
        << "a pulse of " << lasted << " ps measured " << got << " ticks";
  }
  EXPECT_EQ(p.word("g_pulses"), 3u);
}

// A level held from power-up on (quorel-sim --pin) is there before the firmware looks, and
// after a power cycle again.
TEST(ProbePins, ALevelHeldFromPowerUpOutlastsAPowerCycle) {
  BoardConfig config;
  config.pins = {{kPc13, false}};
  Probe p(config);
  EXPECT_EQ(p.word("g_idr_c") & (1u << 13), 0u);
  EXPECT_EQ(p.word("g_falls"), 0u) << "no edge: PC13 was low before EXTI13 was set up";
  p.board.power_up();
  p.board.run_for(kMs);
  EXPECT_FALSE(p.board.pin_level(Port::kC, 13));
}

// A push-pull output drives both levels: nothing outside may drive it. PA3 is the module's.
TEST(ProbePins, APushPullOutputAndTheModulesPinRefuseADrive) {
  Probe p;
  EXPECT_EQ(p.board.drive_pin({Port::kB, 8}, true),
            "PB8 is a push-pull output: the chip drives it");
  EXPECT_EQ(p.board.drive_pin({Port::kA, 3}, false), "PA3 is driven by the module's TX");
}

}  // namespace
}  // namespace sim
