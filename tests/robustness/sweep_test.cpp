// Interrupt-point sweeps over the places where the service loop and the receive interrupt
// meet. Each case types a beginning, lets the trigger bytes arrive, and from the moment the
// last trigger byte's interrupt returns takes the receive interrupt once more (with `late`)
// after every instruction count until the loop has settled; around the end of a wait for an
// earlier reply as well. Every run must end in one of the outcomes the reference model allows
// for `late` arriving at some point of the loop's handling, with no fault, no store outside
// the link buffers and the stack, and every reply whole and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "protocol_model.h"
#include "fuzz_stream.h"
#include "service_board.h"
#include "sweep.h"

namespace robust {
namespace {

ServiceBoard& shared_board() {
  static ServiceBoard board;
  return board;
}

// Untimed typing into the model: every byte examined before the next, replies sent at once.
void model_type(LineModel& model, std::string& replies, const std::string& bytes) {
  for (const char c : bytes) {
    model.receive(static_cast<std::uint8_t>(c));
    for (Pass p = model.pass(); p.kind != Pass::Kind::kNothing; p = model.pass()) {
      if (p.kind != Pass::Kind::kLine) continue;
      replies += p.line.reply;
      model.empty();
    }
  }
}

struct LineSweepCase {
  const char* name;
  std::string setup;    // typed and answered first
  std::string trigger;  // then these, one per frame
  char late;
  std::string tail;  // typed once everything has settled, to show the outcome
};

void PrintTo(const LineSweepCase& c, std::ostream* os) {
  *os << c.name;
}

std::string describe(const Outcome& o) {
  return "replies \"" +
         printable(o.replies.size() > 60
                       ? o.replies.substr(0, 28) + "..." + o.replies.substr(o.replies.size() - 28)
                       : o.replies) +
         "\" (" + std::to_string(o.replies.size()) + " bytes), LEDs " + std::to_string(o.leds) +
         ", held \"" + printable(o.held) + "\"";
}

class LineSweep : public testing::TestWithParam<LineSweepCase> {};

TEST_P(LineSweep, EveryInterruptPointEndsAsTheProtocolAllows) {
  const LineSweepCase& c = GetParam();
  ServiceBoard& sb = shared_board();
  sb.restore(sb.ready());
  const std::size_t base = sb.received_size();

  LineModel model;
  std::string before;  // replies the model sends before the late byte can matter
  sb.type_and_settle(c.setup);
  model_type(model, before, c.setup);
  ASSERT_EQ(sb.received_since(base), before) << "setup";
  ASSERT_EQ(sb.held(), model.held()) << "setup";
  for (std::size_t i = 0; i < c.trigger.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(c.trigger[i]);
    sb.deliver(byte);
    if (i + 1 == c.trigger.size()) {
      model.receive(byte);
    } else {
      model_type(model, before, std::string(1, c.trigger[i]));
      sb.board().run_for(kFrame);
    }
  }
  const std::vector<Outcome> allowed =
      arrival_outcomes(model, static_cast<std::uint8_t>(c.late), c.tail);

  const sim::Board::Snapshot start = sb.board().snapshot();
  const std::vector<std::uint8_t> ram = sb.guarded_ram();
  const std::uint16_t pending = sb.tx_length();
  Region region;
  add_range(region, 0, 0, until_thread_quiet(sb) + 64);
  if (pending != 0) {
    // The loop waits for the reply being sent: sweep around the moment it is handed back.
    sb.restore(start);
    const std::uint64_t back = instructions_until(
        sb, [&] { return sb.tx_length() != pending; }, 400'000'000);
    add_range(region, back, 64, until_thread_quiet(sb) + 64);
  }

  std::vector<bool> seen(allowed.size());
  const auto check = [&]() -> std::string {
    sb.settle();
    sb.type_and_settle(c.tail);
    if (std::string bad = sb.health(); !bad.empty()) return bad;
    if (std::string bad = sb.guarded_difference(ram, sb.guarded_ram()); !bad.empty()) return bad;
    const Outcome got{sb.received_since(base), sb.board().leds(), sb.held()};
    std::string choices;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      const Outcome whole{before + allowed[i].replies, allowed[i].leds, allowed[i].held};
      if (got == whole) {
        seen[i] = true;
        return "";
      }
      choices += "\n    " + describe(whole);
    }
    return "got " + describe(got) + "; allowed:" + choices;
  };
  const SweepReport report = sweep(sb, start, region, static_cast<std::uint8_t>(c.late), check);
  std::printf(
      "[ sweep    ] %s: %llu interrupt points (%llu more inside handlers), %zu of %zu "
      "allowed outcomes seen\n",
      c.name, static_cast<unsigned long long>(report.points),
      static_cast<unsigned long long>(report.handler_points),
      static_cast<std::size_t>(std::count(seen.begin(), seen.end(), true)), allowed.size());
  EXPECT_GT(report.points, 0U);
  for (const std::string& failure : report.failures) ADD_FAILURE() << failure;
}

const std::string k124(124, 'x');
const std::string k125(125, 'x');

INSTANTIATE_TEST_SUITE_P(
    Points, LineSweep,
    testing::Values(
        // Backspace editing: the edit must look indivisible to the interrupt.
        LineSweepCase{"BackspaceAfterText", "led_3_ox", "\b", 'n', "\r\n"},
        LineSweepCase{"BackspaceAsFirstByte", "", "\b", '?', "\r\n"},
        LineSweepCase{"BackspaceAfterOneByte", "x", "\b", '?', "\r\n"},
        LineSweepCase{"BackspaceThenBackspace", "led_1_onab", "\b", '\b', "\r\n"},
        LineSweepCase{"BackspaceThenLineEnd", "led_2_on\rx", "\b", '\n', "\r\n"},
        // The length clamp from 127 back to 125, and the one byte past a waiting line.
        LineSweepCase{"ClampLongestLine", k125, "\r", '\n', ""},
        LineSweepCase{"ClampTakesBack", k125, "\n", '\r', "\r\n"},
        LineSweepCase{"ClampTakesLineEndBack", k124 + "\r", "\n", 'z', "\r\n"},
        LineSweepCase{"ClampAlternating", std::string(127, 'y'), "a", 'b', "\r\n"},
        LineSweepCase{"ByteBehindLongestLine", k125 + "\r", "\n", 'q', "\r\n"},
        // An LF at 125 with a CR two places before the clamped count: a byte that the clamp
        // takes back between the loop's two reads of the count.
        LineSweepCase{"ClampBetweenLineEndReads", std::string(123, 'x') + "\ry", "\n", 'z', "\r\n"},
        // The complete-line tests: a byte that arrives while the loop compares lengths.
        LineSweepCase{"LineLedOn", "led_3_on\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineLedOff", "led_all_on\r\nled_5_off\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineLedInvert", "led_8_inv\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineBadDigit", "led_9_on\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineAllOn", "led_all_on\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineAllOff", "led_all_on\r\nled_all_off\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineAllInvert", "led_2_on\r\nled_all_inv\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineHelp", "?\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineConn", "CONN 00:12:6F:3B:A2:7C xyz\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineStatus", "led_4_on\r\nled_status\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineUnknown", "hello\r", "\n", 'z', "\r\n"},
        LineSweepCase{"LineEmpty", "\r", "\n", '\b', "\r\n"},
        // The hand-over in SendDataToBTM222 while an earlier reply is still going out.
        LineSweepCase{"HandOverLedAfterHelp", "", "?\r\nled_1_on\r\n", 'z', "\r\n"},
        LineSweepCase{"HandOverStatusAfterHelp", "", "?\r\nled_status\r\n", 'z', "\r\n"},
        LineSweepCase{"HandOverUnknownAfterStatus", "", "led_status\r\nabc\r\n", 'z', "\r\n"},
        LineSweepCase{"HandOverBadDigitAfterStatus", "", "led_status\r\nled_0_inv\r\n", '\b',
                      "\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace robust

namespace robust {
namespace {

// The transmit request called with texts of our own, one straight after the other as the
// service loop would call it: with an earlier reply still going out or not, an empty text
// among them, one too long to be taken. The receive interrupt is taken at every point of the
// calls; the terminal must get every accepted text whole and in order, and the link must end
// up idle with the late byte held.
struct HandOverCase {
  const char* name;
  std::string draws;  // a line typed first: its reply is still being sent when the calls begin
  std::vector<std::string> texts;
};

void PrintTo(const HandOverCase& c, std::ostream* os) {
  *os << c.name;
}

// Nothing queued, nothing counted and the transmit interrupt off.
bool transmitter_idle(ServiceBoard& sb) {
  return sb.tx_length() == 0 && sb.tx_counter() == 0 &&
         (sb.board().usart2().cr1() & sim::Usart::kTxeie) == 0;
}

bool call_over(const sim::Board& board) {
  const std::uint32_t pc = board.cpu().pc();
  return board.cpu().call_returned() ||
         (pc >= sim::Cpu::kCallReturn && pc < sim::Cpu::kCallReturn + 0x400);
}

class Calls {
 public:
  Calls(ServiceBoard& sb, const std::vector<std::string>& texts) : sb_(sb) {
    // The texts go in RAM the firmware does not use, above its zeroed data.
    std::uint32_t next = (sb.symbol("_ebss") + 0x100) & ~3u;
    for (const std::string& text : texts) {
      at_.push_back(next);
      sb.board().cpu().write_memory(next, text.c_str(),
                                    static_cast<std::uint32_t>(text.size() + 1));
      next += static_cast<std::uint32_t>(text.size() + 4) & ~3u;
    }
  }

  // The reference run, instruction by instruction: where each call returns, and every
  // instruction count at which the link's state changed.
  void measure(std::vector<std::uint64_t>& changes) {
    sim::Board& board = sb_.board();
    std::vector<std::uint8_t> last = thread_state(sb_);
    std::uint64_t spent = 0;
    for (const std::uint32_t text : at_) {
      board.cpu().begin_call(sb_.symbol("SendDataToBTM222"), {text});
      while (!call_over(board)) {
        board.run_instructions(1);
        ++spent;
        std::vector<std::uint8_t> state = thread_state(sb_);
        if (state != last) {
          changes.push_back(spent);
          last = std::move(state);
        }
      }
      board.cpu().end_call();
      returns_.push_back(spent);
    }
  }
  std::uint64_t length() const { return returns_.back(); }

  // The calls with the receive interrupt taken `k` instructions into them. False when that
  // point lies inside a handler (the same point as the handler's end).
  bool run(std::uint64_t k, std::uint8_t late, std::vector<std::uint32_t>& results) {
    sim::Board& board = sb_.board();
    std::uint64_t from = 0;
    for (std::size_t i = 0; i < at_.size(); ++i) {
      board.cpu().begin_call(sb_.symbol("SendDataToBTM222"), {at_[i]});
      if (k >= from && k < returns_[i]) {
        board.run_instructions(k - from);
        if (board.cpu().current_exception() != 0) {
          board.cpu().end_call();
          return false;
        }
        where_ = board.image().describe(board.cpu().pc());
        board.receive_on_usart2_now(late);
      }
      board.run_until([&] { return call_over(board); }, board.now() + sim::kPicosPerSecond);
      results.push_back(board.cpu().end_call());
      from = returns_[i];
    }
    if (k >= from) {
      board.run_instructions(k - from);
      if (board.cpu().current_exception() != 0) return false;
      where_ = board.image().describe(board.cpu().pc());
      board.receive_on_usart2_now(late);
    }
    return true;
  }
  // The calls with no interrupt of the sweep's own.
  void run(std::vector<std::uint32_t>& results) {
    sim::Board& board = sb_.board();
    for (const std::uint32_t text : at_) {
      board.cpu().begin_call(sb_.symbol("SendDataToBTM222"), {text});
      board.run_until([&] { return call_over(board); }, board.now() + sim::kPicosPerSecond);
      results.push_back(board.cpu().end_call());
    }
  }
  const std::string& where() const { return where_; }

 private:
  ServiceBoard& sb_;
  std::vector<std::uint32_t> at_;
  std::vector<std::uint64_t> returns_;
  std::string where_;
};

class HandOverSweep : public testing::TestWithParam<HandOverCase> {};

TEST_P(HandOverSweep, EveryAcceptedTextLeavesWholeAndInOrder) {
  const HandOverCase& c = GetParam();
  ServiceBoard& sb = shared_board();
  sim::Board& board = sb.board();
  sb.restore(sb.ready());
  const std::size_t base = sb.received_size();

  std::string expected;
  if (!c.draws.empty()) {
    LineModel model;
    model_type(model, expected, c.draws);
    sb.harness().type(c.draws);
    // Until the reply is being sent and the loop is back to polling.
    ASSERT_TRUE(board.run_until([&] { return sb.tx_counter() >= 1; }, board.now() + 40 * kFrame));
    board.run_for(100 * sim::kPicosPerMicro);
    ASSERT_NE(sb.tx_length(), 0) << "the reply should still be going out";
  }
  std::vector<std::uint32_t> accepted;
  for (const std::string& text : c.texts) {
    accepted.push_back(text.size() < 512 ? 1 : 0);
    if (text.size() < 512) expected += text;
  }
  Calls calls(sb, c.texts);
  const sim::Board::Snapshot start = board.snapshot();
  const std::vector<std::uint8_t> ram = sb.guarded_ram();

  std::vector<std::uint64_t> changes;
  calls.measure(changes);
  Region region;
  add_range(region, 0, 0, 64);
  for (const std::uint64_t change : changes) add_range(region, change, 64, 64);
  add_range(region, calls.length(), 64, 64);
  std::sort(region.begin(), region.end());

  std::uint64_t points = 0;
  std::uint64_t in_handlers = 0;
  std::uint64_t covered = 0;
  int failures = 0;
  for (const auto& [from, to] : region) {
    for (std::uint64_t k = std::max(from, covered); k < to && failures < 8; ++k) {
      board.restore(start);
      std::vector<std::uint32_t> results;
      if (!calls.run(k, 'z', results)) {
        ++in_handlers;
        continue;
      }
      ++points;
      sb.settle();
      std::string wrong = sb.health();
      if (wrong.empty()) wrong = sb.guarded_difference(ram, sb.guarded_ram());
      if (wrong.empty() && results != accepted) wrong = "a text was taken or refused wrongly";
      if (wrong.empty() && sb.received_since(base) != expected) {
        wrong = "the terminal got \"" + printable(sb.received_since(base)) + "\"";
      }
      if (wrong.empty() && sb.held() != "z") {
        wrong = "held \"" + printable(sb.held()) + "\" instead of the late byte";
      }
      if (wrong.empty() && !transmitter_idle(sb)) wrong = "the transmitter was not left idle";
      if (!wrong.empty()) {
        ADD_FAILURE() << "interrupt after " << k << " instructions, at " << calls.where() << ": "
                      << wrong;
        ++failures;
      }
    }
    covered = std::max(covered, to);
  }
  std::printf("[ sweep    ] %s: %llu interrupt points (%llu more inside handlers)\n", c.name,
              static_cast<unsigned long long>(points),
              static_cast<unsigned long long>(in_handlers));
  EXPECT_GT(points, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Points, HandOverSweep,
    testing::Values(HandOverCase{"EmptyTextWhenIdle", "", {"", "AB\r\n"}},
                    HandOverCase{"EmptyTextWhileSending", "led_1_on\r\n", {"", "AB\r\n"}},
                    HandOverCase{"TwoEmptyTexts", "", {"", "", "X"}},
                    HandOverCase{"TextsBackToBack", "led_1_on\r\n", {"AB\r\n", "CD\r\n"}},
                    HandOverCase{"RefusedText", "", {std::string(512, 'r'), "AB\r\n"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The transmit request against the end of the reply before it. From a moment that reply is
// still going out, the request starts after every instruction count around the moment its last
// byte enters the shift register (the interrupt hands TxBuffer back and TXE stays set) and
// around the moment its stop bit ends (TC), so that each falls at every instruction of the
// request; or, once the reply is handed back, a byte arrives at every instruction of it. The
// text must go out whole and a line typed after it must be answered. A request that enables
// the transmit interrupt before TxLength is stored loses its text on the chip: the interrupt,
// taken at once as TXE is set, finds nothing to send and hands the buffer back, and the next
// reply waits for ever.
enum class OrderEvent { kReplyEnds, kByteArrives };

struct OrderCase {
  const char* name;
  std::string draws;  // typed first: its reply is going out when the sweep begins
  std::string text;   // then handed to the transmit request
  OrderEvent event;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestOrderSweep : public testing::TestWithParam<OrderCase> {};

TEST_P(RequestOrderSweep, EveryReplyLeavesWholeAndTheBoardGoesOnAnswering) {
  const OrderCase& c = GetParam();
  ServiceBoard& sb = shared_board();
  sim::Board& board = sb.board();
  sb.restore(sb.ready());
  const std::size_t base = sb.received_size();

  LineModel model;
  std::string expected;
  model_type(model, expected, c.draws);
  sb.harness().type(c.draws);
  ASSERT_TRUE(board.run_until([&] { return sb.tx_counter() >= 1; }, board.now() + 40 * kFrame));
  board.run_for(100 * sim::kPicosPerMicro);
  ASSERT_NE(sb.tx_length(), 0) << "the reply should still be going out";
  expected += c.text;
  // The late byte and the tail make one unknown line; without a late byte the tail is all of it.
  const char late = 'z';
  const std::string tail = c.event == OrderEvent::kByteArrives ? "\r\n" : "z\r\n";
  model_type(model, expected, "z\r\n");

  Calls calls(sb, {c.text});
  const sim::Board::Snapshot sending = board.snapshot();
  const std::vector<std::uint8_t> ram = sb.guarded_ram();
  const std::uint64_t back = instructions_until(
      sb, [&] { return sb.tx_length() == 0; }, 400'000'000);
  sb.restore(sending);
  const std::uint64_t stop_bit_ends = instructions_until(
      sb, [&] { return (board.usart2().sr() & sim::Usart::kTc) != 0; }, 400'000'000);
  // The bytes arrive once the reply is handed back, its last frame still on the line.
  sb.restore(sending);
  board.run_instructions(back + 64);
  const sim::Board::Snapshot handed_back = board.snapshot();
  // The request's length when it need not wait.
  std::vector<std::uint64_t> changes;
  calls.measure(changes);
  const std::uint64_t length = calls.length();

  Region region;
  const sim::Board::Snapshot* from = &sending;
  if (c.event == OrderEvent::kReplyEnds) {
    add_range(region, back, length + 64, 64);
    add_range(region, stop_bit_ends, length + 64, 64);
  } else {
    from = &handed_back;
    add_range(region, 0, 0, length + 64);
  }
  std::sort(region.begin(), region.end());

  std::uint64_t points = 0;
  std::uint64_t in_handlers = 0;
  std::uint64_t covered = 0;
  int failures = 0;
  for (const auto& [first, end] : region) {
    for (std::uint64_t k = std::max(first, covered); k < end && failures < 8; ++k) {
      board.restore(*from);
      std::vector<std::uint32_t> results;
      std::string where;
      if (c.event == OrderEvent::kReplyEnds) {
        board.run_instructions(k);
        if (board.cpu().current_exception() != 0) {
          ++in_handlers;
          continue;
        }
        where = "request started after " + std::to_string(k) + " instructions, at " +
                board.image().describe(board.cpu().pc());
        calls.run(results);
      } else {
        if (!calls.run(k, static_cast<std::uint8_t>(late), results)) {
          ++in_handlers;
          continue;
        }
        where = "byte after " + std::to_string(k) + " instructions, at " + calls.where();
      }
      ++points;
      sb.settle();
      sb.type_and_settle(tail);
      std::string wrong = sb.health();
      if (wrong.empty()) wrong = sb.guarded_difference(ram, sb.guarded_ram());
      if (wrong.empty() && results != std::vector<std::uint32_t>{1}) {
        wrong = "the text was refused";
      }
      if (wrong.empty() && sb.received_since(base) != expected) {
        wrong = "the terminal got \"" + printable(sb.received_since(base)) + "\"";
      }
      if (wrong.empty() && !transmitter_idle(sb)) wrong = "the transmitter was not left idle";
      if (!wrong.empty()) {
        ADD_FAILURE() << where << ": " << wrong;
        ++failures;
      }
    }
    covered = std::max(covered, end);
  }
  std::printf("[ sweep    ] %s: %llu points (%llu more inside handlers)\n", c.name,
              static_cast<unsigned long long>(points),
              static_cast<unsigned long long>(in_handlers));
  EXPECT_GT(points, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Points, RequestOrderSweep,
    testing::Values(
        OrderCase{"OkAfterOkEnds", "led_1_on\r\n", "OK\r\n", OrderEvent::kReplyEnds},
        OrderCase{"ErrorAfterOkEnds", "led_1_on\r\n", "ERROR\r\n", OrderEvent::kReplyEnds},
        OrderCase{"OkWhileByteArrives", "led_1_on\r\n", "OK\r\n", OrderEvent::kByteArrives},
        OrderCase{"ErrorWhileByteArrives", "led_1_on\r\n", "ERROR\r\n", OrderEvent::kByteArrives}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace robust
