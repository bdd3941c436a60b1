#include "wire/serial.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr Picos kBit = 52'083'333;  // 19200 baud

TEST(SerialLine, FrameIsStartBitThenDataLsbFirstThenStopBit) {
  const Frame frame{1'000, kBit, 0b1010'0011};
  struct Case {
    double bits_in;  // sample point, in bit times from the start edge
    bool level;
  };
  const Case cases[] = {
      {-0.5, true},                                           // idle before
      {0.5, false},                                           // start bit
      {1.5, true},  {2.5, true}, {3.5, false}, {4.5, false},  // data bits 0-3
      {5.5, false}, {6.5, true}, {7.5, false}, {8.5, true},   // data bits 4-7
      {9.5, true},                                            // stop bit
      {10.5, true},                                           // idle after
  };
  for (const Case& c : cases) {
    const auto t = static_cast<Picos>(static_cast<double>(frame.start) + c.bits_in * kBit);
    EXPECT_EQ(level_at(frame, t), c.level) << "at " << c.bits_in << " bit times";
  }
  EXPECT_EQ(frame_end(frame), frame.start + 10 * kBit);
}

TEST(SerialLine, LevelOfALineFindsTheFrameOnAir) {
  const std::vector<Frame> frames{{0, kBit, 0xFF}, {10 * kBit, kBit, 0x00}};
  EXPECT_FALSE(level_at(frames, kBit / 2));             // start bit of the first
  EXPECT_TRUE(level_at(frames, 5 * kBit));              // its data
  EXPECT_FALSE(level_at(frames, 15 * kBit));            // data of the second
  EXPECT_TRUE(level_at(frames, 19 * kBit + kBit / 2));  // its stop bit
  EXPECT_TRUE(level_at(frames, 25 * kBit));             // idle
}

TEST(SerialLine, GlitchInvertsTheLineForItsWidthInsideTheFrame) {
  const Frame frame{1'000, kBit, 0x00, {3 * kBit, 100}};
  EXPECT_FALSE(level_at(frame, 1'000 + 3 * kBit - 1));
  EXPECT_TRUE(level_at(frame, 1'000 + 3 * kBit));
  EXPECT_TRUE(level_at(frame, 1'000 + 3 * kBit + 99));
  EXPECT_FALSE(level_at(frame, 1'000 + 3 * kBit + 100));
}

// Tick n of the receiver's sample clock is n/16 of its bit after the start edge; bit b's votes
// are ticks 16b+7 to 16b+9, the stop bit's last (tick 153) hands the byte over.
TEST(SerialReceiver, HandsOverTheByteAtTheStopBitsLastVote) {
  const Frame frame{500, kBit, 'A'};
  EXPECT_EQ(stop_bit_sampled(frame, kBit), 500 + 153 * kBit / 16);
  EXPECT_EQ(stop_bit_sampled(frame, 2 * kBit), 500 + 153 * kBit / 8);
}

// A bit time `per_ten_thousand` parts off `bit`.
Picos scaled(Picos bit, int per_ten_thousand) {
  return static_cast<Picos>(static_cast<long double>(bit) * (10'000 + per_ten_thousand) / 10'000);
}

std::string test_name(const char* what) {
  std::string name = what;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// A receiver off by m samples tick n at n(1+m)/16 of the sender's bits. The votes furthest from
// their bit's centre are the stop bit's, ticks 151-153: slow, the last lands at
// 153 x 1.045 / 16 = 9.99 sender bits at 4.5 %, still in the stop bit (the limit is 7/153 =
// 4.58 %); fast, the first at 151 x 0.955 / 16 = 9.01, after bit 7 (limit 7/151 = 4.64 %). The
// start bit's checks (ticks 2 to 9) and the earlier bits have more room. So every byte arrives
// clean, without noise, up to 4.5 % either way: the manual's 3.75 % is the worst case over the
// sample clock's phase, which the model fixes at the edge.
struct Tolerated {
  const char* what;
  Picos receiver;
};

class WithinTolerance : public ::testing::TestWithParam<Tolerated> {};

TEST_P(WithinTolerance, EveryByteArrivesClean) {
  for (const unsigned data : {0x00u, 0xFFu, 0x55u, 0xAAu, 0x41u, 0x0Du, 0x80u, 0x7Fu}) {
    const Frame sent{7'000, kBit, static_cast<std::uint8_t>(data)};
    EXPECT_EQ(decode(sent, GetParam().receiver), (Received{sent.data, false, false}))
        << "byte " << data;
  }
}

INSTANTIATE_TEST_SUITE_P(
    BitTimes, WithinTolerance,
    ::testing::Values(
        Tolerated{"same", kBit}, Tolerated{"1 % slow", scaled(kBit, 100)},
        Tolerated{"2 % slow", scaled(kBit, 200)}, Tolerated{"2 % fast", scaled(kBit, -200)},
        Tolerated{"3.5 % slow", scaled(kBit, 350)}, Tolerated{"3.5 % fast", scaled(kBit, -350)},
        Tolerated{"4.5 % slow", scaled(kBit, 450)}, Tolerated{"4.5 % fast", scaled(kBit, -450)},
        // USART2 at BRR 0x1A1 from an 8 MHz PCLK1 against an exact 19200: 0.08 %.
        Tolerated{"0x1A1 at 8 MHz", cycles_to_picos(0x1A1, 8'000'000)}),
    [](const ::testing::TestParamInfo<Tolerated>& case_info) {
      return test_name(case_info.param.what);
    });

// Beyond it, what each vote finds, in sender bits from the start edge (tick n at n(1+m)/16).
struct Beyond {
  const char* what;
  Picos receiver;
  std::uint8_t sent;
  std::optional<Received> got;
};

void PrintTo(const Beyond& beyond, std::ostream* out) {
  *out << beyond.what;
}

class BeyondTolerance : public ::testing::TestWithParam<Beyond> {};

TEST_P(BeyondTolerance, VotesFallInTheNeighbouringBits) {
  const Beyond& b = GetParam();
  EXPECT_EQ(decode(Frame{7'000, kBit, b.sent}, b.receiver), b.got);
}

INSTANTIATE_TEST_SUITE_P(
    BitTimes, BeyondTolerance,
    ::testing::Values(
        // Stop votes at 8.97, 9.03, 9.08: the first in bit 7 (0), outvoted.
        Beyond{"5 % fast", scaled(kBit, -500), 0x00, Received{0x00, false, true}},
        // Stop votes at 8.92, 8.98, 9.04: two in bit 7, the stop bit reads 0.
        Beyond{"5.5 % fast", scaled(kBit, -550), 0x00, Received{0x00, true, true}},
        // Bit 7's votes at 8.90, 8.97, 9.03: the last in the stop bit (1), outvoted.
        Beyond{"5.5 % slow", scaled(kBit, 550), 0x00, Received{0x00, false, true}},
        // Bit 7's votes at 8.94, 9.01, 9.08: two in the stop bit, bit 7 reads 1; the stop
        // votes, past 10.0, find the idle line.
        Beyond{"6 % slow", scaled(kBit, 600), 0x00, Received{0x80, false, true}},
        // Stop votes at 8.87, 8.93, 8.99, all in bit 7: a 0 there is a clean framing error...
        Beyond{"6 % fast, bit 7 low", scaled(kBit, -600), 0x00, Received{0x00, true, false}},
        // ...a 1 passes the stop bit, and bit 7's votes (7.93, 7.99, 8.05) read bit 6.
        Beyond{"6 % fast, bit 7 high", scaled(kBit, -600), 0xAA, Received{0x2A, false, true}},
        // From bit 5 on the votes land in the next bit (bit 5's at 6.95, 7.02, 7.09).
        Beyond{"8 % slow", scaled(kBit, 800), 0x55, Received{0xB5, false, true}},
        // Bit 0's votes at 0.72 to 0.78 are still in the start bit.
        Beyond{"50 % fast", kBit / 2, 0xFF, Received{0xFE, false, false}},
        // The divider for 36 MHz left in place at 8 MHz: 4.5 times slow. Samples 5 and 7 of
        // the start bit (1.13, 1.69) find bit 0 high: no start bit...
        Beyond{"0x753 at 8 MHz, bit 0 high", cycles_to_picos(0x753, 8'000'000), 0x55, std::nullopt},
        // ...and with it low, bit 0's votes are at 6.47 to 7.03, the others past the frame's end.
        Beyond{"0x753 at 8 MHz, bit 0 low", cycles_to_picos(0x753, 8'000'000), 0x00,
               Received{0xFE, false, false}}),
    [](const ::testing::TestParamInfo<Beyond>& case_info) {
      return test_name(case_info.param.what);
    });

// A glitch narrower than a tick (3.26 us at 19200 baud) changes at most one sample. At a vote
// it is outvoted, but the samples disagree; where no sample falls it goes unseen.
TEST(SerialReceiver, GlitchAtOneSampleIsOutvotedAndFlagsNoise) {
  constexpr Picos kGlitch = 1'000'000;  // 1 us
  const auto at_tick = [](unsigned tick) { return tick * kBit / 16 - kGlitch / 2; };
  struct Case {
    const char* what;
    Glitch glitch;
    Received got;
  };
  const Case cases[] = {
      {"bit 3's middle vote", {at_tick(sample_tick(4, 9)), kGlitch}, {0x55, false, true}},
      {"the stop bit's last vote", {at_tick(kLastTick), kGlitch}, {0x55, false, true}},
      {"sample 5 of the start bit", {at_tick(4), kGlitch}, {0x55, false, true}},
      {"between two samples",
       {at_tick(sample_tick(4, 9)) + kBit / 32, kGlitch},
       {0x55, false, false}},
      // Two ticks wide it takes two votes of three: the bit flips.
      {"bit 3's last two votes",
       {at_tick(sample_tick(4, 9)), kBit / 16 + kGlitch},
       {0x5D, false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(Frame{1'000, kBit, 0x55, c.glitch}, kBit), c.got) << c.what;
  }
}

// The receiver takes as many bits as its own format has, whatever the sender's: a 9-bit frame
// read as 8N1 has its bit 8 where the stop bit is sampled, an 8N1 frame read with M = 1 gives
// its stop bit as bit 8 and the idle line after it as the stop bit. Half a stop bit is not
// sampled (RM0008 27.3.3).
TEST(SerialReceiver, SamplesItsOwnFormatWhateverTheSendersIs) {
  constexpr FrameFormat k9N1{9, 2};
  constexpr FrameFormat k8N2{8, 4};
  constexpr FrameFormat k8NHalf{8, 1};
  struct Case {
    const char* what;
    std::uint16_t data;
    FrameFormat sent;
    FrameFormat receiver;
    Received got;
  };
  const Case cases[] = {
      {"9 bits, bit 8 low, as 8N1", 0x0FF, k9N1, k8N1, {0xFF, true, false}},
      {"9 bits, bit 8 high, as 8N1", 0x1FF, k9N1, k8N1, {0xFF, false, false}},
      {"8N1 as 9 bits", 0x0D, k8N1, k9N1, {0x10D, false, false}},
      {"8N2 as 8N1", 0x0D, k8N2, k8N1, {0x0D, false, false}},
      {"8N1 as 8N2", 0x0D, k8N1, k8N2, {0x0D, false, false}},
      {"8N0.5 as 8N1", 0x0D, k8NHalf, k8N1, {0x0D, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(Frame{1'000, kBit, c.data, {}, c.sent}, kBit, c.receiver), c.got) << c.what;
  }
}

// Frames of 9.5 bits back to back: each start bit begins half-way through a bit slot, where
// the receiver has just finished the byte before and looks again.
TEST(SerialReceiver, FollowsFramesWithHalfAStopBitBackToBack) {
  constexpr FrameFormat k8NHalf{8, 1};
  LineReceiver receiver;
  receiver.listen(0);
  const std::uint16_t bytes[] = {0xF0, 0x00, 0x0F, 0x55};
  Picos start = 1'000;
  for (const std::uint16_t b : bytes) {
    receiver.frame_started(Frame{start, kBit, b, {}, k8NHalf}, kBit, k8NHalf);
    start += frame_time(k8NHalf, kBit);
  }
  std::vector<std::uint16_t> got;
  for (Picos done = receiver.next_done(); done != kNever; done = receiver.next_done()) {
    const auto byte = receiver.finish(kBit, k8NHalf);
    ASSERT_TRUE(byte.has_value());
    EXPECT_FALSE(byte->received.noise);
    got.push_back(byte->received.data);
  }
  EXPECT_EQ(got, std::vector<std::uint16_t>(std::begin(bytes), std::end(bytes)));
}

}  // namespace
}  // namespace sim
