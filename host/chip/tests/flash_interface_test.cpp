#include "chip/flash_interface.h"

#include <gtest/gtest.h>

#include <vector>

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

// PM0075 2.3.1: KEY1 then KEY2 unlocks CR; any other sequence locks it until the next reset,
// with a bus error for the write that broke it and none for those after.
TEST(FlashKeys, OnlyKey1ThenKey2Unlocks) {
  constexpr std::uint32_t k1 = FlashInterface::kKey1;
  constexpr std::uint32_t k2 = FlashInterface::kKey2;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> keys;
    bool unlocked;
    unsigned errors;
  };
  const Case cases[] = {
      {"the two keys", {k1, k2}, true, 0},
      {"KEY2 first", {k2, k1, k2}, false, 1},
      {"a wrong first key", {0x1234'5678, k1, k2}, false, 1},
      {"a wrong second key", {k1, k1, k1, k2}, false, 1},
  };
  for (const Case& c : cases) {
    FlashInterface flash;
    unsigned errors = 0;
    for (std::uint32_t key : c.keys) {
      flash.write(FlashInterface::kKeyr, key, 4, 0);
      if (flash.take_write_error()) ++errors;
    }
    EXPECT_EQ((flash.read(FlashInterface::kCr, 4, 0) & FlashInterface::kLock) == 0, c.unlocked)
        << c.name;
    EXPECT_EQ(errors, c.errors) << c.name;
    flash.write(FlashInterface::kCr, FlashInterface::kPg, 4, 0);
    EXPECT_EQ(flash.read(FlashInterface::kCr, 4, 0), c.unlocked ? FlashInterface::kPg : 0x80u)
        << c.name;
    flash.reset();
    flash.write(FlashInterface::kKeyr, k1, 4, 0);
    flash.write(FlashInterface::kKeyr, k2, 4, 0);
    EXPECT_EQ(flash.read(FlashInterface::kCr, 4, 0), 0u) << c.name << ", after a reset";
  }
}

// PM0075 2.4.1, 2.5: an RDP byte other than 0xA5 sets RDPRT and write protects pages 0-3; a
// byte whose complement does not match loads as 0xFF with OPTERR; erasing the option bytes of
// a protected part erases the main flash too.
TEST(FlashOptionBytes, ReadProtectionAndItsRemoval) {
  FlashInterface flash;
  FlashInterface::OptionBytes bytes;
  bytes.fill(0xFF);
  for (std::size_t i = 1; i < bytes.size(); i += 2) bytes[i] = 0x00;
  bytes[0] = 0x00;  // RDP: protected
  bytes[1] = 0xFF;
  bytes[4] = 0x42;  // Data0 with a wrong complement
  bytes[5] = 0x00;
  flash.load_option_bytes(bytes);
  EXPECT_TRUE(flash.read_protected());
  EXPECT_EQ(flash.read(FlashInterface::kObr, 4, 0), 0x03FF'FFFFu);  // Data0 0xFF, OPTERR
  EXPECT_TRUE(flash.page_write_protected(3));
  EXPECT_FALSE(flash.page_write_protected(4));

  std::vector<FlashInterface::Operation> done;
  flash.done.connect([&](const FlashInterface::Operation& op) { done.push_back(op); });
  for (std::uint32_t key : {FlashInterface::kKey1, FlashInterface::kKey2}) {
    flash.write(FlashInterface::kKeyr, key, 4, 0);
  }
  for (std::uint32_t key : {FlashInterface::kKey1, FlashInterface::kKey2}) {
    flash.write(FlashInterface::kOptkeyr, key, 4, 0);
  }
  const std::uint32_t cr = FlashInterface::kOpter | FlashInterface::kOptwre;
  flash.write(FlashInterface::kCr, cr, 4, 0);
  flash.write(FlashInterface::kCr, cr | FlashInterface::kStrt, 4, 0);
  EXPECT_TRUE(flash.busy());
  flash.advance(flash.next_event());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].kind, FlashInterface::Operation::Kind::kOptionErase);
  EXPECT_TRUE(done[0].mass_erase_too);
  EXPECT_EQ(flash.read(FlashInterface::kSr, 4, 0), FlashInterface::kEop);
}

// EOPIE and ERRIE raise the FLASH interrupt on EOP and on PGERR or WRPRTERR (PM0075 3.5).
TEST(FlashInterrupt, FollowsEopAndTheErrorsItIsEnabledFor) {
  FlashInterface flash;
  std::vector<bool> levels;
  flash.irq.connect([&](bool level) { levels.push_back(level); });
  for (std::uint32_t key : {FlashInterface::kKey1, FlashInterface::kKey2}) {
    flash.write(FlashInterface::kKeyr, key, 4, 0);
  }
  flash.write(FlashInterface::kCr, FlashInterface::kPg | FlashInterface::kErrie, 4, 0);
  EXPECT_TRUE(flash.store(FlashInterface::Area::kMain, 0x100, 0x1111, 2, 0x2222, 0));
  EXPECT_EQ(flash.read(FlashInterface::kSr, 4, 0), FlashInterface::kPgerr);
  EXPECT_EQ(levels, std::vector<bool>{true});
  flash.write(FlashInterface::kSr, FlashInterface::kPgerr, 4, 0);
  EXPECT_EQ(levels, (std::vector<bool>{true, false}));
  flash.write(FlashInterface::kCr, FlashInterface::kPg | FlashInterface::kEopie, 4, 0);
  EXPECT_TRUE(flash.store(FlashInterface::Area::kMain, 0x100, 0x1111, 2, 0xFFFF, 0));
  flash.advance(FlashInterface::kProgramTime);
  EXPECT_EQ(levels, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(flash.store(FlashInterface::Area::kMain, 0x104, 0x1111, 4, 0xFFFF, 0));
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
