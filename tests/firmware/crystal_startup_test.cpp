// A crystal that is slow to start: the firmware waits for one that starts within twice the
// typical 2 ms and runs at 72 MHz; one slower still leaves it on the internal 8 MHz, serving.
#include "firmware_fixture.h"

namespace sim::firmware_test {
namespace {

TEST(CrystalStartUp, WaitedForUpToTwiceTheTypicalThenTheBoardGoesOnAt8MHz) {
  const struct {
    Picos startup;
    bool on_pll;
  } cases[] = {
      {4 * kMs, true},   // twice the typical start-up: the wait must cover it
      {6 * kMs, false},  // beyond the wait's bound: the board must not hang on it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "crystal starting after " << c.startup / kMs << " ms");
    BoardConfig config;
    config.rcc.hse_startup = c.startup;
    Harness board(Harness::firmware_image(), config);
    ASSERT_TRUE(board.boot_to_service_loop());
    const Rcc& rcc = board.board().rcc();
    EXPECT_EQ(rcc.system_clock_source() == Rcc::Source::kPll, c.on_pll) << "SYSCLK from the PLL";
    EXPECT_EQ(rcc.sysclk_hz(), c.on_pll ? 72'000'000u : 8'000'000u);
    EXPECT_EQ(board.board().usart2().brr(), c.on_pll ? 0x753u : 0x1A1u) << "19200 baud";

    board.run_for(50 * kMs);
    ASSERT_TRUE(board.connect_terminal());
    EXPECT_EQ(board.wait_for_reply(), HelpText());
    board.type_line("led_3_on");
    EXPECT_EQ(board.wait_for_reply(), kOk);
    EXPECT_TRUE(board.led(3));
    EXPECT_TRUE(board.faults().empty());
  }
}

}  // namespace
}  // namespace sim::firmware_test
