#include "tools/flash_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace sim {
namespace {

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "quorel_flash_state_" + std::to_string(::getpid()) + "_" + name;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kImage = std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/echo.elf";

std::uint16_t flash_half_word(const Board& board, std::uint32_t address) {
  std::uint16_t value = 0;
  board.cpu().read_memory(address, &value, 2);
  return value;
}

// A missing file is made from the image; what a run programmed is in the next run's flash,
// and the option bytes with it.
TEST(FlashState, KeepsProgrammedFlashFromOneRunToTheNext) {
  const std::string path = temp_path("round_trip");
  std::remove(path.c_str());
  {
    Board first(kImage);
    ASSERT_EQ(load_flash_state(first, path), std::nullopt);
    const std::string made = contents(path);
    ASSERT_EQ(made.size(), kFlashStateSize);
    EXPECT_EQ(std::memcmp(made.data(), first.cpu().flash(), FlashInterface::kFlashSize), 0);
    EXPECT_EQ(static_cast<std::uint8_t>(made[FlashInterface::kFlashSize]), 0xA5u);  // RDP
    const std::uint8_t value[2] = {0x34, 0x12};
    ASSERT_TRUE(first.program_flash(0x0800'F000, value, 2));
    ASSERT_EQ(save_flash_state(first, path), std::nullopt);
  }
  Board second(kImage);
  EXPECT_EQ(flash_half_word(second, 0x0800'F000), 0xFFFFu);
  ASSERT_EQ(load_flash_state(second, path), std::nullopt);
  EXPECT_EQ(flash_half_word(second, 0x0800'F000), 0x1234u);
  std::remove(path.c_str());
}

TEST(FlashState, RefusesAFileOfAnotherSize) {
  const std::string path = temp_path("short");
  { std::ofstream(path, std::ios::binary) << std::string(1000, '\xff'); }
  Board board(kImage);
  const auto error = load_flash_state(board, path);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("is 1000 bytes"), std::string::npos) << *error;
  EXPECT_NE(error->find(std::to_string(kFlashStateSize)), std::string::npos) << *error;
  EXPECT_EQ(contents(path).size(), 1000u);  // left as it was
  std::remove(path.c_str());
}

}  // namespace
}  // namespace sim
