#include "chip/flash_interface.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(FlashAcr, ResetValueAndPrefetchStatusFollowingItsEnable) {
  FlashInterface flash;
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4, 0), 0x30u);
  EXPECT_TRUE(flash.prefetch_enabled());
  EXPECT_EQ(flash.latency(), 0u);

  // What the kit's FLASH_SetLatency(2) and FLASH_PrefetchBufferCmd(Enable) leave.
  flash.write(FlashInterface::kAcr, (flash.read(FlashInterface::kAcr, 4, 0) & ~0x7u) | 2, 4, 0);
  flash.write(FlashInterface::kAcr, flash.read(FlashInterface::kAcr, 4, 0) | 0x10, 4, 0);
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4, 0), 0x32u);
  EXPECT_EQ(flash.latency(), 2u);

  // PRFTBS is read-only: it drops with PRFTBE and cannot be written on its own.
  flash.write(FlashInterface::kAcr, 0x22, 4, 0);
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4, 0), 0x02u);
  EXPECT_FALSE(flash.prefetch_enabled());
}

TEST(FlashAcr, ProgrammingRegistersReadTheirResetValuesAndIgnoreWrites) {
  FlashInterface flash;
  flash.write(0x10, 0, 4, 0);
  EXPECT_EQ(flash.read(0x10, 4, 0), 0x80u);  // CR: LOCK
  EXPECT_EQ(flash.read(0x0C, 4, 0), 0u);     // SR
  EXPECT_EQ(flash.read(FlashInterface::kAcr, 4, 0), 0x30u);
}

TEST(FlashWaitStates, AllowSysclkUpToTheirLimit) {
  struct Case {
    unsigned latency;
    std::uint32_t sysclk_hz;
    bool allowed;
  };
  const Case cases[] = {
      {0, 8'000'000, true},   {0, 24'000'000, true},   {0, 24'000'001, false},
      {0, 72'000'000, false}, {1, 48'000'000, true},   {1, 48'000'001, false},
      {1, 72'000'000, false}, {2, 72'000'000, true},   {2, 72'000'001, false},
      {7, 72'000'000, true},  {2, 128'000'000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FlashInterface::wait_states_allow(c.latency, c.sysclk_hz), c.allowed)
        << c.latency << " wait states at " << c.sysclk_hz << " Hz";
  }
}

}  // namespace
}  // namespace sim
