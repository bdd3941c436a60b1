// RCC_GetClocksFreq, from whose PCLK1 USART2's baud divider is derived, read back in every clock
// setting the chip allows: each system clock source and each PLL setting up to 72 MHz, under
// each pair of AHB and APB1 prescalers. The kit takes both oscillators as 8 MHz, as the board's
// are, so its figures are the clocks the tree really runs at.
#include <algorithm>
#include <vector>

#include "firmware_fixture.h"

namespace sim::firmware_test {
namespace {

constexpr std::uint32_t kSwHsi = 0;
constexpr std::uint32_t kSwHse = 1;
constexpr std::uint32_t kSwPll = 2;
constexpr std::uint32_t kSwsMask = 0xC;
constexpr std::uint32_t kDisable = 0;
constexpr std::uint32_t kEnable = 1;

// PLLXTPRE and PLLSRC, CFGR bits 17:16. XTPRE halves the HSE only; with the HSI/2 it is ignored.
constexpr std::uint32_t kPllInputs[] = {0x0000'0000, 0x0002'0000, 0x0001'0000, 0x0003'0000};
constexpr std::uint32_t kPllInputHse = 0x0001'0000;

struct SystemClock {
  std::uint32_t sw;
  std::uint32_t pll_input = 0;
  std::uint32_t multiplier_code = 0;  // PLLMUL: code k multiplies by k + 2, at most 16
};

// Every system clock the chip allows: SYSCLK no faster than 72 MHz.
std::vector<SystemClock> SystemClocks() {
  std::vector<SystemClock> clocks = {{kSwHsi}, {kSwHse}};
  for (const std::uint32_t input : kPllInputs) {
    for (std::uint32_t code = 0; code < 16; ++code) {
      const std::uint32_t hz =
          (input == kPllInputHse ? 8'000'000u : 4'000'000u) * std::min(code + 2, 16u);
      if (hz <= 72'000'000u) clocks.push_back({kSwPll, input, code});
    }
  }
  return clocks;
}

class ClockReadback : public testing::Test {
 protected:
  ClockReadback() : board_(Harness::firmware_image(), ConfigFor(kClocks[0])) {}

  void SetUp() override {
    ASSERT_TRUE(board_.boot_to_service_loop()) << "the bring-up did not finish";
  }

  // SYSCLK from `clock`, by the kit's routines. Through the HSI, as the PLL takes a new setting
  // only while it is off.
  void Run(const SystemClock& clock) {
    board_.call("RCC_SYSCLKConfig", {kSwHsi});
    board_.call("RCC_PLLCmd", {kDisable});
    if (clock.sw == kSwPll) {
      board_.call("RCC_PLLConfig", {clock.pll_input, clock.multiplier_code << 18});
      board_.call("RCC_PLLCmd", {kEnable});
      ASSERT_TRUE(
          board_.run_until([&] { return (rcc().cr() & Rcc::kPllrdy) != 0; }, board_.now() + kMs));
    }
    board_.call("RCC_SYSCLKConfig", {clock.sw});
    ASSERT_EQ(rcc().cfgr() & kSwsMask, clock.sw << 2) << "the switch did not take place";
  }

  const Rcc& rcc() const { return board_.board().rcc(); }

  Harness board_;
};

TEST_F(ClockReadback, BusClocksAreThoseTheTreeRunsAtInEverySettingTheChipAllows) {
  const std::uint32_t clocks = board_.address("TxBuffer");  // room for an RCC_ClocksTypeDef
  for (const SystemClock& clock : SystemClocks()) {
    ASSERT_NO_FATAL_FAILURE(Run(clock));
    // Of the 128 prescaler pairs' four clocks, how many read back wrong, and the first of them.
    int wrong = 0;
    testing::Message first;
    for (std::uint32_t hpre = 0; hpre < 16; ++hpre) {
      board_.call("RCC_HCLKConfig", {hpre << 4});
      for (std::uint32_t ppre1 = 0; ppre1 < 8; ++ppre1) {
        board_.call("RCC_PCLK1Config", {ppre1 << 8});
        board_.call("RCC_GetClocksFreq", {clocks});
        // The record's words: SYSCLK, HCLK, PCLK1, PCLK2 (then ADCCLK).
        const std::uint32_t runs[] = {rcc().sysclk_hz(), rcc().hclk_hz(), rcc().pclk1_hz(),
                                      rcc().pclk2_hz()};
        for (std::uint32_t field = 0; field < 4; ++field) {
          const std::uint32_t read_back = board_.u32("TxBuffer", field);
          if (read_back != runs[field] && wrong++ == 0) {
            first << "CFGR 0x" << std::hex << rcc().cfgr() << std::dec << " reads back "
                  << read_back << " Hz in word " << field << ", the clock runs at " << runs[field]
                  << " Hz";
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << first;
  }
  // The sweep passes through APB1 above 36 MHz, which the board reports; nothing else is wrong.
  for (const BoardFault& fault : board_.faults()) {
    EXPECT_EQ(fault.kind, BoardFault::Kind::kPclk1TooHigh) << fault.message;
  }
}

}  // namespace
}  // namespace sim::firmware_test
