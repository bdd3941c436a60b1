#include "chip/exti.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

struct Fixture {
  Fixture() {
    for (unsigned i = 0; i < Exti::kIrqLines; ++i) {
      exti.interrupt(i)->connect([this, i](bool level) { irqs.push_back({i, level}); });
    }
    exti.event.connect([this] { ++events; });
  }
  void write(std::uint32_t reg, std::uint32_t value) { exti.write(reg, value, 4, 0); }
  std::uint32_t read(std::uint32_t reg) { return exti.read(reg, 4, 0); }
  struct Irq {
    unsigned line;
    bool level;
    bool operator==(const Irq&) const = default;
  };
  Exti exti;
  std::vector<Irq> irqs;
  unsigned events = 0;
};

// RM0008 10.3: every register resets to 0, bits 31:19 reserved.
TEST(Exti, ResetValuesAndNineteenLines) {
  Fixture f;
  for (std::uint32_t reg = Exti::kImr; reg <= Exti::kPr; reg += 4) EXPECT_EQ(f.read(reg), 0u);
  f.write(Exti::kImr, 0xFFFF'FFFF);
  EXPECT_EQ(f.read(Exti::kImr), 0x7FFFFu);
  EXPECT_FALSE(f.exti.has_register(0x18));
}

// 10.2.3: the selected edge sets the pending bit of an unmasked line and raises its vector;
// PR is cleared by writing 1 (rc_w1), 0s and the other lanes leave it.
TEST(Exti, EdgesSetPendingBitsThatClearByWritingOne) {
  struct Case {
    const char* what;
    std::uint32_t rtsr, ftsr, imr;
    bool rising_pends, falling_pends;
  };
  const Case cases[] = {
      {"rising", 1u << 3, 0, 1u << 3, true, false},
      {"falling", 0, 1u << 3, 1u << 3, false, true},
      {"both", 1u << 3, 1u << 3, 1u << 3, true, true},
      {"masked", 1u << 3, 1u << 3, 0, false, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.write(Exti::kRtsr, c.rtsr);
    f.write(Exti::kFtsr, c.ftsr);
    f.write(Exti::kImr, c.imr);
    f.exti.set_line(3, true, 0);
    EXPECT_EQ(f.read(Exti::kPr) == 1u << 3, c.rising_pends) << c.what;
    f.write(Exti::kPr, 1u << 3);
    f.exti.set_line(3, false, 0);
    EXPECT_EQ(f.read(Exti::kPr) == 1u << 3, c.falling_pends) << c.what;
  }
  Fixture f;
  f.write(Exti::kRtsr, 0x7FFFF);
  f.write(Exti::kImr, 0x7FFFF);
  f.exti.set_line(3, true, 0);
  f.exti.set_line(12, true, 0);
  EXPECT_EQ(f.irqs, (std::vector<Fixture::Irq>{{3, true}, {6, true}})) << "EXTI3, EXTI15_10";
  f.write(Exti::kPr, 0);
  EXPECT_EQ(f.read(Exti::kPr), (1u << 3) | (1u << 12)) << "a 0 clears nothing";
  f.exti.write(Exti::kPr + 1, 0x10, 1, 0);  // byte 1: bit 12
  EXPECT_EQ(f.read(Exti::kPr), 1u << 3) << "a byte write clears its own lane only";
  EXPECT_EQ(f.irqs.back(), (Fixture::Irq{6, false}));
}

// 10.3.5: a 1 written to SWIER over a 0 triggers the line (pending where IMR lets it, an
// event where EMR does); it stays 1 until the pending bit is cleared.
TEST(Exti, SoftwareTriggerAndEvents) {
  Fixture f;
  f.write(Exti::kImr, 1u << 7);
  f.write(Exti::kEmr, (1u << 7) | (1u << 8));
  f.write(Exti::kSwier, 1u << 7);
  EXPECT_EQ(f.read(Exti::kPr), 1u << 7);
  EXPECT_EQ(f.events, 1u);
  EXPECT_EQ(f.irqs, (std::vector<Fixture::Irq>{{5, true}})) << "EXTI9_5";
  f.write(Exti::kSwier, 1u << 7);
  EXPECT_EQ(f.events, 1u) << "already 1: no new trigger";
  f.write(Exti::kSwier, 1u << 8);
  EXPECT_EQ(f.events, 2u) << "EMR alone: an event, no pending bit";
  EXPECT_EQ(f.read(Exti::kPr), 1u << 7);
  f.write(Exti::kPr, 1u << 7);
  EXPECT_EQ(f.read(Exti::kSwier), 1u << 8) << "cleared with the pending bit";
}

}  // namespace
}  // namespace sim
