#include "chip/crc.h"

#include <gtest/gtest.h>

#include <array>

namespace sim {
namespace {

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial 0xFFFF_FFFF, no reflection, no final XOR) taken
// a byte at a time: a word fed to the unit is its four bytes from the most significant.
std::uint32_t crc32_mpeg2(std::uint32_t crc, std::uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    crc ^= ((word >> shift) & 0xFFu) << 24;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000'0000u) != 0 ? (crc << 1) ^ 0x04C1'1DB7u : crc << 1;
    }
  }
  return crc;
}

TEST(Crc, ResetValuesAndTheEightBitIndependentRegister) {
  Crc crc;
  EXPECT_EQ(crc.read(Crc::kDr, 4, 0), 0xFFFF'FFFFu);
  EXPECT_EQ(crc.read(Crc::kIdr, 4, 0), 0u);
  EXPECT_EQ(crc.read(Crc::kCr, 4, 0), 0u);
  crc.write(Crc::kIdr, 0x1234'56A5, 4, 0);
  EXPECT_EQ(crc.read(Crc::kIdr, 4, 0), 0xA5u);
  EXPECT_FALSE(crc.has_register(0x0C));
}

// The value every account of this unit quotes for one word from the reset value.
TEST(Crc, OneWordFromTheResetValue) {
  Crc crc;
  crc.write(Crc::kDr, 0x1234'5678, 4, 0);
  EXPECT_EQ(crc.read(Crc::kDr, 4, 0), 0xDF8A'8A2Bu);
}

TEST(Crc, WordsChainAsTheByteWiseCrc32OfTheirBigEndianBytes) {
  const std::array<std::uint32_t, 5> words = {0, 0xFFFF'FFFFu, 0x8000'0001u, 0xDEAD'BEEFu, 1};
  Crc crc;
  std::uint32_t expected = 0xFFFF'FFFFu;
  for (std::uint32_t word : words) {
    crc.write(Crc::kDr, word, 4, 0);
    expected = crc32_mpeg2(expected, word);
    EXPECT_EQ(crc.read(Crc::kDr, 4, 0), expected) << word;
  }
}

// RM0008 4.3: RESET sets DR back to 0xFFFF_FFFF and leaves IDR; it clears itself.
TEST(Crc, ResetBitRestartsTheCalculationButKeepsIdr) {
  Crc crc;
  crc.write(Crc::kIdr, 0x5A, 4, 0);
  crc.write(Crc::kDr, 0x1234'5678, 4, 0);
  crc.write(Crc::kCr, Crc::kReset, 4, 0);
  EXPECT_EQ(crc.read(Crc::kDr, 4, 0), 0xFFFF'FFFFu);
  EXPECT_EQ(crc.read(Crc::kIdr, 4, 0), 0x5Au);
  EXPECT_EQ(crc.read(Crc::kCr, 4, 0), 0u);
  crc.write(Crc::kCr, 0, 4, 0);  // RESET clear: the calculation goes on
  crc.write(Crc::kDr, 0x1234'5678, 4, 0);
  EXPECT_EQ(crc.read(Crc::kDr, 4, 0), 0xDF8A'8A2Bu);
}

}  // namespace
}  // namespace sim
