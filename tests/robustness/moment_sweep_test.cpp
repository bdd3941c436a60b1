// A received byte moved across two moments of the service loop, one instruction at a time, and
// each outcome held to the rule for the moment the byte came at, not only to the set of
// outcomes some moment allows:
// - the status report: a byte that comes while the report is written from the outputs comes
//   before the buffer is emptied, and is discarded with the line;
// - a backspace edit: the loop decides by its read of the count, so from the read that finds
//   the backspace last on, the edit is made and a byte that comes meanwhile is held after the
//   edited text; before it, the byte is last and the backspace an ordinary byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_stream.h"
#include "protocol_model.h"
#include "service_board.h"
#include "sweep.h"

namespace robust {
namespace {

ServiceBoard& shared_board() {
  static ServiceBoard board;
  return board;
}

// What the thread did at each instruction of a reference run: read RxCounter, read GPIOB ODR.
struct ThreadAccesses : sim::BoardObserver {
  void on_register_access(const sim::RegisterAccess& access) override {
    if (!access.write && access.address == sim::kGpiobBase + 0x0C) odr_read = true;
  }
  bool odr_read = false;
};

struct Step {
  bool read_count = false;  // the thread read RxCounter
  bool read_odr = false;    // the thread read GPIOB ODR
};

// The reference run from the current state, instruction by instruction.
std::vector<Step> reference_steps(ServiceBoard& sb, std::uint64_t steps) {
  sim::Board& board = sb.board();
  sim::Cpu& cpu = board.cpu();
  ThreadAccesses accesses;
  board.add_observer(&accesses);
  cpu.set_watchpoints({{sb.symbol("RxCounter"), 2, true, false}});
  cpu.set_debug_enabled(true);
  std::vector<Step> out(steps + 1);
  for (std::uint64_t k = 1; k <= steps; ++k) {
    accesses.odr_read = false;
    const bool from_thread = cpu.current_exception() == 0;
    board.run_instructions(1);
    const bool thread = from_thread && cpu.current_exception() == 0;
    const bool watched = cpu.debug_stop().has_value();
    cpu.clear_debug_stop();
    out[k] = {thread && watched, thread && accesses.odr_read};
  }
  cpu.set_watchpoints({});
  board.remove_observer(&accesses);
  return out;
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

// The replies' last bytes tell the outcomes apart; the help text is long.
std::string describe(const Outcome& o) {
  const std::string& r = o.replies;
  return "replies ending \"" + printable(r.size() > 40 ? r.substr(r.size() - 40) : r) +
         "\", LEDs " + std::to_string(o.leds) + ", held \"" + printable(o.held) + "\"";
}

enum class Moment : std::uint8_t { kStatusReport, kBackspaceTest };

struct MomentCase {
  const char* name;
  std::string setup;  // typed and answered first; the trigger byte then completes it
  char trigger;       // after its interrupt the sweep begins
  char late;          // the byte moved across the moment
  std::string tail;   // typed once all has settled, to show the outcome
  Moment moment;
};

void PrintTo(const MomentCase& c, std::ostream* os) {
  *os << c.name;
}

class MomentSweep : public testing::TestWithParam<MomentCase> {};

TEST_P(MomentSweep, EachPointEndsAsTheRuleForItsMomentSays) {
  const MomentCase& c = GetParam();
  ServiceBoard& sb = shared_board();
  sim::Board& board = sb.board();
  sb.restore(sb.ready());
  const std::size_t base = sb.received_size();

  LineModel model;
  std::string before;  // replies sent before the late byte can matter
  sb.type_and_settle(c.setup);
  model_type(model, before, c.setup);
  ASSERT_EQ(sb.received_since(base), before) << "setup";
  sb.deliver(static_cast<std::uint8_t>(c.trigger));
  model.receive(static_cast<std::uint8_t>(c.trigger));
  const auto late = static_cast<std::uint8_t>(c.late);
  const std::vector<Outcome> allowed = arrival_outcomes(model, late, c.tail);
  const auto whole = [&](Outcome o) {
    o.replies = before + o.replies;
    return o;
  };
  // The rule's outcome from the moment on: for the status report, the byte discarded with the
  // line, as if it had never come; for the backspace, the edit made and the byte after it.
  Outcome ruled;
  if (c.moment == Moment::kStatusReport) {
    ruled = whole(settled_outcome(model, c.tail));
  } else {
    LineModel edited = model;
    ASSERT_EQ(edited.pass().kind, Pass::Kind::kBackspace);
    edited.receive(late);
    ruled = whole(settled_outcome(edited, c.tail));
  }

  const sim::Board::Snapshot start = board.snapshot();
  const std::uint64_t span = until_thread_quiet(sb, 3000) + 64;
  sb.restore(start);
  const std::vector<Step> steps = reference_steps(sb, span);
  std::uint64_t first_odr = 0;
  std::uint64_t last_odr = 0;
  for (std::uint64_t k = 1; k <= span; ++k) {
    if (!steps[k].read_odr) continue;
    if (first_odr == 0) first_odr = k;
    last_odr = k;
  }
  if (c.moment == Moment::kStatusReport) {
    ASSERT_GT(last_odr, first_odr) << "the status report reads the outputs";
  }

  std::uint64_t points = 0;
  std::uint64_t switch_point = 0;  // the first point that gave the ruled outcome
  int failures = 0;
  for (std::uint64_t k = 0; k <= span && failures < 8; ++k) {
    board.restore(start);
    board.run_instructions(k);
    if (board.cpu().current_exception() != 0) continue;
    const std::string where = board.image().describe(board.cpu().pc());
    board.receive_on_usart2_now(late);
    ++points;
    sb.settle();
    sb.type_and_settle(c.tail);
    std::string wrong = sb.health();
    const Outcome got{sb.received_since(base), sb.board().leds(), sb.held()};
    bool allowed_one = false;
    for (const Outcome& o : allowed) allowed_one |= got == whole(o);
    if (wrong.empty() && !allowed_one) wrong = "got " + describe(got) + ", which no moment gives";
    if (wrong.empty() && c.moment == Moment::kStatusReport && k >= first_odr && k < last_odr &&
        got != ruled) {
      wrong = "a byte that came while the report was written: got " + describe(got) +
              ", the rule says " + describe(ruled);
    }
    if (wrong.empty() && c.moment == Moment::kBackspaceTest) {
      if (got == ruled && switch_point == 0) switch_point = k;
      if (got != ruled && switch_point != 0) {
        wrong = "the edit, made for a byte after " + std::to_string(switch_point) +
                " instructions, was not made for this one: got " + describe(got);
      }
    }
    if (!wrong.empty()) {
      ADD_FAILURE() << "byte after " << k << " instructions, at " << where << ": " << wrong;
      ++failures;
    }
  }
  if (c.moment == Moment::kBackspaceTest) {
    ASSERT_GT(switch_point, 0U) << "the sweep reaches the edit";
    // Before the switch the byte came first and stands last; from it on the loop has decided.
    // The decision is a read of the count: the instruction the switch comes after is one.
    EXPECT_TRUE(steps[switch_point].read_count)
        << "the edit is decided at instruction " << switch_point << ", which reads no count";
  }
  std::printf("[ sweep    ] %s: %llu interrupt points\n", c.name,
              static_cast<unsigned long long>(points));
  EXPECT_GT(points, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Points, MomentSweep,
    testing::Values(
        // A "?" that comes while the report is written goes with the line, and the CR LF after
        // it is an empty line (ERROR); kept, it would draw the help text.
        MomentCase{"StatusReport", "led_4_on\r\nled_status\r", '\n', '?', "\r\n",
                   Moment::kStatusReport},
        // A CR that comes during the edit follows "led_3_on", and the LF completes the command.
        MomentCase{"BackspaceAfterText", "led_3_onx", '\b', '\r', "\n", Moment::kBackspaceTest},
        MomentCase{"BackspaceAfterOneByte", "x", '\b', '?', "\r\n", Moment::kBackspaceTest},
        MomentCase{"BackspaceAsFirstByte", "", '\b', '?', "\r\n", Moment::kBackspaceTest}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace robust
