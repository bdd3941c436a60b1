// The stream helpers the differential runs rely on: the hand-written form of a regression case
// and the shrinking of a failing stream.
#include "fuzz_stream.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace robust {
namespace {

TEST(StreamForm, WritesBackWhatItReads) {
  const Stream stream = stream_of({{0, "?\r\n"}, {1500, "led_1_on\x8D\x8A"}, {7, "\b\"9"}});
  ASSERT_EQ(stream.size(), 16U);
  EXPECT_EQ(stream[3].gap, 1500 * sim::kPicosPerMicro);
  EXPECT_EQ(stream[4].gap, 0U);
  EXPECT_EQ(to_source(stream),
            "{{0, \"?\\r\\n\"}, {1500, \"led_1_on\\x8D\"\"\\x8A\"\"\"}, {7, \"\\b\\\"9\"}}");
}

TEST(StreamShrink, KeepsOnlyWhatTheFailureNeeds) {
  // Fails when an X is followed, at any distance, by a Y sent after a pause.
  const auto fails = [](const Stream& s) {
    const auto x =
        std::find_if(s.begin(), s.end(), [](const Keystroke& k) { return k.byte == 'X'; });
    return std::any_of(x, s.end(), [](const Keystroke& k) { return k.byte == 'Y' && k.gap > 0; });
  };
  StreamGenerator generator(7);
  Stream noise = generator.generate(300);
  std::erase_if(noise, [](const Keystroke& k) { return k.byte == 'X' || k.byte == 'Y'; });
  noise.insert(noise.begin() + 40, {0, 'X'});
  noise.insert(noise.begin() + 200, {123 * sim::kPicosPerMicro, 'Y'});
  ASSERT_TRUE(fails(noise));

  const Stream small = shrink(noise, fails);
  ASSERT_EQ(small.size(), 2U);
  EXPECT_EQ(small[0].byte, 'X');
  EXPECT_EQ(small[1].byte, 'Y');
  EXPECT_EQ(small[1].gap, sim::kPicosPerMicro);  // halved down to the table's grid
}

TEST(GeneratedStreams, IsReproducibleFromItsSeed) {
  EXPECT_EQ(StreamGenerator(42).generate(500), StreamGenerator(42).generate(500));
  EXPECT_NE(StreamGenerator(42).generate(500), StreamGenerator(43).generate(500));
}

}  // namespace
}  // namespace robust
