// The transmit request SendDataToBTM222 and the replies it queues: what it accepts and
// refuses, texts at every alignment, back-to-back texts, and the bytes that arrive while a
// reply waits for the transmitter (kept or discarded depending on the line).
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace sim::firmware_test {
namespace {

class TransmitRequest : public ConnectedBoard {
 protected:
  // Free RAM between the static data and the stack.
  static constexpr std::uint32_t kTextAddress = 0x2000'2000;

  // A text of `length` non-zero bytes, 0x80-0xFF among them, ending in a NUL.
  static std::string MakeText(std::size_t length, std::uint32_t seed) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      text.push_back(static_cast<char>(1 + (i * 37 + std::size_t{seed} * 11) % 255));
    }
    return text;
  }

  std::uint32_t Queue(const std::string& text, std::uint32_t offset = 0) {
    const std::string with_nul = text + '\0';
    EXPECT_TRUE(board_.board().cpu().write_memory(kTextAddress + offset, with_nul.data(),
                                                  static_cast<std::uint32_t>(with_nul.size())));
    return board_.call("SendDataToBTM222", {kTextAddress + offset}, 2 * kPicosPerSecond);
  }

  bool TransmitInterruptEnabled() const {
    return (board_.board().usart2().cr1() & Usart::kTxeie) != 0;
  }
};

TEST_P(TransmitRequest, AcceptsUpTo511BytesAtAnyAlignment) {
  const Board::Snapshot start = board_.board().snapshot();
  for (const std::size_t length : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 444u, 508u, 509u, 510u, 511u}) {
    for (std::uint32_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", offset " << offset);
      Restore(start);
      board_.set_bytes("TxBuffer", std::vector<std::uint8_t>(512, 0xAA));
      const std::string text = MakeText(length, offset);
      ASSERT_EQ(Queue(text, offset), 1u);
      // The first byte goes to the shift register at once and the second to the data
      // register, so a one-byte text is handed over before the call returns.
      if (length >= 2) {
        EXPECT_EQ(board_.u16("TxLength"), length);
      }
      EXPECT_EQ(board_.text("TxBuffer", 512), text + std::string(512 - length, '\0'));
      EXPECT_EQ(board_.wait_for_reply(), text);
      EXPECT_EQ(board_.u16("TxLength"), 0u);
      EXPECT_EQ(board_.u16("TxCounter"), 0u);
      EXPECT_FALSE(TransmitInterruptEnabled()) << "switched off once the text is handed over";
    }
  }
}

TEST_P(TransmitRequest, Refuses512BytesOrMoreAndSendsNothing) {
  const Board::Snapshot start = board_.board().snapshot();
  for (const std::size_t length : {512u, 513u, 700u}) {
    for (std::uint32_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", offset " << offset);
      Restore(start);
      const std::string text = MakeText(length, offset);
      ASSERT_EQ(Queue(text, offset), 0u);
      EXPECT_EQ(board_.u16("TxLength"), 0u);
      EXPECT_FALSE(TransmitInterruptEnabled());
      EXPECT_EQ(board_.text("TxBuffer", 512), text.substr(0, 512));
      EXPECT_EQ(board_.wait_for_reply(20 * kMs), "");
    }
  }
}

TEST_P(TransmitRequest, TextQueuedWhileAnotherIsSentFollowsItWhole) {
  const std::string first = MakeText(300, 1);
  const std::string second = "second text\r\n";
  ASSERT_EQ(Queue(first), 1u);
  ASSERT_EQ(board_.call("SendDataToBTM222", {board_.address("TxStatus_Buffer")}), 1u);
  ASSERT_EQ(Queue(second, 1), 1u);
  EXPECT_EQ(board_.wait_for_reply(2 * kPicosPerSecond), first + StatusText(0) + second);
}

class RepliesInWaiting : public ConnectedBoard {};

struct PileCase {
  std::string typed;  // paced: the later lines arrive while a reply waits for the help text
  std::string replies;
  std::string then;  // typed once those replies are out
  std::string then_reply;
  std::uint8_t leds;
};

TEST_P(RepliesInWaiting, BytesArrivingMeanwhileAreKeptOnlyAfterNonLedLines) {
  const Board::Snapshot start = board_.board().snapshot();
  const std::string help = HelpText();
  const std::vector<PileCase> cases = {
      // After an LED command the line is emptied once its reply is queued.
      {"?\r\nled_3_on\r\nled_4_on\r\n", help + kOk, "", "", 0x04},
      {"?\r\nled_all_on\r\nled_4_off\r\n", help + kOk, "", "", 0xFF},
      {"?\r\nled_9_on\r\nled_4_on\r\n", help + kError, "", "", 0x00},
      // After help, status and unrecognised lines it is emptied first.
      {"?\r\n?\r\nled_4_on\r\n", help + help + kOk, "", "", 0x08},
      {"?\r\nled_status\r\nled_4_on\r\n", help + StatusText(0) + kOk, "", "", 0x08},
      {"?\r\nxyz\r\nled_4_on\r\n", help + kError + kOk, "", "", 0x08},
      // Two lines that piled up are one line to the service loop.
      {"?\r\nxyz\r\nled_4_on\r\nled_5_on\r\n", help + kError + kError, "", "", 0x00},
      // Two backspaces that piled up go in one pass, taking nothing else.
      {"?\r\nxyz\r\nled_3_on\b\b", help + kError, "\r\n", kOk, 0x04},
  };
  for (const PileCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.typed));
    Restore(start);
    EXPECT_EQ(Send(c.typed), c.replies);
    if (!c.then.empty()) {
      EXPECT_EQ(Send(c.then), c.then_reply);
    }
    EXPECT_EQ(board_.wait_for_reply(50 * kMs), "") << "one reply per line";
    EXPECT_EQ(board_.leds(), c.leds);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, TransmitRequest, testing::ValuesIn(kClocks), ClockName);
INSTANTIATE_TEST_SUITE_P(Clocks, RepliesInWaiting, testing::ValuesIn(kClocks), ClockName);

}  // namespace
}  // namespace sim::firmware_test
