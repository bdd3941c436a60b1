#include "tools/session_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr Picos kByte = 10 * (kPicosPerSecond / 19200);  // one byte time at 19200 baud
constexpr Picos kMs = kPicosPerMilli;

// A link whose far end answers each line after a delay, so a script can be played against
// it in virtual time.
class FakeLink {
 public:
  Picos module_ready_at = 1 * kMs;
  Picos wires_busy_until = 12 * kMs;  // the firmware's AT exchange
  bool accepts = true;
  std::size_t greeting = 444;  // bytes that a connection draws
  std::size_t reply = 4;       // bytes that each line draws ("OK\r\n"), 0: none
  Picos reply_delay = 1 * kMs;
  Picos present_from = 0;        // the far end (a pseudo-terminal's client) is there from...
  Picos present_until = kNever;  // ...until
  Picos back_at = kNever;        // and again from
  Picos down_from = kNever;      // the link drops under the terminal at...
  Picos down_until = kNever;     // ...and the terminal is connected again, and greeted, at

  struct Sent {
    Picos at;
    std::string bytes;
  };
  std::vector<Sent> sent;
  std::vector<Picos> connects;
  std::vector<Picos> disconnects;
  Picos finished_at = kNever;

  void play(SessionScript& script, Picos limit = 30 * kPicosPerSecond) {
    LinkState link;
    while (link.now < limit) {
      update(link);
      const ScriptStep step = script.step(link);
      if (step.finished) {
        finished_at = link.now;
        return;
      }
      if (step.connect) {
        connects.push_back(link.now);
        link.connected = accepts;
        script.connect_result(accepts, link);
        if (accepts) answer(link.now + 2 * kMs, greeting);
        continue;
      }
      if (step.disconnect) {
        disconnects.push_back(link.now);
        link.connected = false;
        continue;
      }
      if (!step.send.empty()) {
        const Picos start = std::max(link.now, link.sent_until);
        sent.push_back({start, step.send});
        link.sent_until = start + step.send.size() * kByte;
        for (std::size_t i = 0; i < step.send.size(); ++i) {
          if (step.send[i] == '\n') answer(start + (i + 1) * kByte + reply_delay, reply);
        }
        continue;
      }
      // Input: every test hands over its own up front, so waiting for more is waiting for
      // the next thing that happens.
      // On to the next thing that happens: the script's own time or a byte arriving.
      Picos next = step.wake;
      if (!link.module_ready) next = std::min(next, module_ready_at);
      for (const Picos t : {present_from, present_until, back_at, down_from, down_until}) {
        if (t > link.now) next = std::min(next, t);
      }
      for (const Picos t : arrivals_) {
        if (t > link.now) {
          next = std::min(next, t);
          break;
        }
      }
      if (next == kNever) return;
      link.now = next;
    }
  }

 private:
  void answer(Picos start, std::size_t bytes) {
    for (std::size_t i = 1; i <= bytes; ++i) arrivals_.insert(start + i * kByte);
  }
  void update(LinkState& link) {
    if (link.connected && link.now >= down_from && link.now < down_until) link.connected = false;
    if (!link.connected && link.now >= down_until && !back_) {
      back_ = true;
      link.connected = true;
      answer(link.now + 2 * kMs, greeting);
    }
    link.module_ready = link.now >= module_ready_at;
    link.far_end_present =
        (link.now >= present_from && link.now < present_until) || link.now >= back_at;
    link.wires_quiet_since = wires_busy_until;
    link.received = 0;
    for (const Picos t : arrivals_) {
      if (t > link.now) break;
      ++link.received;
      link.last_received = t;
    }
  }
  std::multiset<Picos> arrivals_;
  bool back_ = false;
};

SessionScript batch(SessionScript::Pacing pacing, const std::string& input) {
  SessionScript script(pacing, kByte);
  script.add_input(input);
  script.end_of_input();
  return script;
}

TEST(SessionScript, ConnectsWhenTheModuleIsReadyAndTheWiresQuiet) {
  const struct {
    Picos ready;
    Picos busy_until;
    Picos expected;
  } cases[] = {
      {1 * kMs, 12 * kMs, 32 * kMs},   // wires quiet last
      {50 * kMs, 12 * kMs, 50 * kMs},  // module ready last
      {1 * kMs, 0, 20 * kMs},          // nothing ever on the wires
  };
  for (const auto& c : cases) {
    FakeLink link;
    link.module_ready_at = c.ready;
    link.wires_busy_until = c.busy_until;
    auto script = batch(SessionScript::Pacing::kLines, "");
    link.play(script);
    ASSERT_EQ(link.connects.size(), 1u);
    EXPECT_EQ(link.connects[0], c.expected);
  }
}

TEST(SessionScript, FirstLineWaitsForTheGreetingToEnd) {
  FakeLink link;
  auto script = batch(SessionScript::Pacing::kLines, "led_3_on\r\n");
  link.play(script);
  ASSERT_EQ(link.sent.size(), 1u);
  const Picos greeting_end = 32 * kMs + 2 * kMs + 444 * kByte;
  EXPECT_EQ(link.sent[0].at, greeting_end + 10 * kByte);
}

TEST(SessionScript, NothingComesAfterConnectingStartsAfterOneSecond) {
  FakeLink link;
  link.greeting = 0;
  auto script = batch(SessionScript::Pacing::kLines, "?\r\n");
  link.play(script);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].at, 32 * kMs + kPicosPerSecond);
}

TEST(SessionScript, EachLineWaitsForTheReplyBeforeTheNext) {
  FakeLink link;
  auto script = batch(SessionScript::Pacing::kLines, "led_1_on\r\nled_2_on\r\nx");
  link.play(script);
  ASSERT_EQ(link.sent.size(), 3u);
  EXPECT_EQ(link.sent[0].bytes, "led_1_on\r\n");
  EXPECT_EQ(link.sent[1].bytes, "led_2_on\r\n");
  EXPECT_EQ(link.sent[2].bytes, "x");  // the end of input, no LF
  for (int i = 1; i < 3; ++i) {
    const Picos lf_end = link.sent[i - 1].at + 10 * kByte;
    EXPECT_EQ(link.sent[i].at, lf_end + 1 * kMs + 4 * kByte + 10 * kByte) << i;
  }
  // Done ten quiet byte times after the last byte went.
  EXPECT_EQ(link.finished_at, link.sent[2].at + kByte + 10 * kByte);
}

TEST(SessionScript, LineWithoutReplyWaitsOneSecond) {
  FakeLink link;
  link.reply = 0;
  auto script = batch(SessionScript::Pacing::kLines, "a\nb\n");
  link.play(script);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[1].at, link.sent[0].at + 2 * kByte + kPicosPerSecond);
  EXPECT_EQ(link.finished_at, link.sent[1].at + 2 * kByte + kPicosPerSecond);
}

TEST(SessionScript, BurstSendsBackToBackAndDrainsTheReplies) {
  FakeLink link;
  const std::string input = "led_1_on\r\nled_2_on\r\n";
  auto script = batch(SessionScript::Pacing::kBurst, input);
  link.play(script);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].bytes, input);
  const Picos last_reply_end = link.sent[0].at + 20 * kByte + 1 * kMs + 4 * kByte;
  EXPECT_EQ(link.finished_at, last_reply_end + 10 * kByte);
}

// Input far ahead of the line (a fast pipe, a line with no end) is handed over a second of
// it at a time, each piece as the one before it is a second from its end: the bytes leave
// back to back as before, and no more than that waits in memory.
TEST(SessionScript, InputFarAheadOfTheLineWaitsItsTurn) {
  const std::size_t ahead = SessionScript::kMostAhead;
  for (const auto pacing : {SessionScript::Pacing::kBurst, SessionScript::Pacing::kLines}) {
    FakeLink link;
    link.reply = 0;
    auto script = batch(pacing, std::string(5 * ahead / 2, 'x'));
    link.play(script, 60 * kPicosPerSecond);
    ASSERT_EQ(link.sent.size(), 3u);
    for (std::size_t i = 0; i < link.sent.size(); ++i) {
      EXPECT_EQ(link.sent[i].bytes.size(), i < 2 ? ahead : ahead / 2) << i;
      if (i == 0) continue;
      const Picos previous_end = link.sent[i - 1].at + link.sent[i - 1].bytes.size() * kByte;
      EXPECT_EQ(link.sent[i].at, previous_end) << "back to back: " << i;
    }
  }
}

// When the link drops under a batch terminal it holds its lines, as a phone's app does, and
// goes on once it is connected and greeted again.
TEST(SessionScript, HoldsItsLinesWhileTheLinkIsDown) {
  FakeLink link;
  const Picos greeted = 32 * kMs + 2 * kMs + 444 * kByte + 10 * kByte;
  link.down_from = greeted + 5 * kMs;
  link.down_until = link.down_from + 100 * kMs;
  auto script = batch(SessionScript::Pacing::kLines, "led_1_on\nled_2_on\n");
  link.play(script);
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[0].at, greeted);
  EXPECT_EQ(link.sent[1].at, link.down_until + 2 * kMs + 444 * kByte + 10 * kByte);
  EXPECT_FALSE(script.gave_up());

  // A link that never comes back: the terminal gives up.
  FakeLink lost;
  lost.down_from = greeted + 5 * kMs;
  lost.down_until = kNever;
  auto waiting = batch(SessionScript::Pacing::kLines, "led_1_on\nled_2_on\n");
  lost.play(waiting, 60 * kPicosPerSecond);
  EXPECT_EQ(lost.sent.size(), 1u);
  EXPECT_TRUE(waiting.gave_up());
  EXPECT_EQ(lost.finished_at, lost.down_from + SessionScript::kOfflineLimit);
}

TEST(SessionScript, RefusedConnection) {
  FakeLink link;
  link.accepts = false;
  auto script = batch(SessionScript::Pacing::kLines, "led_1_on\r\n");
  link.play(script);
  EXPECT_TRUE(script.refused());
  EXPECT_EQ(link.connects.size(), 1u);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(link.finished_at, 32 * kMs);

  // A person's session keeps asking, once a second.
  FakeLink live_link;
  live_link.accepts = false;
  SessionScript live(SessionScript::Pacing::kLive, kByte);
  live_link.play(live, 3500 * kMs);
  EXPECT_EQ(live_link.connects, (std::vector<Picos>{32 * kMs, 1032 * kMs, 2032 * kMs, 3032 * kMs}));
}

TEST(SessionScript, LiveInputTypedEarlyWaitsForTheGreeting) {
  FakeLink link;
  SessionScript live(SessionScript::Pacing::kLive, kByte);
  live.add_input("led_3_on\r\n");
  link.play(live, 2 * kPicosPerSecond);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].at, 32 * kMs + 2 * kMs + 444 * kByte + 10 * kByte);
  EXPECT_EQ(link.finished_at, kNever);  // a live session ends only when told
}

// A pseudo-terminal's session: connected while a client has it open.
TEST(SessionScript, LiveSessionFollowsItsFarEnd) {
  FakeLink link;
  link.present_from = 500 * kMs;
  link.present_until = 1500 * kMs;
  SessionScript live(SessionScript::Pacing::kLive, kByte);
  link.play(live, 3 * kPicosPerSecond);
  EXPECT_EQ(link.connects, std::vector<Picos>{500 * kMs});
  EXPECT_EQ(link.disconnects, std::vector<Picos>{1500 * kMs});
}

// A board view's page hangs up during the greeting and connects again: the script's line waits
// for the link and goes after the new greeting.
TEST(SessionScript, ScriptedLinesWaitForTheFarEndToComeBack) {
  FakeLink link;
  link.present_until = 100 * kMs;
  link.back_at = 1000 * kMs;
  auto script = batch(SessionScript::Pacing::kLines, "led_3_on\r\n");
  link.play(script);
  EXPECT_EQ(link.connects, (std::vector<Picos>{32 * kMs, 1000 * kMs}));
  EXPECT_EQ(link.disconnects, std::vector<Picos>{100 * kMs});
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].at, 1000 * kMs + 2 * kMs + 444 * kByte + 10 * kByte);
}

}  // namespace
}  // namespace sim
