#include "chip/debug.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr Picos kUs = kPicosPerMicro;

// CYCCNT counts HCLK cycles only while DEMCR.TRCENA and DWT_CTRL.CYCCNTENA are both set; the
// DWT reads 0 and ignores writes while TRCENA is clear.
TEST(Dwt, CycleCounterRunsWithTrcenaAndCyccntena) {
  Demcr demcr;
  Dwt dwt;
  demcr.trace_enable.connect([&](bool on, Picos t) { dwt.set_trace_enabled(on, t); });
  dwt.write(Dwt::kCtrl, Dwt::kCyccntena, 4, 0);
  EXPECT_EQ(dwt.read(Dwt::kCtrl, 4, 0), 0u) << "unpowered";

  demcr.write(0, Demcr::kTrcena, 4, 0);
  EXPECT_EQ(demcr.read(0, 4, 0), Demcr::kTrcena);
  EXPECT_EQ(dwt.read(Dwt::kCtrl, 4, 0), Dwt::kCtrlReset);
  EXPECT_EQ(dwt.read(Dwt::kCyccnt, 4, 10 * kUs), 0u) << "CYCCNTENA still clear";
  dwt.write(Dwt::kCtrl, Dwt::kCtrlReset | Dwt::kCyccntena, 4, 10 * kUs);
  EXPECT_EQ(dwt.read(Dwt::kCyccnt, 4, 20 * kUs), 80u) << "10 us at 8 MHz";
  dwt.set_hclk_hz(72'000'000, 20 * kUs);
  EXPECT_EQ(dwt.read(Dwt::kCyccnt, 4, 30 * kUs), 80u + 720u);
  dwt.write(Dwt::kCyccnt, 0xFFFF'FFF0, 4, 30 * kUs);
  EXPECT_EQ(dwt.read(Dwt::kCyccnt, 4, 31 * kUs), 56u) << "wraps at 32 bits";
  demcr.write(0, 0, 4, 40 * kUs);
  demcr.write(0, Demcr::kTrcena, 4, 50 * kUs);
  EXPECT_EQ(dwt.read(Dwt::kCyccnt, 4, 50 * kUs), dwt.read(Dwt::kCyccnt, 4, 40 * kUs) + 0u)
      << "held while TRCENA was clear";
}

TEST(Dbgmcu, IdcodeIsAMediumDensityPart) {
  Dbgmcu dbgmcu;
  EXPECT_EQ(dbgmcu.read(Dbgmcu::kIdcode, 4, 0) & 0xFFFu, 0x410u);
  dbgmcu.write(Dbgmcu::kIdcode, 0, 4, 0);
  EXPECT_EQ(dbgmcu.read(Dbgmcu::kIdcode, 4, 0), Dbgmcu::kIdcodeValue) << "read-only";
}

}  // namespace
}  // namespace sim
