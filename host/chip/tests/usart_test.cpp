#include "chip/usart.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kPclk1 = 36'000'000;
constexpr std::uint32_t kBrr19200At36MHz = 0x753;
constexpr Picos kBit = 52'083'333;  // 1875 cycles of 36 MHz
constexpr Picos kFrame = 10 * kBit;

// USART2 set up as the firmware does (8N1, 19200 baud from a 36 MHz PCLK1, RX and TX on), with
// the idle preamble that enabling the transmitter sends already gone.
struct UsartBench {
  Usart usart{kPclk1};
  Picos now = 0;
  std::vector<Frame> sent;  // from the TX line

  explicit UsartBench(std::uint32_t brr = kBrr19200At36MHz, std::uint32_t extra_cr1 = 0) {
    usart.tx.connect([this](const Frame& frame) { sent.push_back(frame); });
    write(Usart::kBrr, brr);
    write(Usart::kCr1, Usart::kTe | Usart::kRe | extra_cr1);
    write(Usart::kCr1, read(Usart::kCr1) | Usart::kUe);
    run_until(now + kFrame);
  }

  std::uint32_t read(std::uint32_t offset) { return usart.read(offset, 4, now); }
  void write(std::uint32_t offset, std::uint32_t value) { usart.write(offset, value, 4, now); }
  std::uint32_t sr() { return read(Usart::kSr); }
  bool flag(std::uint32_t bit) { return (usart.read(Usart::kSr, 4, now) & bit) != 0; }

  // Frames that started on TX since the last call, oldest first.
  std::vector<Frame> take_tx_frames() { return std::exchange(sent, {}); }

  // Runs the model from event to event, as the board does.
  void run_until(Picos t) {
    for (Picos at = usart.next_event(); at <= t; at = usart.next_event()) usart.advance(at);
    now = t;
  }
  // The module starts a frame on RX now.
  void incoming(std::uint8_t data, Picos bit_time = kBit, Glitch glitch = {}) {
    usart.receive_frame(Frame{now, bit_time, data, glitch}, now);
  }

  // A byte as software reads it on RXNE: SR, then DR.
  struct Got {
    std::uint8_t data;
    std::uint32_t errors;  // FE, NE, ORE
    bool operator==(const Got&) const = default;
  };
  // The module sends `bytes` back to back from now with its own bit time; every byte is read as
  // RXNE rises.
  std::vector<Got> burst(std::string_view bytes, Picos bit_time) {
    std::vector<Got> got;
    const auto run_reading = [&](Picos t) {
      for (Picos at = usart.next_event(); at <= t; at = usart.next_event()) {
        usart.advance(at);
        now = at;
        if (!(usart.sr() & Usart::kRxne)) continue;
        const std::uint32_t status = sr();
        got.push_back({static_cast<std::uint8_t>(read(Usart::kDr)),
                       status & (Usart::kFe | Usart::kNe | Usart::kOre)});
      }
      now = t;
    };
    Picos start = now;
    for (const char c : bytes) {
      run_reading(start);
      incoming(static_cast<std::uint8_t>(c), bit_time);
      start += kBitsPerFrame * bit_time;
    }
    run_reading(start + 2 * kFrame);
    return got;
  }
};

void PrintTo(const UsartBench::Got& got, std::ostream* out) {
  *out << "{0x" << std::hex << unsigned{got.data} << ", 0x" << got.errors << "}";
}

TEST(UsartReset, StatusShowsAnEmptyTransmitterAndNothingElse) {
  Usart usart;
  EXPECT_EQ(usart.read(Usart::kSr, 4, 0), 0xC0u);
  for (const std::uint32_t offset : {Usart::kBrr, Usart::kCr1, Usart::kCr2, Usart::kCr3}) {
    EXPECT_EQ(usart.read(offset, 4, 0), 0u) << offset;
  }
  EXPECT_EQ(usart.bit_time(), 0u);
  EXPECT_FALSE(usart.irq_line());
  EXPECT_EQ(usart.next_event(), kNever);
}

TEST(UsartBaud, BitTimeFromBrrAndPclk1) {
  struct Case {
    const char* what;
    std::uint32_t pclk_hz;
    std::uint32_t brr;
    bool enabled;
    Picos bit_time;
  };
  const Case cases[] = {
      {"19200 at 36 MHz", 36'000'000, 0x753, true, 52'083'333},
      {"19184.65 at 8 MHz", 8'000'000, 0x1A1, true, 52'125'000},
      {"36 MHz divider at 8 MHz", 8'000'000, 0x753, true, 234'375'000},
      {"8 MHz divider at 36 MHz", 36'000'000, 0x1A1, true, 11'583'333},
      {"divider below 1", 36'000'000, 0x00F, true, 0},
      {"no divider", 36'000'000, 0, true, 0},
      {"UE off", 36'000'000, 0x753, false, 0},
  };
  for (const Case& c : cases) {
    Usart usart(c.pclk_hz);
    usart.write(Usart::kBrr, c.brr, 4, 0);
    usart.write(Usart::kCr1, c.enabled ? Usart::kUe | Usart::kTe : Usart::kTe, 4, 0);
    EXPECT_EQ(usart.bit_time(), c.bit_time) << c.what;
    EXPECT_EQ(usart.transmitter_enabled(), c.bit_time != 0) << c.what;
  }
}

TEST(UsartBaud, ClockChangeRetimesLaterFrames) {
  UsartBench bench;
  bench.write(Usart::kDr, 'a');
  bench.usart.set_pclk_hz(8'000'000, bench.now + kBit);
  bench.run_until(bench.now + kFrame);
  bench.write(Usart::kDr, 'b');
  const auto frames = bench.take_tx_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bit_time, kBit);  // already on the line
  EXPECT_EQ(frames[1].bit_time, 234'375'000u);
}

TEST(UsartTransmit, BackToBackBytesTimeTxeAndTc) {
  UsartBench bench;
  const Picos t0 = bench.now;
  ASSERT_TRUE(bench.flag(Usart::kTc));  // read of SR before the write, as the kit does
  bench.write(Usart::kDr, 'O');
  // The shift register was idle: the byte moves on at once and DR is free again.
  EXPECT_EQ(bench.sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);
  bench.write(Usart::kDr, 'K');
  EXPECT_FALSE(bench.flag(Usart::kTxe));

  bench.run_until(t0 + kFrame - 1);
  EXPECT_EQ(bench.sr() & (Usart::kTxe | Usart::kTc), 0u);
  bench.run_until(t0 + kFrame);
  EXPECT_EQ(bench.sr() & (Usart::kTxe | Usart::kTc), Usart::kTxe);  // 'K' in the shifter
  bench.run_until(t0 + 2 * kFrame - 1);
  EXPECT_FALSE(bench.flag(Usart::kTc));
  bench.run_until(t0 + 2 * kFrame);
  EXPECT_TRUE(bench.flag(Usart::kTc));

  const std::vector<Frame> expected{{t0, kBit, 'O'}, {t0 + kFrame, kBit, 'K'}};
  EXPECT_EQ(bench.take_tx_frames(), expected);
  EXPECT_TRUE(bench.take_tx_frames().empty());
  EXPECT_EQ(bench.usart.bytes_sent(), 2u);
}

TEST(UsartTransmit, TxLevelIsTheFrameOnTheLine) {
  UsartBench bench;
  const Picos t0 = bench.now;
  bench.write(Usart::kDr, 0x01);
  EXPECT_FALSE(bench.usart.tx_level(t0 + kBit / 2));      // start bit
  EXPECT_TRUE(bench.usart.tx_level(t0 + 3 * kBit / 2));   // bit 0
  EXPECT_FALSE(bench.usart.tx_level(t0 + 5 * kBit / 2));  // bit 1
  EXPECT_TRUE(bench.usart.tx_level(t0 + 19 * kBit / 2));  // stop bit
  bench.run_until(t0 + kFrame);
  EXPECT_TRUE(bench.usart.tx_level(bench.now));  // idle
}

TEST(UsartTransmit, EnablingTheTransmitterSendsAnIdleFrameFirst) {
  Usart usart(kPclk1);
  std::vector<Frame> sent;
  usart.tx.connect([&](const Frame& frame) { sent.push_back(frame); });
  usart.write(Usart::kBrr, kBrr19200At36MHz, 4, 0);
  usart.write(Usart::kCr1, Usart::kUe | Usart::kTe, 4, 0);
  usart.write(Usart::kDr, 'A', 4, 0);
  EXPECT_TRUE(sent.empty());
  usart.advance(kFrame);
  EXPECT_EQ(sent, (std::vector<Frame>{{kFrame, kBit, 'A'}}));
}

TEST(UsartTransmit, ByteWrittenWhileTheTransmitterIsOffWaitsForIt) {
  UsartBench bench;
  bench.write(Usart::kCr1, Usart::kUe | Usart::kRe);
  bench.write(Usart::kDr, 'x');
  bench.run_until(bench.now + 5 * kFrame);
  EXPECT_TRUE(bench.take_tx_frames().empty());
  EXPECT_FALSE(bench.flag(Usart::kTxe));
  const Picos on = bench.now;
  bench.write(Usart::kCr1, Usart::kUe | Usart::kRe | Usart::kTe);
  bench.run_until(on + kFrame);
  EXPECT_EQ(bench.take_tx_frames(), (std::vector<Frame>{{on + kFrame, kBit, 'x'}}));
}

TEST(UsartTransmit, TcClearsOnlyBySrThenDrOrByWritingZero) {
  struct Case {
    const char* what;
    bool read_sr_first;
    bool write_zero;
    bool tc_after;
  };
  const Case cases[] = {
      {"SR read, then DR write", true, false, false},
      {"DR write alone", false, false, true},
      {"0 written to TC", false, true, false},
  };
  for (const Case& c : cases) {
    UsartBench bench;
    bench.write(Usart::kCr1, bench.read(Usart::kCr1) & ~Usart::kTe);  // keep the byte in DR
    if (c.read_sr_first) bench.sr();
    if (c.write_zero) {
      bench.write(Usart::kSr, ~Usart::kTc);
    } else {
      bench.write(Usart::kDr, 'z');
    }
    EXPECT_EQ((bench.usart.sr() & Usart::kTc) != 0, c.tc_after) << c.what;
  }
}

// The byte is handed over at the stop bit's last vote, its sample 10: 153/16 bits after the
// start edge.
TEST(UsartReceive, RxneRisesAtTheStopBitsLastVoteAndDrReadClearsIt) {
  UsartBench bench;
  const Picos t0 = bench.now;
  bench.incoming('Q');
  bench.run_until(t0 + 153 * kBit / 16 - 1);
  EXPECT_FALSE(bench.flag(Usart::kRxne));
  bench.run_until(t0 + 153 * kBit / 16);
  EXPECT_TRUE(bench.flag(Usart::kRxne));
  EXPECT_EQ(bench.read(Usart::kDr), std::uint32_t{'Q'});
  EXPECT_FALSE(bench.flag(Usart::kRxne));
  EXPECT_EQ(bench.usart.bytes_received(), 1u);
}

TEST(UsartReceive, ByteCompletingWhileRxneIsSetIsLostWithOre) {
  UsartBench bench;
  bench.incoming('1');
  bench.run_until(bench.now + kFrame);
  bench.incoming('2');
  bench.run_until(bench.now + kFrame);
  EXPECT_EQ(bench.sr() & (Usart::kRxne | Usart::kOre), Usart::kRxne | Usart::kOre);
  EXPECT_EQ(bench.usart.overruns(), 1u);
  EXPECT_EQ(bench.read(Usart::kDr), std::uint32_t{'1'});  // DR keeps the unread byte
  EXPECT_FALSE(bench.flag(Usart::kOre));                  // SR read, then DR read
}

TEST(UsartReceive, OreStaysUntilSrIsReadBeforeDr) {
  UsartBench bench(kBrr19200At36MHz, Usart::kRxneie);
  bench.incoming('1');
  bench.run_until(bench.now + kFrame);
  bench.incoming('2');
  bench.run_until(bench.now + kFrame);
  bench.read(Usart::kDr);  // no SR read before it
  EXPECT_EQ(bench.usart.sr() & (Usart::kRxne | Usart::kOre), Usart::kOre);
  EXPECT_TRUE(bench.usart.irq_line());  // ORE alone keeps the receive interrupt asserted
  bench.sr();
  bench.read(Usart::kDr);
  EXPECT_EQ(bench.usart.sr() & Usart::kOre, 0u);
  EXPECT_FALSE(bench.usart.irq_line());
}

TEST(UsartReceive, WrongBaudGivesAFramingErrorClearedBySrThenDr) {
  UsartBench bench;
  bench.incoming('A', kBit * 108 / 100);  // sender 8 % slow
  bench.run_until(bench.now + 2 * kFrame);
  EXPECT_EQ(bench.sr() & (Usart::kRxne | Usart::kFe), Usart::kRxne | Usart::kFe);
  EXPECT_NE(bench.read(Usart::kDr), std::uint32_t{'A'});
  EXPECT_FALSE(bench.flag(Usart::kFe));
  EXPECT_EQ(bench.usart.framing_errors(), 1u);
}

TEST(UsartReceive, FramesAreIgnoredWhileTheReceiverIsOff) {
  for (const std::uint32_t cr1 : {Usart::kTe | Usart::kUe, Usart::kRe | Usart::kTe}) {
    UsartBench bench;
    bench.write(Usart::kCr1, cr1);
    bench.incoming('A');
    bench.run_until(bench.now + kFrame);
    EXPECT_FALSE(bench.flag(Usart::kRxne)) << cr1;
    EXPECT_EQ(bench.usart.bytes_received(), 0u);
  }
}

TEST(UsartReceive, IdleRisesAfterAFrameTimeOfQuietLineOnly) {
  UsartBench bench;
  const Picos t0 = bench.now;
  bench.incoming('a');
  bench.run_until(t0 + kFrame);
  bench.read(Usart::kDr);
  bench.incoming('b');  // back to back: no idle between
  bench.run_until(t0 + 3 * kFrame - 1);
  EXPECT_FALSE(bench.flag(Usart::kIdle));
  bench.run_until(t0 + 3 * kFrame);
  EXPECT_TRUE(bench.flag(Usart::kIdle));
  bench.read(Usart::kDr);  // SR then DR clears IDLE
  EXPECT_FALSE(bench.flag(Usart::kIdle));
  bench.run_until(bench.now + 10 * kFrame);
  EXPECT_FALSE(bench.flag(Usart::kIdle));  // not again until another byte
}

// The module sends "led" (0x6C 0x65 0x64) back to back, its baud m above USART2's 19200.
// USART2's tick n falls n(1+m)/16 module bits after the start edge it saw; a bit's votes are
// ticks 16b+7 to 16b+9, and it looks for the next start edge from tick 154, needing the three
// samples before it high.
struct Burst {
  const char* what;
  int per_ten_thousand;  // m
  std::vector<UsartBench::Got> got;
};

void PrintTo(const Burst& burst, std::ostream* out) {
  *out << burst.what;
}

class UsartBaudMismatch : public ::testing::TestWithParam<Burst> {};

TEST_P(UsartBaudMismatch, BurstFromTheModule) {
  const Burst& b = GetParam();
  UsartBench bench;
  const auto sender =
      static_cast<Picos>(static_cast<long double>(kBit) * 10'000 / (10'000 + b.per_ten_thousand));
  EXPECT_EQ(bench.burst("led", sender), b.got);
}

constexpr std::uint32_t kNe = Usart::kNe;
constexpr std::uint32_t kFeNe = Usart::kFe | Usart::kNe;
const std::vector<UsartBench::Got> kLed{{0x6C, 0}, {0x65, 0}, {0x64, 0}};

INSTANTIATE_TEST_SUITE_P(
    Module, UsartBaudMismatch,
    ::testing::Values(
        Burst{"same", 0, kLed}, Burst{"2 % fast", 200, kLed}, Burst{"2 % slow", -200, kLed},
        // Tick 153 at 9.90 and tick 154 at 9.96 bits: the stop bit's votes are all in it,
        // and USART2 looks again before the next start edge (it would not above 6/154 = 3.9 %).
        Burst{"3.5 % fast", 350, kLed},
        // Ticks 151 to 153 at 9.11 to 9.23 (0.965 / 16 a tick): the stop bit's votes are
        // after bit 7, and it looks again (9.29) well before the next edge.
        Burst{"3.5 % slow", -350, kLed},
        // Stop votes at 9.01 to 9.13, still past bit 7.
        Burst{"4.5 % slow", -450, kLed},
        // Tick 154 falls at 10.06: the second start edge is seen 0.06 bits late, so that the
        // second byte's last stop vote (10.05 from its edge) finds the third start bit: NE.
        // That vote low, the third start edge is not taken; the first falling edge after three
        // high samples is the one into 'd''s bit 3. Read from there at 1.045 bits a bit: 0
        // (its bit 4), 1, 1 (bits 5, 6), 0 (bit 7), 1 (its stop bit), then the idle line: 0xF6.
        Burst{"4.5 % fast", 450, {{0x6C, 0}, {0x65, kNe}, {0xF6, 0}}},
        // Bit 7's votes at 8.94, 9.01, 9.08: two in the stop bit, read 1; the stop votes
        // (10.00 to 10.14) in the next start bit: FE. That start edge is missed too; 'e''s
        // bit 1 edge starts the next read (0x59), and 'd''s bit 3 edge the last, as at 4.5 %.
        Burst{"6 % fast", 600, {{0xEC, kFeNe}, {0x59, kFeNe}, {0xF6, 0}}},
        // Bit 7's votes at 7.93, 7.99, 8.05 (0.94 / 16 a tick): two in bit 6 (1 in each
        // letter); the stop votes at 8.87 to 8.99 all in bit 7 (0): FE.
        Burst{"6 % slow", -600, {{0xEC, kFeNe}, {0xE5, kFeNe}, {0xE4, kFeNe}}}),
    [](const ::testing::TestParamInfo<Burst>& case_info) {
      std::string name = case_info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// A 1 us glitch (under the 3.26 us tick) at the middle vote of data bit 3: outvoted, with NE.
constexpr Glitch kGlitchAtBit3 = {sample_tick(4, 9) * kBit / 16 - 500'000, 1'000'000};

TEST(UsartReceive, OutvotedGlitchGivesTheByteWithNeUntilSrThenDr) {
  struct Case {
    const char* what;
    bool read_sr_first;
    bool ne_after;
  };
  const Case cases[] = {
      {"SR read, then DR read", true, false},
      {"DR read alone", false, true},
  };
  for (const Case& c : cases) {
    UsartBench bench;
    bench.incoming(0x55, kBit, kGlitchAtBit3);
    bench.run_until(bench.now + kFrame);
    EXPECT_EQ(bench.usart.sr() & (Usart::kRxne | Usart::kNe | Usart::kFe),
              Usart::kRxne | Usart::kNe)
        << c.what;
    if (c.read_sr_first) {
      EXPECT_EQ(bench.sr() & Usart::kNe, Usart::kNe) << c.what;
    }
    EXPECT_EQ(bench.read(Usart::kDr), 0x55u) << c.what;
    EXPECT_EQ((bench.usart.sr() & Usart::kNe) != 0, c.ne_after) << c.what;
    EXPECT_EQ(bench.usart.noise_errors(), 1u) << c.what;
  }
}

// The manual's start bit detection: a low shorter than half a start bit is no start bit.
TEST(UsartReceive, ShortLowOnTheIdleLineIsNoStartBit) {
  UsartBench bench;
  // All 1s with the start bit high from 1 us on: samples 3 to 10 of it see the line high.
  bench.incoming(0xFF, kBit, {1'000'000, kBit - 1'000'000});
  bench.run_until(bench.now + kFrame);
  EXPECT_EQ(bench.sr() & (Usart::kRxne | Usart::kNe | Usart::kFe), 0u);
  bench.incoming('k');
  bench.run_until(bench.now + kFrame);
  EXPECT_EQ(bench.sr() & (Usart::kRxne | Usart::kNe | Usart::kFe), Usart::kRxne);
  EXPECT_EQ(bench.read(Usart::kDr), std::uint32_t{'k'});
  EXPECT_EQ(bench.usart.bytes_received(), 1u);
}

TEST(UsartInterrupt, LineFollowsEnabledSources) {
  enum class State { kReset, kByteWaiting, kSending };
  struct Case {
    State state;
    std::uint32_t enables;
    bool line;
  };
  const Case cases[] = {
      {State::kReset, 0, false},
      {State::kReset, Usart::kRxneie, false},
      {State::kReset, Usart::kTxeie, true},
      {State::kReset, Usart::kTcie, true},
      {State::kReset, Usart::kIdleie | Usart::kPeie, false},
      {State::kByteWaiting, Usart::kRxneie, true},
      {State::kByteWaiting, 0, false},
      {State::kSending, Usart::kTxeie, false},  // a second byte waits in DR
      {State::kSending, Usart::kTcie, false},
      {State::kSending, Usart::kRxneie, false},
  };
  for (const Case& c : cases) {
    UsartBench bench;
    if (c.state == State::kByteWaiting) {
      bench.incoming('r');
      bench.run_until(bench.now + kFrame);
    } else if (c.state == State::kSending) {
      bench.sr();
      bench.write(Usart::kDr, 's');
      bench.write(Usart::kDr, 't');
    }
    bench.write(Usart::kCr1, bench.read(Usart::kCr1) | c.enables);
    EXPECT_EQ(bench.usart.irq_line(), c.line)
        << "state " << static_cast<int>(c.state) << " enables " << std::hex << c.enables;
  }
}

// The line is pushed only when its level changes, settled at the end of each call: the TXE
// dip inside a DR write that finds the shift register free is no pulse, which the NVIC would
// take as a new request.
TEST(UsartInterrupt, LineIsPushedOnEachChangeOnly) {
  UsartBench bench;
  std::vector<bool> pushed;
  bench.usart.irq.connect([&](bool level) { pushed.push_back(level); });
  bench.write(Usart::kCr1, bench.read(Usart::kCr1) | Usart::kTxeie);
  EXPECT_EQ(pushed, std::vector<bool>{true});
  bench.write(Usart::kDr, 'a');  // straight into the shift register: TXE again at once
  EXPECT_EQ(pushed, std::vector<bool>{true});
  bench.write(Usart::kDr, 'b');  // waits in DR
  EXPECT_EQ(pushed, (std::vector<bool>{true, false}));
  bench.run_until(bench.now + kFrame);  // 'b' moves on
  EXPECT_EQ(pushed, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(bench.usart.irq_line(), pushed.back());
}

// 27.3.13, 27.6.6: with CR3.DMAT the transmitter asks the DMA for a byte while TXE is set,
// with DMAR the receiver while RXNE is; each request line is pushed on its changes only, with
// the time, and neither rises without its enable bit.
TEST(UsartDma, RequestsFollowTxeAndRxneUnderTheirEnables) {
  UsartBench bench;
  std::vector<std::pair<bool, Picos>> tx;
  std::vector<std::pair<bool, Picos>> rx;
  bench.usart.dma_request(Usart::kDmaTx)->connect([&](bool l, Picos t) { tx.emplace_back(l, t); });
  bench.usart.dma_request(Usart::kDmaRx)->connect([&](bool l, Picos t) { rx.emplace_back(l, t); });
  bench.incoming('x');
  bench.run_until(bench.now + kFrame);
  EXPECT_TRUE(rx.empty()) << "RXNE without DMAR";
  bench.write(Usart::kCr3, Usart::kDmat | Usart::kDmar);
  const Picos on = bench.now;
  EXPECT_EQ(tx, (std::vector<std::pair<bool, Picos>>{{true, on}}));
  EXPECT_EQ(rx, (std::vector<std::pair<bool, Picos>>{{true, on}}));
  bench.write(Usart::kDr, 'a');  // into the shift register: TXE again at once, no change
  bench.write(Usart::kDr, 'b');  // waits in DR
  bench.read(Usart::kDr);        // the byte taken: RXNE falls
  EXPECT_EQ(tx, (std::vector<std::pair<bool, Picos>>{{true, on}, {false, on}}));
  EXPECT_EQ(rx, (std::vector<std::pair<bool, Picos>>{{true, on}, {false, on}}));
  bench.run_until(on + kFrame);
  ASSERT_EQ(tx.size(), 3u);
  EXPECT_TRUE(tx.back().first);
  EXPECT_EQ(bench.usart.dma_request_level(Usart::kDmaTx), true);
}

TEST(UsartRegisters, HalfWordAccessesReachDataAndStatus) {
  UsartBench bench;
  bench.usart.write(Usart::kDr, 0x1'55, 2, bench.now);  // 9 data bits taken, 8 sent
  EXPECT_EQ(bench.take_tx_frames().at(0).data, 0x55);
  bench.incoming(0xC1);
  bench.run_until(bench.now + kFrame);
  EXPECT_EQ(bench.usart.read(Usart::kSr, 2, bench.now) & Usart::kRxne, Usart::kRxne);
  EXPECT_EQ(bench.usart.read(Usart::kDr, 2, bench.now), 0xC1u);
}

}  // namespace
}  // namespace sim
