// The serial probe (tests/images/probe_serial.cpp) on the board, with nothing on the pins and
// with MOSI looped to MISO; each expectation from RM0008 chapters 25 and 26.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

BoardConfig looped(bool loopback) {
  BoardConfig config;
  config.spi_loopback = loopback ? 3u : 0u;
  return config;
}

struct Probe {
  explicit Probe(bool loopback)
      : board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_serial.elf",
              looped(loopback)) {
    board.run_until([&] { return word("g_done") == 1; }, 10 * kPicosPerMilli);
  }
  std::uint32_t word(const char* symbol, unsigned index = 0) const {
    return probe_word(board, symbol, index);
  }
  Board board;
};

// 25.5.3: SR resets to 0x0002 (TXE), CR1 to 0. 25.3.5: a frame of 8 bits at PCLK / 8 takes
// 64 PCLK cycles, here core cycles; with nothing attached MISO reads high, looped it is the
// frame sent. 25.4.7: a frame ending with RXNE set sets OVR; a DR read then an SR read clear
// it. 25.4.10: RXNEIE raises SPI2's interrupt.
TEST(ProbeSerial, SpiFramesOverrunAndInterrupt) {
  for (bool loopback : {false, true}) {
    Probe probe(loopback);
    ASSERT_EQ(probe.word("g_done"), 1u) << loopback;
    EXPECT_EQ(probe.word("g_spi_reset", 0), 0x02u);
    EXPECT_EQ(probe.word("g_spi_reset", 1), 0u);
    EXPECT_NE(probe.word("g_spi_frame", 0) & 0x80u, 0u) << "BSY during the frame";
    EXPECT_GE(probe.word("g_spi_frame", 1), 64u);
    EXPECT_LE(probe.word("g_spi_frame", 1), 64u + 20u) << "the poll loop's granularity";
    EXPECT_EQ(probe.word("g_spi_frame", 2), loopback ? 0xA5u : 0xFFu);
    EXPECT_EQ(probe.word("g_spi_ovr", 0), 0x43u) << "OVR, TXE, RXNE; BSY clear";
    EXPECT_EQ(probe.word("g_spi_ovr", 1), 0x02u);
    EXPECT_EQ(probe.word("g_spi2_irq"), loopback ? 0x13Cu : 0x1FFu);
  }
}

// 26.6.8: CCR 40 in standard mode is an SCL period of 80 PCLK1 cycles (100 kHz at 8 MHz).
// 26.3.3: START gives SB within a period; SB clears by the SR1 read and the address written
// to DR; the address's 8 bits and acknowledge clock take 9 periods and, unacknowledged, end
// with AF (26.6.6); STOP frees the bus: MSL and BUSY clear (26.6.7).
TEST(ProbeSerial, I2cAddressGetsNoAcknowledge) {
  Probe probe(false);
  EXPECT_EQ(probe.word("g_i2c", 0), 0x01u);
  EXPECT_GT(probe.word("g_i2c", 1), 0u);
  EXPECT_LE(probe.word("g_i2c", 1), 80u + 20u);
  EXPECT_EQ(probe.word("g_i2c", 2), 0u);
  EXPECT_GE(probe.word("g_i2c", 3), 9u * 80u);
  EXPECT_LE(probe.word("g_i2c", 3), 9u * 80u + 20u);
  EXPECT_EQ(probe.word("g_i2c", 4), 0u);
}

}  // namespace
}  // namespace sim
