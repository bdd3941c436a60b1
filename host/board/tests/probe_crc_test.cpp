// The CRC probe (tests/images/probe_crc.cpp) on the board, each expectation from RM0008
// chapter 4 and the CRC-32 it names (polynomial 0x04C11DB7, from 0xFFFF_FFFF, most
// significant bit first, no final XOR).
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

// The CRC of `word`'s four bytes, from the most significant, appended to `crc`, a byte at a
// time as the usual CRC-32/MPEG-2 tables take it.
std::uint32_t crc32_mpeg2(std::uint32_t crc, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    crc ^= ((word >> shift) & 0xFFu) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000'0000u) != 0 ? (crc << 1) ^ 0x04C1'1DB7u : crc << 1;
    }
  }
  return crc;
}

struct Probe {
  Probe() : board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_crc.elf") {
    board.run_until([&] { return word("g_done") == 1; }, kPicosPerMilli);
  }
  std::uint32_t word(const char* symbol, unsigned index = 0) const {
    return probe_word(board, symbol, index);
  }
  Board board;
};

// 7.3.6: AHBENR resets to 0x14 (SRAM and FLITF clocks), CRCEN clear: with no clock the unit
// takes no write and reads 0. 4.4: DR resets to 0xFFFF_FFFF, IDR and CR to 0.
TEST(ProbeCrc, ResetValuesOnceItsClockIsOn) {
  Probe probe;
  ASSERT_EQ(probe.word("g_done"), 1u);
  EXPECT_EQ(probe.word("g_gated", 1), 0x14u);
  EXPECT_EQ(probe.word("g_gated", 0), 0u);
  EXPECT_EQ(probe.word("g_reset", 0), 0xFFFF'FFFFu);
  EXPECT_EQ(probe.word("g_reset", 1), 0u);
  EXPECT_EQ(probe.word("g_reset", 2), 0u);
}

// 4.3: each DR write combines the previous CRC with the new word, on the whole word at once.
TEST(ProbeCrc, WordsChainIntoTheCrc32OfTheirBigEndianBytes) {
  Probe probe;
  EXPECT_EQ(probe.word("g_one_word"), crc32_mpeg2(0xFFFF'FFFFu, 0x1234'5678u));
  std::uint32_t signature = 0xFFFF'FFFFu;
  for (std::uint32_t w : {0x0000'0000u, 0xFFFF'FFFFu, 0x1234'5678u, 0xA5A5'5A5Au}) {
    signature = crc32_mpeg2(signature, w);
  }
  EXPECT_EQ(probe.word("g_signature"), signature);
}

// 4.4.2, 4.4.3: IDR keeps 8 bits and RESET does not touch it; RESET puts DR back to
// 0xFFFF_FFFF and is cleared by the hardware.
TEST(ProbeCrc, ResetBitRestartsDrAndLeavesTheIndependentRegister) {
  Probe probe;
  EXPECT_EQ(probe.word("g_after_reset", 0), 0xFFFF'FFFFu);
  EXPECT_EQ(probe.word("g_after_reset", 1), 0xC3u);
  EXPECT_EQ(probe.word("g_after_reset", 2), 0u);
}

}  // namespace
}  // namespace sim
