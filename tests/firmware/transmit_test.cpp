// The transmit request SendDataToBTM222 and the replies it queues: what it accepts and
// refuses, texts at every alignment, back-to-back texts, and the bytes that arrive while a
// reply waits for the transmitter (kept or discarded depending on the line).
#include <algorithm>
#include <optional>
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

  // USART2 handler entries; with nothing received, each is a transmit interrupt.
  struct HandlerEntries : BoardObserver {
    void on_exception_entry(const ExceptionEvent& event) override {
      if (event.exception == Board::kUsart2Exception) ++count;
    }
    std::uint32_t count = 0;
  };

  // A peripheral register written by the core itself, through a two-instruction routine in free
  // RAM: str r1, [r0]; bx lr.
  void WriteRegister(std::uint32_t address, std::uint32_t value) {
    const std::uint16_t routine[] = {0x6001, 0x4770};
    ASSERT_TRUE(board_.board().cpu().write_memory(kStubAddress, routine, sizeof routine));
    Cpu& cpu = board_.board().cpu();
    cpu.begin_call(kStubAddress | 1u, {address, value});
    ASSERT_TRUE(board_.run_until([&] { return cpu.call_returned(); }, board_.now() + kMs));
    cpu.end_call();
  }

  static constexpr std::uint32_t kStubAddress = 0x2000'3000;
};

// One transmit interrupt per byte and one more that ends the text: enabled once the text is
// queued, switched off by the last, which leaves TxCounter and TxLength at 0.
TEST_P(TransmitRequest, TextOfNBytesTakesNPlusOneTransmitInterrupts) {
  const Board::Snapshot start = board_.board().snapshot();
  for (const std::size_t length : {0u, 1u, 2u, 5u, 444u}) {
    SCOPED_TRACE(length);
    Restore(start);
    HandlerEntries entries;
    board_.board().add_observer(&entries);
    const std::string text = MakeText(length, 3);
    ASSERT_EQ(Queue(text), 1u);
    if (length >= 2) {
      EXPECT_TRUE(TransmitInterruptEnabled()) << "the last byte is still to be handed over";
    }
    EXPECT_EQ(board_.wait_for_reply(), text);
    board_.board().remove_observer(&entries);
    EXPECT_EQ(entries.count, length + 1);
    EXPECT_FALSE(TransmitInterruptEnabled());
    EXPECT_EQ(board_.u16("TxCounter"), 0u);
    EXPECT_EQ(board_.u16("TxLength"), 0u);
  }
}

// The handler acts on a source only when it is enabled and its flag is up, whichever the
// other: a flag without its enable bit is left alone.
TEST_P(TransmitRequest, HandlerActsOnlyOnEnabledSourcesWithTheirFlagUp) {
  struct StatusCase {
    std::uint32_t enable;  // RXNEIE or TXEIE
    bool flag;
    bool enabled;
  };
  const StatusCase cases[] = {
      {Usart::kRxneie, true, true},   {Usart::kRxneie, true, false}, {Usart::kRxneie, false, true},
      {Usart::kRxneie, false, false}, {Usart::kTxeie, true, true},   {Usart::kTxeie, true, false},
      {Usart::kTxeie, false, true},   {Usart::kTxeie, false, false},
  };
  const std::uint32_t cr1 = kUsart2Base + Usart::kCr1;
  const std::uint32_t dr = kUsart2Base + Usart::kDr;
  const Board::Snapshot start = board_.board().snapshot();
  for (const StatusCase& c : cases) {
    const bool receive = c.enable == Usart::kRxneie;
    SCOPED_TRACE(testing::Message() << (receive ? "RXNE" : "TXE") << (c.flag ? " up" : " down")
                                    << (c.enabled ? ", enabled" : ", disabled"));
    Restore(start);
    // The handler is called as a routine, with its interrupt held off in the NVIC.
    board_.board().cpu().system_control().write(SystemControl::kIcer + 4, 1u << (kUsart2Irq - 32),
                                                4);
    // A text waiting to be sent, its transmit interrupt not yet enabled.
    board_.set_bytes("TxBuffer", {'a', 'b', 'c'});
    board_.set_u16("TxLength", 3);
    const std::uint32_t others = board_.board().usart2().cr1() & ~(Usart::kRxneie | Usart::kTxeie);
    ASSERT_NO_FATAL_FAILURE(WriteRegister(cr1, others | (c.enabled ? c.enable : 0)));
    if (receive && c.flag) board_.board().receive_on_usart2_now('q');
    if (!receive && !c.flag) {
      // The first byte goes on to the shift register, the second waits in DR.
      ASSERT_NO_FATAL_FAILURE(WriteRegister(dr, 'x'));
      ASSERT_NO_FATAL_FAILURE(WriteRegister(dr, 'y'));
      ASSERT_EQ(board_.board().usart2().sr() & Usart::kTxe, 0u);
    }
    board_.call("USART2_IRQHandler");
    const bool acts = c.flag && c.enabled;
    if (receive) {
      EXPECT_EQ(board_.u16("RxCounter"), acts ? 1u : 0u);
      if (acts) {
        EXPECT_EQ(board_.u8("RxBuffer"), 'q');
      }
    }
    EXPECT_EQ(board_.u16("TxCounter"), !receive && acts ? 1u : 0u);
    EXPECT_EQ(board_.u16("TxLength"), 3u);
  }
}

// A byte arriving at every instruction of a transmit request, and the earlier text's end at
// every instruction of its wait: the text always goes out whole, the byte is always held, and
// the link ends idle. Enabling the transmit interrupt before TxLength is stored loses the text
// (the interrupt, taken at once, finds nothing to send and switches itself off).
TEST_P(TransmitRequest, RequestIsWholeWhateverInstructionAnInterruptComesAt) {
  Cpu& cpu = board_.board().cpu();
  const std::uint32_t text = board_.address("TxStatus_Buffer");  // a word-aligned text
  const std::string expected = StatusText(0);
  const auto finish = [&](const std::string& before) {
    ASSERT_TRUE(board_.run_until([&] { return cpu.call_returned(); }, board_.now() + 100 * kMs));
    EXPECT_EQ(cpu.end_call(), 1u);
    EXPECT_EQ(board_.wait_for_reply(), before + expected);
    EXPECT_EQ(board_.u16("TxLength"), 0u);
    EXPECT_EQ(board_.u16("TxCounter"), 0u);
    EXPECT_FALSE(TransmitInterruptEnabled());
  };

  const Board::Snapshot idle = board_.board().snapshot();
  bool byte_during_call = false;
  for (std::uint64_t k = 0; k < 600; ++k) {
    SCOPED_TRACE(testing::Message() << "byte after " << k << " instructions");
    Restore(idle);
    cpu.begin_call(board_.address("SendDataToBTM222"), {text});
    board_.receive_interrupt_after(k, 'y');
    byte_during_call |= !cpu.call_returned();
    finish("");
    EXPECT_EQ(Held(), "y");
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_TRUE(byte_during_call);

  // "ab": when the call returns, b waits in DR while a is on the line; the interrupt that ends
  // the text comes once b moves on.
  Restore(idle);
  ASSERT_EQ(Queue("ab"), 1u);
  const Board::Snapshot sending = board_.board().snapshot();
  const std::uint64_t from = cpu.cycles();
  ASSERT_TRUE(board_.run_until([&] { return board_.u16("TxLength") == 0; }, board_.now() + kMs));
  const std::uint64_t ends = cpu.cycles() - from;
  ASSERT_GT(ends, 300u);
  for (std::uint64_t lead = 0; lead < 300; ++lead) {
    SCOPED_TRACE(testing::Message() << "call " << lead << " instructions before the end");
    Restore(sending);
    board_.run_instructions(ends - lead);
    cpu.begin_call(board_.address("SendDataToBTM222"), {text});
    finish("ab");
    if (testing::Test::HasFailure()) break;
  }
}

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

// The text is read one byte at a time up to its NUL, and no further: a read watchpoint on the
// bytes after the NUL (the rest of its word and the word after) never fires, whatever the
// text's length and alignment. Of a text too long to take, nothing past its 513th byte is read.
TEST_P(TransmitRequest, ReadsNothingPastTheNulOrThe513thByte) {
  Cpu& cpu = board_.board().cpu();
  const Board::Snapshot start = board_.board().snapshot();
  for (const std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 118u, 444u, 511u, 512u, 600u}) {
    for (std::uint32_t offset = 0; offset < 4; ++offset) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", offset " << offset);
      Restore(start);
      const std::string with_nul = MakeText(length, offset) + '\0';
      const std::uint32_t text = kTextAddress + offset;
      ASSERT_TRUE(
          cpu.write_memory(text, with_nul.data(), static_cast<std::uint32_t>(with_nul.size())));
      // The first byte that must stay unread: the one after the NUL, or the 514th.
      const auto unread = static_cast<std::uint32_t>(std::min<std::size_t>(length + 1, 513));
      cpu.set_watchpoints({{text + unread, 8, true, false}});
      cpu.set_debug_enabled(true);
      cpu.begin_call(board_.address("SendDataToBTM222"), {text});
      board_.run_until([&] { return cpu.call_returned() || cpu.debug_stop().has_value(); },
                       board_.now() + kMs);
      const std::optional<Cpu::DebugStop> stop = cpu.debug_stop();
      cpu.clear_debug_stop();
      cpu.set_watchpoints({});
      ASSERT_FALSE(stop.has_value()) << "read 0x" << std::hex << stop->address << ", 0x"
                                     << stop->address - text << " bytes into the text";
      ASSERT_TRUE(cpu.call_returned());
      EXPECT_EQ(cpu.end_call(), length < 512 ? 1u : 0u);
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
