#include "chip/i2c.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr std::uint32_t kPclk1 = 36'000'000;

// RM0008 26.6.8: standard mode T_high = T_low = CCR x T_PCLK1; fast mode T_high = CCR and
// T_low = 2 x CCR (DUTY 0), or 9 x CCR and 16 x CCR (DUTY 1).
TEST(I2c, SclPeriodFromCcr) {
  struct Case {
    std::uint32_t ccr;
    std::uint32_t cycles;  // 36 MHz: 360 is 100 kHz, 90 is 400 kHz
  };
  for (const Case c : {Case{180, 360}, Case{I2c::kFs | 30, 90},
                       Case{I2c::kFs | I2c::kDuty | 4, 100}, Case{0, 0}}) {
    I2c i2c;
    i2c.write(I2c::kCcr, c.ccr, 4, 0);
    EXPECT_EQ(i2c.scl_period_cycles(), c.cycles) << c.ccr;
  }
}

// A master at 100 kHz with its event and error interrupts enabled.
struct Master {
  Master() {
    i2c.set_clock(kPclk1, 0);
    i2c.interrupt(0)->connect([this](bool level) { event = level; });
    i2c.interrupt(1)->connect([this](bool level) { error = level; });
    i2c.write(I2c::kCr2, 36 | I2c::kItevten | I2c::kIterren, 4, 0);
    i2c.write(I2c::kCcr, 180, 4, 0);
    i2c.write(I2c::kCr1, I2c::kPe, 4, 0);
  }
  std::uint32_t reg(std::uint32_t offset, Picos t) { return i2c.read(offset, 4, t); }
  I2c i2c;
  bool event = false;
  bool error = false;
};

constexpr Picos kPeriod = cycles_to_picos(360, kPclk1);

// 26.3.3: START makes a start condition (SB, MSL, BUSY; the event interrupt); SB clears by an
// SR1 read then the address written to DR, whose nine clocks end with no acknowledge from an
// empty bus: AF and the error interrupt, ADDR never; STOP then frees the bus.
TEST(I2c, AddressOnAnEmptyBusIsNotAcknowledged) {
  Master m;
  m.i2c.write(I2c::kCr1, I2c::kPe | I2c::kStart, 4, 0);
  EXPECT_EQ(m.reg(I2c::kSr1, kPeriod - 1) & I2c::kSb, 0u);
  EXPECT_EQ(m.reg(I2c::kSr1, kPeriod), I2c::kSb);
  EXPECT_TRUE(m.event);
  EXPECT_EQ(m.reg(I2c::kSr2, kPeriod), I2c::kMsl | I2c::kBusy);
  EXPECT_EQ(m.reg(I2c::kCr1, kPeriod), I2c::kPe) << "START cleared as the condition is sent";
  m.i2c.write(I2c::kDr, 0xA0, 4, kPeriod);  // address 0x50, write
  EXPECT_EQ(m.reg(I2c::kSr1, kPeriod), 0u);
  EXPECT_FALSE(m.event);
  EXPECT_EQ(m.reg(I2c::kSr2, kPeriod), I2c::kMsl | I2c::kBusy | I2c::kTra);
  const Picos nacked = kPeriod + 9 * kPeriod;
  EXPECT_EQ(m.reg(I2c::kSr1, nacked - 1), 0u);
  EXPECT_EQ(m.reg(I2c::kSr1, nacked), I2c::kAf);
  EXPECT_TRUE(m.error);
  m.i2c.write(I2c::kCr1, I2c::kPe | I2c::kStop, 4, nacked);
  EXPECT_EQ(m.reg(I2c::kSr2, nacked + kPeriod), 0u);
  EXPECT_EQ(m.reg(I2c::kCr1, nacked + kPeriod), I2c::kPe);
  m.i2c.write(I2c::kSr1, ~I2c::kAf, 4, nacked + kPeriod);
  EXPECT_EQ(m.reg(I2c::kSr1, nacked + kPeriod), 0u);
  EXPECT_FALSE(m.error);
}

// SB stays until SR1 has been read before the DR write; clearing PE stops the master.
TEST(I2c, SbNeedsTheSr1ReadAndPeOffStopsAll) {
  Master m;
  m.i2c.write(I2c::kCr1, I2c::kPe | I2c::kStart, 4, 0);
  m.i2c.advance(kPeriod);
  m.i2c.write(I2c::kDr, 0xA1, 4, kPeriod);
  EXPECT_EQ(m.i2c.next_event(), kNever);
  EXPECT_EQ(m.reg(I2c::kSr1, kPeriod), I2c::kSb);
  m.i2c.write(I2c::kDr, 0xA1, 4, kPeriod);
  EXPECT_EQ(m.reg(I2c::kSr2, kPeriod), I2c::kMsl | I2c::kBusy) << "a read address: no TRA";
  m.i2c.write(I2c::kCr1, 0, 4, 2 * kPeriod);
  EXPECT_EQ(m.reg(I2c::kSr2, 2 * kPeriod), 0u);
  EXPECT_EQ(m.i2c.next_event(), kNever);
}

}  // namespace
}  // namespace sim
