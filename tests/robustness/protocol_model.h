// A reference model of the LED command protocol as a terminal sees it, written from the
// protocol's tables and not from the firmware: the receive buffer with its length clamp and
// backspace rule, the command tests in their order, the replies and which bytes are discarded.
//
// LineModel is the buffer and the service loop with no notion of time: bytes go in, each pass
// of the loop comes out. LinkModel adds the one timing fact that changes what is discarded:
// the loop hands a reply over only when the previous one has left the transmit buffer, and
// bytes that arrive meanwhile are kept or dropped depending on the command.
#pragma once

#include <array>
#include <cstdint>
#include <compare>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace robust {

inline constexpr std::uint8_t kBs = 8;
inline constexpr std::uint8_t kLf = 10;
inline constexpr std::uint8_t kCr = 13;
inline constexpr std::uint8_t kDel = 127;

// The reply texts, byte for byte (the help text is code page 1250).
const std::string& help_text();
const std::string& ok_text();
const std::string& error_text();
// The status report for an LED mask (bit n-1 is LED n).
std::string status_text(std::uint8_t leds);

// When the loop empties the buffer relative to handing over the reply: LED commands empty it
// after the hand-over (bytes that came in while it waited are lost), the others before.
enum class Emptying : std::uint8_t { kAfterReply, kBeforeReply };

enum class Command : std::uint8_t {
  kLedOn,
  kLedOff,
  kLedInvert,
  kBadDigit,  // a single-LED command with no digit 1 to 8 at position 4
  kAllOn,
  kAllOff,
  kAllInvert,
  kHelp,
  kStatus,
  kUnknown,
};

struct LineOutcome {
  Command command;
  std::string reply;
  Emptying emptying;
  std::uint16_t length;  // bytes in the line, CR LF included
};

// What one pass of the service loop did.
struct Pass {
  enum class Kind : std::uint8_t { kNothing, kBackspace, kLine } kind = Kind::kNothing;
  LineOutcome line{};  // for kLine
};

class LineModel {
 public:
  static constexpr std::size_t kCapacity = 128;

  // The receive interrupt: one byte as the USART delivered it.
  void receive(std::uint8_t raw);
  // One pass of the service loop. For a line it carries out the LED operation and works out
  // the reply; the buffer is left as it is, for the caller to empty at the right moment.
  // `after_read`, when given, runs after each read of the count: the points at which the
  // receive interrupt can make the pass see a longer buffer than the read before. (Backspace
  // editing reads none of its own: it is indivisible.)
  Pass pass(const std::function<void()>& after_read = nullptr);
  void empty() { count_ = 0; }

  // The one byte whose effect depends on where it lands within a pass, not only on whether it
  // comes before or after: the buffer ends in an LF (no complete line), and the byte brings
  // the count to 127 and the clamp back to 125, where a CR stands two places before the end.
  // Between the loop's two reads of the count (the LF test on the old one, the CR test on the
  // new) it takes the buffer for a complete line.
  bool clamp_races(std::uint8_t raw) const;
  // The line test passed by that race: the held bytes handled as a line.
  LineOutcome take_as_line();

  std::uint16_t count() const { return count_; }
  std::uint8_t at(std::size_t i) const { return buffer_[i]; }
  std::string held() const;
  std::uint8_t leds() const { return leds_; }
  void set_leds(std::uint8_t leds) { leds_ = leds; }

  // Bytes lost inside the buffer: taken back by the length clamp or pushed out at the end of a
  // full buffer. (Bytes removed by backspace editing are counted as edits, not losses.)
  std::uint64_t clamped() const { return clamped_; }
  // Of those, bytes that arrived while a complete 127-byte line and one more byte waited.
  std::uint64_t pushed_out() const { return pushed_out_; }
  std::uint64_t backspaces() const { return backspaces_; }

 private:
  std::uint16_t read_count() const;
  bool byte_is(std::uint16_t n, std::size_t position_from_end, std::uint8_t value) const;
  LineOutcome classify() const;
  void carry_out(const LineOutcome& outcome);

  std::array<std::uint8_t, kCapacity> buffer_{};
  std::uint16_t count_ = 0;
  std::uint8_t leds_ = 0;
  std::uint64_t clamped_ = 0;
  std::uint64_t pushed_out_ = 0;
  std::uint64_t backspaces_ = 0;
  const std::function<void()>* after_read_ = nullptr;
};

// What the terminal and the board show once everything has settled.
struct Outcome {
  std::string replies;
  std::uint8_t leds = 0;
  std::string held;
  auto operator<=>(const Outcome&) const = default;
};

// Every outcome the protocol allows when `late` is received at some moment while the service
// loop deals with what `start` holds: before it looks, after any of its reads of the count,
// either side of a reply's hand-over and of the emptying, or once it has settled. Then `tail`
// is typed, each byte examined before the next. Replies count as sent at once.
std::vector<Outcome> arrival_outcomes(const LineModel& start, std::uint8_t late,
                                      const std::string& tail);
// The same with nothing arriving late.
Outcome settled_outcome(const LineModel& start, const std::string& tail);

// A reply as it leaves the board.
struct ModelReply {
  std::string text;
  Command command;
  sim::Picos decided;       // when the loop recognised the line
  sim::Picos first_byte;    // when its first byte starts on the wire (nominal)
  std::uint8_t leds_after;  // LED outputs once the command has been carried out
};

struct LinkTiming {
  sim::Picos frame;  // one 10-bit frame of the board's transmitter
  // The longest time the firmware takes, between two byte arrivals, to act on a line or to
  // finish a hand-over it waited for (tests, LED writes, the copy into the transmit buffer).
  // A byte that arrives within this of such a moment may be handled either way.
  sim::Picos slack;
};

class LinkModel {
 public:
  explicit LinkModel(LinkTiming timing) : timing_(timing) {}

  // Starts from a line already begun (or from the LED state the board has).
  LineModel& line() { return line_; }
  const LineModel& line() const { return line_; }

  // A byte whose reception completes at `at`. Calls come in time order.
  void receive(sim::Picos at, std::uint8_t raw);
  // Whether that byte would race the loop's line test (LineModel::clamp_races) while it polls.
  bool racing(sim::Picos at, std::uint8_t raw) const;
  // The byte landing between the line test's two reads of the count.
  void receive_between_reads(sim::Picos at, std::uint8_t raw);
  // Lets time pass to `now`: a hand-over waited for ends once the earlier reply has left.
  void advance(sim::Picos now);

  // Whether the firmware's handling of a byte that completes at `at` may depend on timing
  // finer than the model keeps: such a byte is either side of a moment the firmware acts.
  bool uncertain_at(sim::Picos at) const;
  // The earliest time from `at` on that is not uncertain.
  sim::Picos next_certain(sim::Picos at) const;

  bool waiting() const { return blocked_; }
  // When the transmitter has sent everything queued so far (nominal).
  sim::Picos line_idle_at() const { return shift_free_at_; }

  const std::vector<ModelReply>& replies() const { return replies_; }
  std::string sent() const;
  std::uint64_t received() const { return received_; }
  // Bytes discarded with a line because they arrived before the buffer was emptied.
  std::uint64_t discarded() const { return discarded_; }
  // Hand-overs that had to wait for an earlier reply to leave.
  std::uint64_t waits() const { return waits_; }

 private:
  struct Window {
    sim::Picos from;
    sim::Picos to;
  };
  void run_passes(sim::Picos now);
  void handle_line(const LineOutcome& line, sim::Picos now);
  void hand_over(const LineOutcome& outcome, sim::Picos now);
  void finish_line(const LineOutcome& outcome);
  void add_window(sim::Picos from, sim::Picos to);

  LinkTiming timing_;
  LineModel line_;
  bool blocked_ = false;
  LineOutcome pending_{};
  sim::Picos pending_decided_ = 0;
  sim::Picos ready_at_ = 0;       // TxLength back to 0: the last byte is in the shift register
  sim::Picos shift_free_at_ = 0;  // the last byte's stop bit has gone
  std::vector<ModelReply> replies_;
  std::deque<Window> windows_;
  std::uint64_t received_ = 0;
  std::uint64_t discarded_ = 0;
  std::uint64_t waits_ = 0;
};

}  // namespace robust
