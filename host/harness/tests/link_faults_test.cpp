#include "harness/link_faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace sim {
namespace {

// The two ends of the rates, on each wire: nothing happens, or everything does.
TEST(LinkFaults, RatesAndWires) {
  const struct {
    LinkFaultSettings settings;
    Direction direction;
    bool passes;
    std::uint8_t arrives;
  } cases[] = {
      {{}, Direction::kToModule, true, 0x4D},
      {{.bit_error_rate = 1}, Direction::kToModule, true, 0xB2},
      {{.bit_error_rate = 1}, Direction::kFromModule, true, 0xB2},
      {{.bit_error_rate = 1, .on_pa2 = false}, Direction::kToModule, true, 0x4D},
      {{.bit_error_rate = 1, .on_pa2 = false}, Direction::kFromModule, true, 0xB2},
      {{.bit_error_rate = 1, .on_pa3 = false}, Direction::kFromModule, true, 0x4D},
      {{.drop_rate = 1}, Direction::kToModule, false, 0x4D},
      {{.drop_rate = 1}, Direction::kFromModule, false, 0x4D},
  };
  for (const auto& c : cases) {
    LinkFaults faults(1);
    faults.set(c.settings);
    Frame frame{1000, 52, 0x4D};
    EXPECT_EQ(faults.pass(c.direction, frame), c.passes);
    if (c.passes) {
      EXPECT_EQ(frame.data, c.arrives);
    }
    EXPECT_EQ(frame.start, 1000u);  // faults change bits, never timing
  }
}

// A rate in between hits about that share of bits, the same ones for the same seed.
TEST(LinkFaults, SeededAndAtTheRate) {
  const auto run = [](std::uint64_t seed) {
    LinkFaults faults(seed);
    faults.set({.bit_error_rate = 0.1, .drop_rate = 0.05});
    std::string arrived;
    for (int i = 0; i < 10000; ++i) {
      Frame frame{0, 52, 0x00};
      arrived += faults.pass(Direction::kFromModule, frame) ? static_cast<char>(frame.data) : '-';
    }
    return std::make_pair(arrived, faults.flipped_bits());
  };
  const auto [arrived, flipped] = run(7);
  EXPECT_EQ(run(7).first, arrived);
  EXPECT_NE(run(8).first, arrived);
  const auto dropped = static_cast<double>(std::count(arrived.begin(), arrived.end(), '-'));
  EXPECT_NEAR(dropped, 500, 100);
  EXPECT_NEAR(static_cast<double>(flipped), 0.1 * 8 * (10000 - dropped), 400);
}

}  // namespace
}  // namespace sim
