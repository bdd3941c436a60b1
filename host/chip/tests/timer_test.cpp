#include "chip/timer.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sim {
namespace {

// One edge of the 8 MHz timer clock the tests run on.
constexpr Picos kEdge = 125'000;
constexpr Picos kUs = kPicosPerMicro;

using T = Timer;

struct Fixture {
  explicit Fixture(T::Kind kind = T::Kind::kGeneralPurpose) : timer(kind) {
    timer.set_clock(8'000'000, 0);
    for (unsigned line = 0; line < T::kIrqLines; ++line) {
      timer.interrupt(line)->connect([this, line](bool level) { irqs.emplace_back(line, level); });
    }
    timer.outputs_changed.connect(
        [this](std::uint8_t levels, Picos t) { outputs.emplace_back(t, levels); });
  }
  void write(std::uint32_t reg, std::uint32_t value, Picos t) { timer.write(reg, value, 4, t); }
  std::uint32_t read(std::uint32_t reg, Picos t) { return timer.read(reg, 4, t); }
  // PSC and ARR loaded by an update event, its UIF cleared, and the counter started.
  void start(std::uint32_t psc, std::uint32_t arr, std::uint32_t cr1 = 0, Picos t = 0) {
    write(T::kPsc, psc, t);
    write(T::kArr, arr, t);
    write(T::kCr1, cr1, t);
    write(T::kEgr, T::kUif, t);
    write(T::kSr, 0, t);
    write(T::kCr1, cr1 | T::kCen, t);
  }
  // Runs to `t` the way the board does: each event at its own time.
  void run_to(Picos t) {
    while (timer.next_event() <= t) timer.advance(timer.next_event());
    timer.advance(t);
  }

  T timer;
  std::vector<std::pair<unsigned, bool>> irqs;
  std::vector<std::pair<Picos, std::uint8_t>> outputs;
};

// RM0008 15.4: ARR resets to 0xFFFF, every other register to 0; RCR and BDTR exist on TIM1
// alone (15.4.18's map leaves 0x30 and 0x44 reserved).
TEST(Timer, ResetValuesAndTheRegisterMaps) {
  Fixture gp;
  EXPECT_EQ(gp.read(T::kArr, 0), 0xFFFFu);
  for (std::uint32_t reg : {T::kCr1, T::kSr, T::kCnt, T::kPsc, T::kCcr1, T::kCcer}) {
    EXPECT_EQ(gp.read(reg, 0), 0u) << reg;
  }
  EXPECT_FALSE(gp.timer.has_register(T::kRcr));
  EXPECT_FALSE(gp.timer.has_register(T::kBdtr));
  EXPECT_TRUE(gp.timer.has_register(T::kDmar));
  EXPECT_FALSE(gp.timer.has_register(0x50));
  Fixture advanced(T::Kind::kAdvanced);
  EXPECT_TRUE(advanced.timer.has_register(T::kRcr));
  EXPECT_TRUE(advanced.timer.has_register(T::kBdtr));
  EXPECT_EQ(gp.timer.next_event(), kNever) << "a stopped timer has no events";
}

// 15.3.2: counting up from 0 to ARR, then an overflow to 0 with UIF; counting down from ARR
// to 0, then an underflow back to ARR; centre-aligned 0 up to ARR and back down to 0, an
// update at each turn, DIR showing the way. PSC 7: one count per microsecond at 8 MHz.
TEST(Timer, CountsUpDownAndCentreAligned) {
  struct Case {
    const char* what;
    std::uint32_t cr1;
    Picos at;
    std::uint32_t cnt;
    bool uif;
  };
  const Case cases[] = {
      {"up, 1 us", 0, 1 * kUs, 1, false},
      {"up, 9 us", 0, 9 * kUs, 9, false},
      {"up, just before the overflow", 0, 10 * kUs - 1, 9, false},
      {"up, overflow", 0, 10 * kUs, 0, true},
      {"up, 23 us", 0, 23 * kUs, 3, true},
      {"down, 1 us", T::kDir, 1 * kUs, 8, false},
      {"down, 9 us", T::kDir, 9 * kUs, 0, false},
      {"down, underflow", T::kDir, 10 * kUs, 9, true},
      {"centre, 9 us: at the top", 1u << 5, 9 * kUs - 1, 8, false},
      {"centre, overflow at ARR", 1u << 5, 9 * kUs, 9, true},
      {"centre, counting down", 1u << 5, 12 * kUs, 6, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.start(7, 9, c.cr1);
    EXPECT_EQ(f.read(T::kCnt, 0), c.cr1 & T::kDir ? 9u : 0u) << c.what << ": UG's restart";
    EXPECT_EQ(f.read(T::kCnt, c.at), c.cnt) << c.what;
    EXPECT_EQ((f.read(T::kSr, c.at) & T::kUif) != 0, c.uif) << c.what;
  }
  // Centre-aligned: DIR reads 1 counting down, and the underflow at 0 is an update too.
  Fixture f;
  f.start(7, 9, 1u << 5);
  EXPECT_EQ(f.read(T::kCr1, 12 * kUs) & T::kDir, T::kDir);
  f.write(T::kSr, 0, 12 * kUs);
  EXPECT_EQ(f.read(T::kSr, 18 * kUs - 1) & T::kUif, 0u);
  EXPECT_EQ(f.read(T::kSr, 18 * kUs) & T::kUif, T::kUif) << "underflow at 0";
  EXPECT_EQ(f.read(T::kCr1, 18 * kUs) & T::kDir, 0u);
}

// 15.3.1: PSC is preloaded and reaches the prescaler only at an update event; ARR likewise
// with ARPE, at once without it. UG restarts the count and the prescaler and sets UIF, unless
// URS; with UDIS no update happens at all, but UG still restarts the count (15.4.1).
TEST(Timer, PreloadAndTheUpdateEvent) {
  {
    Fixture f;  // PSC written, no UG: the first period still counts every edge
    f.write(T::kArr, 99, 0);
    f.write(T::kPsc, 7, 0);
    f.write(T::kCr1, T::kCen, 0);
    EXPECT_EQ(f.read(T::kCnt, 50 * kEdge), 50u);
    EXPECT_EQ(f.read(T::kCnt, 100 * kEdge), 0u) << "the overflow loads PSC 7";
    EXPECT_EQ(f.read(T::kCnt, 100 * kEdge + 10 * kUs), 10u);
  }
  {
    Fixture f;
    f.start(0, 99, T::kArpe);
    f.write(T::kArr, 9, 10 * kEdge);
    EXPECT_EQ(f.read(T::kCnt, 50 * kEdge), 50u) << "ARPE: still counting to 99";
    EXPECT_EQ(f.read(T::kCnt, 100 * kEdge), 0u) << "the overflow at 100 loads ARR 9";
    EXPECT_EQ(f.read(T::kCnt, 109 * kEdge), 9u);
    EXPECT_EQ(f.read(T::kCnt, 110 * kEdge), 0u);
    EXPECT_EQ(f.read(T::kCnt, 115 * kEdge), 5u);
  }
  {
    Fixture f;
    f.start(0, 99);
    f.write(T::kArr, 9, 50 * kEdge);
    EXPECT_EQ(f.read(T::kCnt, 60 * kEdge), 60u) << "no ARPE: a count above ARR rolls over";
    f.write(T::kCnt, 5, 60 * kEdge);
    EXPECT_EQ(f.read(T::kCnt, 64 * kEdge), 9u);
    EXPECT_EQ(f.read(T::kCnt, 65 * kEdge), 0u);
    EXPECT_EQ(f.read(T::kSr, 65 * kEdge) & T::kUif, T::kUif);
  }
  struct Case {
    const char* what;
    std::uint32_t cr1;
    bool uif;
    std::uint32_t cnt_after;  // 4 edges after UG, which loads PSC 1 unless UDIS
  };
  const Case cases[] = {
      {"UG", 0, true, 2},
      {"UG with URS", T::kUrs, false, 2},
      {"UG with UDIS", T::kUdis, false, 4},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.write(T::kArr, 99, 0);
    f.write(T::kCr1, c.cr1 | T::kCen, 0);
    f.write(T::kPsc, 1, 0);
    f.write(T::kEgr, T::kUif, 40 * kEdge);
    EXPECT_EQ((f.read(T::kSr, 40 * kEdge) & T::kUif) != 0, c.uif) << c.what;
    EXPECT_EQ(f.read(T::kCnt, 40 * kEdge), 0u) << c.what << ": restarted";
    EXPECT_EQ(f.read(T::kCnt, 44 * kEdge), c.cnt_after) << c.what;
  }
}

// 15.3.14 and 15.4.1 OPM: the counter stops at the next update event, clearing CEN.
TEST(Timer, OnePulseModeStopsAtTheUpdate) {
  Fixture f;
  f.start(0, 9, T::kOpm);
  EXPECT_EQ(f.read(T::kCr1, 9 * kEdge) & T::kCen, T::kCen);
  EXPECT_EQ(f.read(T::kCr1, 10 * kEdge) & T::kCen, 0u);
  EXPECT_EQ(f.read(T::kCnt, 50 * kEdge), 0u);
  EXPECT_EQ(f.timer.next_event(), kNever);
}

// 15.4.5: SR's flags are rc_w0: a 0 clears the flag, a 1 leaves it, and a byte write reaches
// its own lane only.
TEST(Timer, StatusFlagsClearByWritingZero) {
  Fixture f;
  f.write(T::kEgr, T::kUif | T::kCc1if | (T::kCc1if << 1) | T::kTif, 0);
  EXPECT_EQ(f.read(T::kSr, 0), 0x47u);
  f.write(T::kSr, 0xFFFF'FFFF, 0);
  EXPECT_EQ(f.read(T::kSr, 0), 0x47u) << "ones clear nothing";
  f.write(T::kSr, ~T::kCc1if, 0);
  EXPECT_EQ(f.read(T::kSr, 0), 0x45u);
  f.timer.write(T::kSr + 1, 0, 1, 0);
  EXPECT_EQ(f.read(T::kSr, 0), 0x45u) << "a write of the byte above leaves bits 7:0";
  f.timer.write(T::kSr, 0, 1, 0);
  EXPECT_EQ(f.read(T::kSr, 0), 0u);
  EXPECT_EQ(f.read(T::kEgr, 0), 0u) << "EGR reads 0";
}

// The general-purpose timer's one interrupt line follows SR & DIER; TIM1's four lines are
// break, update, trigger/commutation and capture/compare (RM0008 table 63, vectors 24-27).
TEST(Timer, InterruptLinesFollowFlagsAndEnables) {
  Fixture gp;
  gp.write(T::kDier, T::kUif, 0);
  gp.start(0, 9);
  EXPECT_EQ(gp.timer.next_event(), 10 * kEdge);
  gp.run_to(10 * kEdge);
  ASSERT_EQ(gp.irqs.size(), 3u) << "UG's UIF raised and cleared, then the overflow's";
  EXPECT_EQ(gp.irqs.back(), std::make_pair(0u, true));
  gp.write(T::kSr, 0, 11 * kEdge);
  EXPECT_EQ(gp.irqs.back(), std::make_pair(0u, false));
  EXPECT_EQ(gp.timer.next_event(), 20 * kEdge);

  struct Case {
    std::uint32_t flag;
    unsigned line;
  };
  for (const Case c : {Case{T::kBif, 0}, Case{T::kUif, 1}, Case{T::kTif, 2}, Case{T::kComif, 2},
                       Case{T::kCc1if << 3, 3}}) {
    Fixture f(T::Kind::kAdvanced);
    f.write(T::kDier, 0x7FFF, 0);
    f.write(T::kEgr, c.flag, 0);
    for (unsigned line = 0; line < T::kIrqLines; ++line) {
      EXPECT_EQ(f.timer.interrupt_level(line), line == c.line) << c.flag << " line " << line;
    }
  }
}

// 15.3.9: PWM mode 1 counting up is active while CNT < CCRx: ARR 99 and CCR 25 give 25 edges
// high in 100; mode 2 the opposite; CCxP inverts OCx, CCxE clear leaves it off. The edges
// come as events of their own when watched.
TEST(Timer, PwmModesDriveTheirOutputs) {
  struct Case {
    const char* what;
    std::uint32_t ccmr1;
    std::uint32_t ccer;
    bool high_first;  // from the update at 0 to CCR
  };
  const Case cases[] = {
      {"PWM 1", 6u << 4, 1u, true},
      {"PWM 2", 7u << 4, 1u, false},
      {"PWM 1, active low", 6u << 4, 3u, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.timer.set_watched_outputs(1);
    f.write(T::kCcmr1, c.ccmr1, 0);
    f.write(T::kCcr1, 25, 0);
    f.write(T::kCcer, c.ccer, 0);
    f.start(0, 99);
    f.outputs.clear();
    f.run_to(300 * kEdge);
    ASSERT_EQ(f.outputs.size(), 6u) << c.what;
    for (std::size_t i = 0; i < f.outputs.size(); ++i) {
      const Picos due = (i / 2) * 100 * kEdge + (i % 2 == 0 ? 25 : 100) * kEdge;
      EXPECT_EQ(f.outputs[i].first, due) << c.what << " edge " << i;
      EXPECT_EQ(f.outputs[i].second, (i % 2 == 0) != c.high_first ? 1 : 0) << c.what << i;
    }
  }
  Fixture off;
  off.write(T::kCcmr1, 6u << 4, 0);
  off.write(T::kCcr1, 25, 0);
  off.start(0, 99);
  EXPECT_EQ(off.timer.outputs(), 0u) << "CC1E clear";
  EXPECT_EQ(off.timer.driven_outputs(), 0u);
}

// 15.3.8: toggle on match flips OC1REF each time CNT reaches CCR1, setting CC1IF; with
// OC1PE a new CCR1 waits for the update event (15.4.7).
TEST(Timer, OutputCompareToggleAndComparePreload) {
  Fixture f;
  f.timer.set_watched_outputs(1);
  f.write(T::kCcmr1, (3u << 4) | (1u << 3), 0);
  f.write(T::kCcr1, 10, 0);
  f.write(T::kCcer, 1, 0);
  f.start(0, 99);
  EXPECT_EQ(f.read(T::kSr, 9 * kEdge) & T::kCc1if, 0u);
  EXPECT_EQ(f.read(T::kSr, 10 * kEdge) & T::kCc1if, T::kCc1if);
  EXPECT_EQ(f.timer.outputs(), 1u);
  f.write(T::kCcr1, 50, 20 * kEdge);
  f.run_to(200 * kEdge);
  ASSERT_EQ(f.outputs.size(), 2u);
  EXPECT_EQ(f.outputs[0], std::make_pair(10 * kEdge, std::uint8_t{1}));
  EXPECT_EQ(f.outputs[1], std::make_pair(150 * kEdge, std::uint8_t{0})) << "CCR1 50 from 100";
}

// 15.3.5: a capture copies CNT into CCRx on the selected edge and sets CCxIF; a capture while
// CCxIF is still set sets CCxOF; reading CCRx clears CCxIF. ICxPSC 01 captures every second
// edge; CCxS 10 takes the neighbour's input.
TEST(Timer, InputCaptureFromPinEdges) {
  Fixture f;
  f.write(T::kCcmr1, 1u | (2u << 8), 0);  // CC1S 01: TI1; CC2S 10: TI1 too
  f.write(T::kCcer, 0x1u | 0x30u, 0);     // CC1 rising, CC2 falling
  f.start(0, 0xFFFF);
  f.timer.set_input(0, true, 100 * kEdge);
  EXPECT_EQ(f.read(T::kSr, 100 * kEdge) & 0x6u, T::kCc1if);
  f.timer.set_input(0, false, 130 * kEdge);
  EXPECT_EQ(f.read(T::kSr, 130 * kEdge) & 0x6u, 0x6u);
  EXPECT_EQ(f.read(T::kCcr1 + 4, 130 * kEdge), 130u) << "CC2 on the falling edge of TI1";
  f.timer.set_input(0, true, 170 * kEdge);
  EXPECT_EQ(f.read(T::kSr, 170 * kEdge) & T::kCc1of, T::kCc1of) << "CC1IF was still set";
  EXPECT_EQ(f.read(T::kCcr1, 171 * kEdge), 170u);
  EXPECT_EQ(f.read(T::kSr, 171 * kEdge) & T::kCc1if, 0u) << "reading CCR1 cleared CC1IF";
  f.write(T::kCcr1, 5, 172 * kEdge);
  EXPECT_EQ(f.read(T::kCcr1, 172 * kEdge), 170u) << "read-only while an input";

  Fixture every_second;
  every_second.write(T::kCcmr1, 1u | (1u << 2), 0);  // IC1PSC 01
  every_second.write(T::kCcer, 1u, 0);
  every_second.start(0, 0xFFFF);
  for (Picos edge : {10u, 20u, 30u, 40u}) {
    every_second.timer.set_input(0, true, edge * kEdge);
    every_second.timer.set_input(0, false, (edge + 5) * kEdge);
    const bool captured = (every_second.read(T::kSr, (edge + 5) * kEdge) & T::kCc1if) != 0;
    EXPECT_EQ(captured, edge == 20 || edge == 40) << edge;
    every_second.read(T::kCcr1, (edge + 5) * kEdge);
  }
}

// TIM1 (14.4.18): OCx stays off until MOE; OCxN is the complement while both are enabled; a
// break (BG) clears MOE and sets BIF, and AOE sets MOE again at the next update event. The
// repetition counter gives an update every RCR + 1 overflows (14.3.3).
TEST(Timer, AdvancedOutputsMainEnableAndRepetition) {
  Fixture f(T::Kind::kAdvanced);
  f.write(T::kCcmr1, 6u << 4, 0);
  f.write(T::kCcr1, 25, 0);
  f.write(T::kCcer, 0x5u, 0);  // CC1E, CC1NE
  f.start(0, 99);
  EXPECT_EQ(f.timer.outputs(), 0u) << "MOE clear";
  f.write(T::kBdtr, T::kMoe | T::kAoe, 0);
  EXPECT_EQ(f.timer.outputs(), 0x01u) << "OC1 high, OC1N low";
  EXPECT_EQ(f.read(T::kCnt, 30 * kEdge), 30u);
  EXPECT_EQ(f.timer.outputs(), 0x10u) << "OC1 low, OC1N high";
  f.write(T::kEgr, T::kBif, 30 * kEdge);
  EXPECT_EQ(f.read(T::kBdtr, 30 * kEdge) & T::kMoe, 0u);
  EXPECT_EQ(f.read(T::kSr, 30 * kEdge) & T::kBif, T::kBif);
  EXPECT_EQ(f.read(T::kBdtr, 100 * kEdge) & T::kMoe, T::kMoe) << "AOE at the update";

  Fixture rep(T::Kind::kAdvanced);
  rep.write(T::kRcr, 2, 0);
  rep.start(0, 9);
  EXPECT_EQ(rep.read(T::kSr, 29 * kEdge) & T::kUif, 0u);
  EXPECT_EQ(rep.read(T::kSr, 30 * kEdge) & T::kUif, T::kUif) << "the third overflow";
}

// The timer clock comes from the clock tree: the count keeps across a change, and the next
// ticks come at the new rate. An hour later the count is where the period puts it, with the
// timer asked for nothing in between and nothing to show (UIF and CC1IF already set).
TEST(Timer, FollowsItsClockAndSkipsWholePeriods) {
  Fixture f;
  f.start(0, 999);
  EXPECT_EQ(f.read(T::kCnt, 100 * kEdge), 100u);
  f.timer.set_clock(16'000'000, 100 * kEdge);
  EXPECT_EQ(f.read(T::kCnt, 100 * kEdge + 100 * kEdge / 2), 200u);

  Fixture idle;
  idle.start(7, 99);  // 10 kHz
  EXPECT_EQ(idle.timer.next_event(), 100 * kUs);
  idle.timer.advance(100 * kUs);
  EXPECT_EQ(idle.timer.next_event(), kNever) << "UIF and CC1IF set: nothing more to show";
  const Picos hour = 3600 * kPicosPerSecond;
  EXPECT_EQ(idle.read(T::kCnt, hour + 42 * kUs), 42u);
  idle.write(T::kSr, 0, hour + 42 * kUs);
  EXPECT_EQ(idle.timer.next_event(), hour + 100 * kUs);
}

// 15.4.4 DIER: UDE asks the DMA for a transfer at each update event and CC1DE at each
// channel 1 compare, whether their flags are already set or not; CR2.CCDS moves the channel's
// request to the update event; UG under URS raises none (15.4.1). Each is a pulse.
TEST(Timer, DmaRequestsAtUpdatesAndCompares) {
  struct Case {
    std::uint32_t dier;
    std::uint32_t cr2;
    std::vector<std::pair<unsigned, Picos>> expected;  // request, time
  };
  const Case cases[] = {
      {T::kUde, 0, {{T::kDmaUpdate, 100 * kUs}, {T::kDmaUpdate, 200 * kUs}}},
      {T::kCc1de, 0, {{T::kDmaCc1, 25 * kUs}, {T::kDmaCc1, 125 * kUs}}},
      {T::kCc1de, T::kCcds, {{T::kDmaCc1, 100 * kUs}, {T::kDmaCc1, 200 * kUs}}},
      {0, 0, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::vector<std::pair<unsigned, Picos>> pulses;
    for (unsigned i = 0; i < T::kDmaRequests; ++i) {
      f.timer.dma_request(i)->connect([&pulses, i](bool level, Picos t) {
        if (level) pulses.emplace_back(i, t);
      });
    }
    f.write(T::kCr2, c.cr2, 0);
    f.write(T::kCcr1, 25, 0);
    f.write(T::kDier, c.dier, 0);
    f.start(7, 99, T::kUrs);
    const Picos end = c.cr2 != 0 || c.dier == T::kUde ? 200 * kUs : 125 * kUs;
    f.run_to(end);
    EXPECT_EQ(pulses, c.expected) << c.dier << " " << c.cr2;
  }
}

}  // namespace
}  // namespace sim
