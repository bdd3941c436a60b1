#include "protocol_model.h"

#include <algorithm>

namespace robust {

const std::string& help_text() {
  // Code page 1250: 0xB3 is l with stroke, 0xB9 a with ogonek, 0xEA e with ogonek, 0x9C s with
  // acute. Literals are split after each escape so that no following letter joins the hex.
  static const std::string text =
      "\r\n"
      "\t\t\t\t\tQuorel - Pelwarin\r\n"
      "\t\t\t\t\tled_x_inv   - prze\xB3\xB9"
      "cza diod\xEA"
      " led (x numer diody),\r\n"
      "\t\t\t\t\tled_x_on    - w\xB3\xB9"
      "cza diod\xEA"
      " led (x numer diody),\r\n"
      "\t\t\t\t\tled_x_off   - wy\xB3\xB9"
      "cza diod\xEA"
      " led (x numer diody),\r\n"
      "\t\t\t\t\tled_all_inv - prze\xB3\xB9"
      "cza stan wszystkich diod led,\r\n"
      "\t\t\t\t\tled_all_on  - w\xB3\xB9"
      "cza wszystkie diody led,\r\n"
      "\t\t\t\t\tled_all_off - wy\xB3\xB9"
      "cza wszystkie diody led,\r\n"
      "\t\t\t\t\tled_status  - informacja o stanie diod led,\r\n"
      "\t\t\t\t\t?           - wy\x9C"
      "wietla informacje.\r\n"
      "\t\t\t\t\t\r\n";
  return text;
}

const std::string& ok_text() {
  static const std::string text = "OK\r\n";
  return text;
}

const std::string& error_text() {
  static const std::string text = "ERROR\r\n";
  return text;
}

std::string status_text(std::uint8_t leds) {
  std::string text = "\r\nStatus diod LED:\r\n";
  for (int n = 1; n <= 8; ++n) {
    const bool on = (leds >> (n - 1)) & 1U;
    text += "Led" + std::to_string(n) + (on ? " - on \r\n" : " - off\r\n");
  }
  return text + "\r\n";
}

void LineModel::receive(std::uint8_t raw) {
  const auto byte = static_cast<std::uint8_t>(raw & 0x7F);
  if (count_ == kCapacity) {
    // Full behind a complete 127-byte line: the newest byte stays last, the one before it goes.
    buffer_[kCapacity - 2] = buffer_[kCapacity - 1];
    buffer_[kCapacity - 1] = byte;
    ++clamped_;
    ++pushed_out_;
    return;
  }
  buffer_[count_] = byte;
  ++count_;
  if (count_ == 127 && !(buffer_[125] == kCr && buffer_[126] == kLf)) {
    count_ = 125;
    clamped_ += 2;
  }
}

std::uint16_t LineModel::read_count() const {
  const std::uint16_t n = count_;
  if (after_read_ && *after_read_) (*after_read_)();
  return n;
}

bool LineModel::byte_is(std::uint16_t n, std::size_t position_from_end, std::uint8_t value) const {
  // A position before the start of the buffer matches nothing.
  if (n < position_from_end) return false;
  return buffer_[n - position_from_end] == value;
}

std::string LineModel::held() const {
  return std::string(buffer_.begin(), buffer_.begin() + count_);
}

namespace {

// A pattern position: an upper-case letter accepts either case, anything else is exact.
bool matches(const std::uint8_t* line, std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char want = pattern[i];
    if (want == '.') continue;  // not compared
    const auto got = static_cast<char>(line[i]);
    if (want >= 'A' && want <= 'Z') {
      if (got != want && got != want - 'A' + 'a') return false;
    } else if (got != want) {
      return false;
    }
  }
  return true;
}

bool is_led_digit(std::uint8_t b) {
  return b >= '1' && b <= '8';
}

}  // namespace

LineOutcome LineModel::classify() const {
  // The tests in their order; each reads the count afresh for its length comparison.
  const std::uint8_t* p = buffer_.data();
  const auto single = [&](std::uint16_t n, Command command) {
    if (!is_led_digit(p[4])) {
      return LineOutcome{Command::kBadDigit, error_text(), Emptying::kAfterReply, n};
    }
    return LineOutcome{command, ok_text(), Emptying::kAfterReply, n};
  };
  const auto all = [&](std::uint16_t n, Command command) {
    return LineOutcome{command, ok_text(), Emptying::kAfterReply, n};
  };
  std::uint16_t n = read_count();
  if (n == 10 && matches(p, "LED_._ON")) return single(n, Command::kLedOn);
  n = read_count();
  if (n == 11 && matches(p, "LED_._OFF")) return single(n, Command::kLedOff);
  n = read_count();
  if (n == 11 && matches(p, "LED_._INV")) return single(n, Command::kLedInvert);
  n = read_count();
  if (n == 12 && matches(p, "LED_ALL_ON")) return all(n, Command::kAllOn);
  n = read_count();
  if (n == 13 && matches(p, "LED_ALL_OFF")) return all(n, Command::kAllOff);
  n = read_count();
  if (n == 13 && matches(p, "LED_ALL_INV")) return all(n, Command::kAllInvert);
  n = read_count();
  if (n == 3 && p[0] == '?') return {Command::kHelp, help_text(), Emptying::kBeforeReply, n};
  n = read_count();
  // The CONN line is exact upper case; matches() would take "conn" too.
  if (n == 27 && p[0] == 'C' && p[1] == 'O' && p[2] == 'N' && p[3] == 'N') {
    return {Command::kHelp, help_text(), Emptying::kBeforeReply, n};
  }
  n = read_count();
  if (n == 12 && matches(p, "LED_STATUS")) {
    return {Command::kStatus, status_text(leds_), Emptying::kBeforeReply, n};
  }
  return {Command::kUnknown, error_text(), Emptying::kBeforeReply, count_};
}

bool LineModel::clamp_races(std::uint8_t raw) const {
  if (!byte_is(count_, 1, kLf) || byte_is(count_, 2, kCr)) return false;
  LineModel after = *this;
  after.receive(raw);
  return after.count_ < count_ && after.byte_is(after.count_, 2, kCr);
}

LineOutcome LineModel::take_as_line() {
  LineOutcome outcome = classify();
  carry_out(outcome);
  if (outcome.command == Command::kStatus) outcome.reply = status_text(leds_);
  return outcome;
}

void LineModel::carry_out(const LineOutcome& outcome) {
  const auto bit = static_cast<std::uint8_t>(1U << ((buffer_[4] - '1') & 7));
  switch (outcome.command) {
    case Command::kLedOn:
      leds_ |= bit;
      break;
    case Command::kLedOff:
      leds_ &= static_cast<std::uint8_t>(~bit);
      break;
    case Command::kLedInvert:
      leds_ ^= bit;
      break;
    case Command::kAllOn:
      leds_ = 0xFF;
      break;
    case Command::kAllOff:
      leds_ = 0;
      break;
    case Command::kAllInvert:
      leds_ = static_cast<std::uint8_t>(~leds_);
      break;
    default:
      break;
  }
}

Pass LineModel::pass(const std::function<void()>& after_read) {
  after_read_ = &after_read;
  Pass result;
  std::uint16_t n = read_count();
  bool complete = false;
  if (byte_is(n, 1, kLf)) {
    n = read_count();
    complete = byte_is(n, 2, kCr);
  }
  if (complete) {
    result = {Pass::Kind::kLine, classify()};
    carry_out(result.line);
    if (result.line.command == Command::kStatus) result.line.reply = status_text(leds_);
  } else {
    // The backspace test and the edit are one step to the interrupt: a byte that comes after
    // the test is held after the edited text.
    if (byte_is(count_, 1, kBs)) {
      ++backspaces_;
      if (count_ > 1) {
        buffer_[--count_] = 0;
        buffer_[--count_] = 0;
      } else {
        count_ = 0;
      }
      result.kind = Pass::Kind::kBackspace;
    }
    read_count();
  }
  after_read_ = nullptr;
  return result;
}

namespace {

// Runs the service loop until it has nothing to do, counting the points at which a byte can
// come in, and delivers `late` at point `at` (never, if `at` is past the last).
struct Settler {
  LineModel& model;
  std::string& replies;
  std::uint8_t late = 0;
  std::size_t at = 0;
  std::size_t point = 0;
  bool delivered = false;

  void mark() {
    if (!delivered && point == at) {
      delivered = true;
      model.receive(late);
    }
    ++point;
  }
  void settle() {
    mark();
    const std::function<void()> hook = [this] { mark(); };
    for (;;) {
      // The loop never stops polling: a pass that found nothing is followed by another when
      // a byte came in during it.
      const bool had = delivered;
      const Pass p = model.pass(hook);
      if (p.kind == Pass::Kind::kNothing) {
        if (had == delivered) return;
        continue;
      }
      if (p.kind != Pass::Kind::kLine) continue;
      if (p.line.emptying == Emptying::kBeforeReply) {
        model.empty();
        mark();
        replies += p.line.reply;
      } else {
        replies += p.line.reply;
        mark();
        model.empty();
      }
      mark();
    }
  }
};

void type_tail(LineModel& model, std::string& replies, const std::string& tail) {
  Settler quiet{model, replies, 0, static_cast<std::size_t>(-1)};
  for (const char c : tail) {
    model.receive(static_cast<std::uint8_t>(c));
    quiet.settle();
  }
}

}  // namespace

Outcome settled_outcome(const LineModel& start, const std::string& tail) {
  LineModel model = start;
  std::string replies;
  Settler quiet{model, replies, 0, static_cast<std::size_t>(-1)};
  quiet.settle();
  type_tail(model, replies, tail);
  return {replies, model.leds(), model.held()};
}

std::vector<Outcome> arrival_outcomes(const LineModel& start, std::uint8_t late,
                                      const std::string& tail) {
  std::vector<Outcome> outcomes;
  for (std::size_t at = 0;; ++at) {
    LineModel model = start;
    std::string replies;
    Settler settler{model, replies, late, at};
    settler.settle();
    const bool last = !settler.delivered;
    if (last) {
      model.receive(late);
      settler.at = settler.point;
      settler.delivered = true;
      settler.settle();
    }
    type_tail(model, replies, tail);
    Outcome outcome{replies, model.leds(), model.held()};
    if (std::find(outcomes.begin(), outcomes.end(), outcome) == outcomes.end()) {
      outcomes.push_back(outcome);
    }
    if (last) break;
  }
  std::sort(outcomes.begin(), outcomes.end());
  return outcomes;
}

void LinkModel::add_window(sim::Picos from, sim::Picos to) {
  windows_.push_back({from, to});
}

bool LinkModel::uncertain_at(sim::Picos at) const {
  // A blocked hand-over ends at ready_at_: that window is known before it comes.
  if (blocked_ && at >= ready_at_ && at < ready_at_ + 2 * timing_.slack) return true;
  return std::any_of(windows_.begin(), windows_.end(),
                     [at](const Window& w) { return at >= w.from && at < w.to; });
}

sim::Picos LinkModel::next_certain(sim::Picos at) const {
  sim::Picos t = at;
  for (bool moved = true; moved;) {
    moved = false;
    if (blocked_ && t >= ready_at_ && t < ready_at_ + 2 * timing_.slack) {
      t = ready_at_ + 2 * timing_.slack;
      moved = true;
    }
    for (const Window& w : windows_) {
      if (t >= w.from && t < w.to) {
        t = w.to;
        moved = true;
      }
    }
  }
  return t;
}

void LinkModel::hand_over(const LineOutcome& outcome, sim::Picos now) {
  const auto n = static_cast<sim::Picos>(outcome.reply.size());
  // The first byte goes into the shift register as soon as the line is free; each later one a
  // frame after the one before. TxLength returns to 0 when the last one has moved in.
  const sim::Picos first = std::max(now, shift_free_at_);
  replies_.push_back({outcome.reply, outcome.command, pending_decided_, first, line_.leds()});
  ready_at_ = first + (n - 1) * timing_.frame;
  shift_free_at_ = first + n * timing_.frame;
}

void LinkModel::finish_line(const LineOutcome& outcome) {
  if (outcome.emptying == Emptying::kAfterReply) {
    discarded_ += line_.count() - outcome.length;
    line_.empty();
  }
}

void LinkModel::handle_line(const LineOutcome& line, sim::Picos now) {
  add_window(now, now + 2 * timing_.slack);
  pending_decided_ = now;
  if (line.emptying == Emptying::kBeforeReply) line_.empty();
  if (ready_at_ > now) {
    // The previous reply is still in the transmit buffer: the loop waits in the hand-over.
    blocked_ = true;
    ++waits_;
    pending_ = line;
    return;
  }
  hand_over(line, now);
  finish_line(line);
}

void LinkModel::run_passes(sim::Picos now) {
  while (!blocked_) {
    const Pass p = line_.pass();
    if (p.kind == Pass::Kind::kNothing) return;
    if (p.kind == Pass::Kind::kLine) handle_line(p.line, now);
  }
}

void LinkModel::advance(sim::Picos now) {
  while (blocked_ && ready_at_ <= now) {
    const sim::Picos t = ready_at_;
    add_window(t, t + 2 * timing_.slack);
    blocked_ = false;
    hand_over(pending_, t);
    finish_line(pending_);
    run_passes(t);
  }
  // Forget windows long past.
  while (!windows_.empty() && windows_.front().to + timing_.frame < now) windows_.pop_front();
}

void LinkModel::receive(sim::Picos at, std::uint8_t raw) {
  advance(at);
  ++received_;
  line_.receive(raw);
  if (!blocked_) run_passes(at);
}

bool LinkModel::racing(sim::Picos at, std::uint8_t raw) const {
  if (!blocked_) return line_.clamp_races(raw);
  if (ready_at_ > at) return false;  // the loop is still waiting in the hand-over
  // The wait ends first: look at the buffer as the loop leaves it then. (No copy of the
  // replies so far, which a long run piles up.)
  LinkModel ahead(timing_);
  ahead.line_ = line_;
  ahead.blocked_ = blocked_;
  ahead.pending_ = pending_;
  ahead.pending_decided_ = pending_decided_;
  ahead.ready_at_ = ready_at_;
  ahead.shift_free_at_ = shift_free_at_;
  ahead.advance(at);
  return !ahead.blocked_ && ahead.line_.clamp_races(raw);
}

void LinkModel::receive_between_reads(sim::Picos at, std::uint8_t raw) {
  advance(at);
  ++received_;
  line_.receive(raw);
  if (blocked_) return;
  handle_line(line_.take_as_line(), at);
  if (!blocked_) run_passes(at);
}

std::string LinkModel::sent() const {
  std::string all;
  for (const ModelReply& r : replies_) all += r.text;
  return all;
}

}  // namespace robust
