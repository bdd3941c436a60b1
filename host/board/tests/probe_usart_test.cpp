// The USART frame-format probes (tests/images/probe_usart_*.cpp) on the board, each
// expectation from RM0008 chapter 27: 27.3.1 (word length), 27.3.2 and 27.3.3 (stop bits as
// sent and as sampled), 27.3.7 (parity), 27.6 (the registers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

std::string probe_image(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

constexpr Picos kMs = kPicosPerMilli;

struct FramesToModule : BoardObserver {
  void on_frame(Direction direction, const Frame& frame) override {
    if (direction == Direction::kToModule) frames.push_back(frame);
  }
  std::vector<Frame> frames;
};

// Each format's frame on PA2 as the line shows it, and its length from the DR write to TC: at
// BRR 0x753 a bit is 1875 cycles of the 8 MHz PCLK1 (= HCLK). The parity bit takes the MSB of
// the data bits (bit 7 with M = 0, bit 8 with M = 1) and makes the ones of the data bits and
// itself even (PS = 0) or odd (PS = 1).
TEST(ProbeUsartFrames, WordLengthStopBitsAndParityShapeTheFrame) {
  Board board(probe_image("probe_usart_frames"));
  FramesToModule wire;
  board.add_observer(&wire);
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, board.now() + 100 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  struct Case {
    const char* format;
    unsigned data_bits;  // after the start bit, LSB first
    std::uint32_t on_wire;
    std::uint32_t cycles;  // start bit to the end of the stop bits
  };
  const Case cases[] = {
      {"8N1", 8, 0x0D, 10 * 1875},
      {"9N1: bit 8 of DR goes out, here 0", 9, 0x00D, 11 * 1875},
      {"8N2", 8, 0x0D, 11 * 1875},
      {"8N0.5", 8, 0x0D, 19 * 1875 / 2},
      {"8N1.5", 8, 0x0D, 21 * 1875 / 2},
      {"M = 0, even parity: three ones in 0x0D, parity bit 1", 8, 0x8D, 10 * 1875},
      {"M = 0, odd parity: DR's bit 7 replaced, parity bit 0", 8, 0x0D, 10 * 1875},
      {"M = 1, even parity: parity bit 1 in bit 8", 9, 0x10D, 11 * 1875},
      {"M = 1, odd parity: DR's bit 8 replaced by 0", 9, 0x00D, 11 * 1875},
  };
  // The first frame is the probe's warm-up byte.
  ASSERT_EQ(wire.frames.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Frame& frame = wire.frames[i + 1];
    const auto level = [&](Picos half_bits) {
      return level_at(frame, frame.start + half_bits * frame.bit_time / 2);
    };
    std::string bits;
    std::string expected;
    for (unsigned bit = 0; bit < c.data_bits + 2; ++bit) {
      bits += level(2 * bit + 1) ? '1' : '0';
      // Start bit low, data, a stop bit high.
      const bool high = bit == 0            ? false
                        : bit > c.data_bits ? true
                                            : ((c.on_wire >> (bit - 1)) & 1u) != 0;
      expected += high ? '1' : '0';
    }
    EXPECT_EQ(bits, expected) << c.format;
    const std::uint32_t cycles = probe_word(board, "g_cycles", static_cast<unsigned>(i));
    // The DR write and TC poll around the frame take a few cycles of their own.
    EXPECT_GE(cycles + 8, c.cycles) << c.format;
    EXPECT_LE(cycles, c.cycles + 32) << c.format;
  }
}

struct ReceiveProbe {
  ReceiveProbe() : board(probe_image("probe_usart_receive")) {
    run_until_word("g_ready", 0xC0);
    board.run_until([&] { return board.module().ready(board.now()); }, board.now() + kMs);
    if (!board.connect_terminal()) ADD_FAILURE() << "the module refused the connection";
  }
  std::uint32_t word(const char* symbol, unsigned index = 0) const {
    return probe_word(board, symbol, index);
  }
  bool run_until_word(const char* symbol, std::uint32_t value) {
    return board.run_until([&] { return word(symbol) == value; }, board.now() + 50 * kMs);
  }
  Board board;
};

// 27.3.3: the receiver samples as many data bits as M sets, then the first stop bit (samples 8,
// 9, 10 of it; a second stop bit is not checked); a low stop bit is a framing error (FE).
// 27.3.7: with PCE the last data bit is the parity bit, read back in DR's MSB, and PE is set
// when the ones of the data bits and it are odd for even parity (even for odd); 27.4: PEIE
// requests the interrupt on PE. The module sends 0x0D = 0b0000'1101, three ones, then its
// stop bit (high) and an idle line, unless a second byte follows at once.
TEST(ProbeUsartReceive, DataBitsParityAndStopBitsAsTheReceiverIsSet) {
  ReceiveProbe probe;
  struct Case {
    const char* format;
    const char* sent;
    std::uint32_t dr;
    std::uint32_t sr;  // PE, FE, NE, ORE and RXNE
  };
  constexpr std::uint32_t kRxne = 1u << 5;
  constexpr std::uint32_t kFe = 1u << 1;
  constexpr std::uint32_t kPe = 1u << 0;
  const Case cases[] = {
      {"9N1: the sender's stop bit is bit 8, the idle line the stop bit", "\r", 0x10D, kRxne},
      {"M = 0, even parity: bit 7 (0) is the parity bit, three ones", "\r", 0x0D, kRxne | kPe},
      {"M = 0, odd parity", "\r", 0x0D, kRxne},
      {"M = 1, even parity: the stop bit (1) is the parity bit, four ones", "\r", 0x10D, kRxne},
      {"M = 1, odd parity", "\r", 0x10D, kRxne | kPe},
      {"8N2: only the first stop bit is sampled", "\r", 0x0D, kRxne},
      {"9N1, a byte right behind: its start bit is the stop bit", "\r\r", 0x10D, kRxne | kFe},
      {"M = 0, even parity, PEIE: taken in the interrupt", "\r", 0x0D, kRxne | kPe},
  };
  ASSERT_TRUE(probe.run_until_word("g_ready", 1));
  ASSERT_EQ(probe.word("g_connect", 0), 27u) << "the CONNECT line, 8N1 as the module's";
  EXPECT_EQ(probe.word("g_connect", 1), 0u);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_TRUE(probe.run_until_word("g_ready", i + 1)) << c.format;
    probe.board.terminal_send(c.sent);
    ASSERT_TRUE(probe.run_until_word("g_taken", i + 1)) << c.format;
    EXPECT_EQ(probe.word("g_dr", i), c.dr) << c.format;
    EXPECT_EQ(probe.word("g_sr", i), c.sr) << c.format;
  }
  EXPECT_EQ(probe.word("g_interrupts"), 1u);
}

}  // namespace
}  // namespace sim
