#include "wire/serial.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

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

TEST(SerialLine, ReceiverSamplesTheStopBitAtItsCentre) {
  const Frame frame{500, kBit, 'A'};
  EXPECT_EQ(stop_bit_sampled(frame, kBit), 500 + 19 * kBit / 2);
  EXPECT_EQ(stop_bit_sampled(frame, 2 * kBit), 500 + 19 * kBit);
}

struct Mismatch {
  const char* what;
  Picos sender;
  Picos receiver;
  bool received;
};

void PrintTo(const Mismatch& mismatch, std::ostream* out) {
  *out << mismatch.what;
}

class Decode : public ::testing::TestWithParam<Mismatch> {};

TEST_P(Decode, GetsTheByteWithin2Point5PercentAndAWrongOneBeyond) {
  const Mismatch& m = GetParam();
  for (const unsigned data : {0x00u, 0xFFu, 0x55u, 0xAAu, 0x41u, 0x0Du, 0x80u, 0x7Fu}) {
    const Frame sent{7'000, m.sender, static_cast<std::uint8_t>(data)};
    const Received got = decode(sent, m.receiver);
    if (m.received) {
      EXPECT_EQ(got, (Received{sent.data, false})) << "byte " << data;
    } else {
      EXPECT_TRUE(got.framing_error) << "byte " << data;
      EXPECT_NE(got.data, sent.data) << "byte " << data;
    }
  }
}

// A bit time `per_ten_thousand` parts off `bit`.
Picos scaled(Picos bit, int per_ten_thousand) {
  return static_cast<Picos>(static_cast<long double>(bit) * (10'000 + per_ten_thousand) / 10'000);
}

INSTANTIATE_TEST_SUITE_P(
    BitTimes, Decode,
    ::testing::Values(
        Mismatch{"same", kBit, kBit, true}, Mismatch{"1 % slow", kBit, scaled(kBit, 100), true},
        Mismatch{"2 % fast", kBit, scaled(kBit, -200), true},
        Mismatch{"2.5 % slow", kBit, kBit + kBit / 40, true},
        Mismatch{"2.5 % fast", kBit, kBit - kBit / 40, true},
        Mismatch{"2.6 % slow", kBit, scaled(kBit, 260), false},
        Mismatch{"2.6 % fast", kBit, scaled(kBit, -260), false},
        Mismatch{"8 % slow", kBit, scaled(kBit, 800), false},
        Mismatch{"50 % fast", kBit, kBit / 2, false},
        // USART2 at BRR 0x1A1 from an 8 MHz PCLK1 against an exact 19200 module: 0.08 % off.
        Mismatch{"0x1A1 at 8 MHz", kBit, cycles_to_picos(0x1A1, 8'000'000), true},
        // The divider computed for 36 MHz left in place when PCLK1 is 8 MHz.
        Mismatch{"0x753 at 8 MHz", kBit, cycles_to_picos(0x753, 8'000'000), false}),
    [](const ::testing::TestParamInfo<Mismatch>& case_info) {
      std::string name = case_info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace sim
