#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sim {
namespace {

// The bit time is cut to whole picoseconds before it is multiplied: 1e12 / 19200 gives 52'083'333,
// times 10 is 520'833'330.
constexpr Picos kByte = 520'833'330;  // 10 bit times at 19200 baud

// The terminal with its sending line collected.
struct Sender {
  Terminal terminal;
  std::vector<Terminal::TimedByte> left;

  Sender() {
    terminal.sent.connect([this](std::uint8_t byte, Picos at) { left.push_back({at, byte}); });
  }
  // Bytes that left since the last call.
  std::vector<Terminal::TimedByte> take_due_bytes() { return std::exchange(left, {}); }
  std::vector<Terminal::TimedByte> run_until(Picos t) {
    // Steps from event to event instead of jumping to t; it ends because an idle terminal reports
    // a next event later than t.
    for (Picos at = terminal.next_event(); at <= t; at = terminal.next_event()) {
      terminal.advance(at);
    }
    return take_due_bytes();
  }
};

TEST(TerminalSending, BytesLeaveOnePerByteTime) {
  Sender sender;
  Terminal& terminal = sender.terminal;
  EXPECT_EQ(terminal.byte_time(), kByte);
  terminal.send("ab", 1'000);
  terminal.send("c", 2'000);  // queued behind the others
  const auto left = sender.run_until(kPicosPerSecond);
  const std::vector<Terminal::TimedByte> expected{
      {1'000, 'a'}, {1'000 + kByte, 'b'}, {1'000 + 2 * kByte, 'c'}};
  EXPECT_EQ(left, expected);
  EXPECT_FALSE(terminal.sending());

  // After a pause the next byte leaves at once.
  terminal.send("d", 5 * kPicosPerSecond);
  EXPECT_EQ(sender.take_due_bytes(),
            (std::vector<Terminal::TimedByte>{{5 * kPicosPerSecond, 'd'}}));
}

TEST(TerminalSending, NothingLeavesEarly) {
  Sender sender;
  Terminal& terminal = sender.terminal;
  terminal.send("xy", 0);
  EXPECT_EQ(sender.take_due_bytes().size(), 1u);
  terminal.advance(kByte - 1);
  EXPECT_TRUE(sender.take_due_bytes().empty());
  EXPECT_EQ(terminal.next_event(), kByte);
}

TEST(TerminalReceiving, KeepsBytesWithTheirTimes) {
  Terminal terminal;
  EXPECT_EQ(terminal.quiet_since(), 0u);
  terminal.receive({'O', 'K'}, 100);
  // An empty batch adds no entry, so the carriage return still lands at index 2.
  terminal.receive({}, 150);
  terminal.receive({'\r', '\n'}, 200);
  EXPECT_EQ(terminal.received_text(), "OK\r\n");
  EXPECT_EQ(terminal.received().at(1), (Terminal::TimedByte{100, 'K'}));
  EXPECT_EQ(terminal.received().at(2), (Terminal::TimedByte{200, '\r'}));
  EXPECT_EQ(terminal.quiet_since(), 200u);
}

// A session at line rate runs for hours: the log keeps its latest bytes, in order and at the
// right count, and a snapshot put back cuts it to its own count, even one older than any byte
// still kept.
TEST(TerminalReceiving, ALongSessionKeepsItsLatestBytes) {
  constexpr std::uint64_t kKept = Terminal::kReceivedKept;
  const auto byte = [](std::uint64_t n) {
    return Terminal::TimedByte{n, static_cast<std::uint8_t>(n % 251)};
  };
  const auto check_tail = [&](const Terminal& t, std::uint64_t count) {
    ASSERT_EQ(t.received_count(), count);
    const auto& kept = t.received();
    ASSERT_FALSE(kept.empty());
    ASSERT_LE(kept.size(), 2 * kKept);
    EXPECT_EQ(kept.front(), byte(count - kept.size()));
    EXPECT_EQ(kept.back(), byte(count - 1));
  };
  Terminal terminal;
  const auto receive_to = [&](std::uint64_t count) {
    for (std::uint64_t n = terminal.received_count(); n < count; ++n) {
      terminal.receive_byte(byte(n).data, byte(n).at);
    }
  };
  receive_to(kKept / 2);
  const Terminal early = terminal;
  receive_to(4 * kKept + 100);
  const Terminal late = terminal;
  receive_to(4 * kKept + 500);
  check_tail(terminal, 4 * kKept + 500);
  EXPECT_GE(terminal.received().size(), kKept);

  terminal = late;
  check_tail(terminal, 4 * kKept + 100);
  terminal = early;  // its bytes were dropped since
  EXPECT_EQ(terminal.received_count(), kKept / 2);
  EXPECT_TRUE(terminal.received().empty());
  receive_to(kKept / 2 + 1);
  check_tail(terminal, kKept / 2 + 1);
  EXPECT_EQ(terminal.received().size(), 1u);
}

}  // namespace
}  // namespace sim
