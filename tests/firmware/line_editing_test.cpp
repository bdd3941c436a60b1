// How received bytes become a line: backspace editing (and DEL, which is no backspace), the
// 7-bit reduction, the length clamp of a line that never ends, and a backspace edit that a
// byte arriving at any instruction cannot tear.
#include <algorithm>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace sim::firmware_test {
namespace {

class LineEditing : public ConnectedBoard {};

struct TypedCase {
  std::string typed;  // one byte after the other, each examined as it arrives
  std::string reply;
  bool led3;
};

TEST_P(LineEditing, BackspaceTakesItselfAndTheByteBeforeIt) {
  const Board::Snapshot start = board_.board().snapshot();
  const std::vector<TypedCase> cases = {
      {"led_3_onx\b\r\n", kOk, true},
      {"led_4\b3_on\r\n", kOk, true},
      {"led_3_onxy\b\b\r\n", kOk, true},
      {"\bled_3_on\r\n", kOk, true},   // alone in the buffer, it empties it
      {"x\bled_3_on\r\n", kOk, true},  // one byte and a backspace leave nothing
      {"led_3_on\b\b\r\n", kError, false},
      {"led_3_onx\x7F\r\n", kError, false},  // DEL is an ordinary byte
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.typed));
    Restore(start);
    EXPECT_EQ(Send(c.typed), c.reply);
    EXPECT_EQ(board_.led(3), c.led3);
    ExpectOnlyUsart2InterruptEnabled();  // the edit holds USART2's off and enables it alone
  }
  for (const std::string typed : {"\b", "x\b"}) {
    Restore(start);
    EXPECT_EQ(Send(typed), "") << "editing sends nothing";
    EXPECT_EQ(board_.u16("RxCounter"), 0u);
    ExpectOnlyUsart2InterruptEnabled();
  }
}

TEST_P(LineEditing, BytesLoseTheirEighthBit) {
  const Board::Snapshot start = board_.board().snapshot();
  const std::vector<TypedCase> cases = {
      {"\xEC\xE5\xE4\xDF\xB3\xDF\xEF\xEE\x8D\x8A", kOk, true},  // led_3_on CR LF, bit 7 set
      {"led_3_onx\x88\r\n", kOk, true},                         // 0x88 is a backspace
      {"led_3_o\xCE\r\n", kOk, true},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.typed));
    Restore(start);
    EXPECT_EQ(Send(c.typed), c.reply);
    EXPECT_EQ(board_.led(3), c.led3);
  }
  Restore(start);
  EXPECT_EQ(Send("\xC1\xFF"), "");
  EXPECT_EQ(Held(), "A\x7F");
}

struct ClampCase {
  std::string typed;
  std::uint16_t count;  // RxCounter afterwards
  std::string reply;
};

TEST_P(LineEditing, LineThatNeverEndsIsClampedAt125Bytes) {
  const Board::Snapshot start = board_.board().snapshot();
  const std::string text125(125, 'a');
  const std::vector<ClampCase> cases = {
      {std::string(127, 'a'), 125, ""},
      {std::string(128, 'a'), 126, ""},
      // From there on the count alternates between 125 and 126.
      {std::string(300, 'a'), 126, ""},
      {std::string(301, 'a'), 125, ""},
      {text125 + "\r\n", 0, kError},  // the longest line that completes: 127 bytes
      {text125 + "\rx", 125, ""},
      {text125 + "x\n", 125, ""},
      // With 126 or more bytes of text the CR LF completes a line only after an odd number.
      {std::string(126, 'a') + "\r\n", 126, ""},
      {std::string(127, 'a') + "\r\n", 0, kError},
  };
  for (const ClampCase& c : cases) {
    SCOPED_TRACE(c.typed.size());
    Restore(start);
    EXPECT_EQ(Send(c.typed), c.reply);
    EXPECT_EQ(board_.u16("RxCounter"), c.count);
  }
}

// While the service loop waits to hand over a reply, a complete 127-byte line and more bytes
// can pile up: the count stops at 128, the latest two bytes stay at the end, and nothing is
// stored beyond the buffer.
TEST_P(LineEditing, FullBufferKeepsTakingItsLatestBytes) {
  const std::uint32_t after_buffer = board_.address("RxBuffer") + 128;
  std::uint32_t beyond = 0;
  ASSERT_TRUE(board_.board().cpu().read_memory(after_buffer, &beyond, 4));
  const Board::Snapshot start = board_.board().snapshot();

  struct FullCase {
    std::string then;  // typed once the wait is over
    std::string reply;
    std::uint16_t count;
  };
  const std::vector<FullCase> cases = {
      {"\r\n", kError, 0},   // a line end still completes the full buffer
      {"\b", "", 126},       // and a backspace still reaches its end
      {"w\b\n", kError, 0},  // the backspace removes w, the LF lands after the CR
  };
  for (const FullCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.then));
    Restore(start);
    // "?" starts the help text; "xyz" then waits in the transmit request for it to finish.
    board_.type("?\r\nxyz\r\n" + std::string(125, 'a') + "\r\nz");
    board_.run_for(100 * kMs);
    ASSERT_EQ(board_.u16("RxCounter"), 128u);
    EXPECT_EQ(board_.text("RxBuffer", 128).substr(124), "a\r\nz");
    ASSERT_EQ(board_.wait_for_reply(), HelpText() + kError);
    EXPECT_EQ(board_.u16("RxCounter"), 128u) << "no line end at the end: the line waits";
    EXPECT_EQ(Send(c.then), c.reply);
    EXPECT_EQ(board_.u16("RxCounter"), c.count);
    std::uint32_t now = 0;
    ASSERT_TRUE(board_.board().cpu().read_memory(after_buffer, &now, 4));
    EXPECT_EQ(now, beyond) << "a byte was stored past RxBuffer";
  }
}

// A byte that arrives at any instruction around a backspace edit is neither lost nor removed
// in place of the backspace or the byte before it: the edit happens wholly before or wholly
// after the byte.
TEST_P(LineEditing, BackspaceEditIsOneStepToTheReceiveInterrupt) {
  ASSERT_EQ(Send("led_3_onx"), "");
  // From the return of the handler that stored the backspace: a byte before that would find
  // the backspace still in DR and be lost to an overrun, as on the chip.
  board_.board().receive_on_usart2_now('\b');
  board_.run_instructions(1);
  ASSERT_EQ(board_.board().cpu().current_exception(), Board::kUsart2Exception);
  while (board_.board().cpu().current_exception() != 0) board_.run_instructions(1);
  const Board::Snapshot backspace_received = board_.board().snapshot();
  const std::string edit_then_byte = "led_3_ony";
  const std::string byte_then_no_edit = "led_3_onx\by";
  bool edited_before = false;
  bool byte_before = false;
  for (std::uint64_t k = 0; k <= 200; ++k) {
    SCOPED_TRACE(k);
    Restore(backspace_received);
    board_.receive_interrupt_after(k, 'y');
    board_.run_for(2 * kMs);
    const std::string held = Held();
    EXPECT_TRUE(held == edit_then_byte || held == byte_then_no_edit) << held;
    ExpectOnlyUsart2InterruptEnabled();
    edited_before |= held == edit_then_byte;
    byte_before |= held == byte_then_no_edit;
  }
  EXPECT_TRUE(edited_before && byte_before) << "the sweep covers the edit";
}

INSTANTIATE_TEST_SUITE_P(Clocks, LineEditing, testing::ValuesIn(kClocks), ClockName);

}  // namespace
}  // namespace sim::firmware_test
