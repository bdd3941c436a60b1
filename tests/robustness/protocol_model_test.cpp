// The reference model checked against the protocol's own examples, so that a disagreement in
// the differential runs points at the firmware and not at the oracle.
#include "protocol_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace robust {
namespace {

// Typing at a terminal: every byte is examined before the next arrives, and a reply is handed
// over at once, so the buffer is emptied as soon as a line is handled.
std::vector<std::string> type(LineModel& model, const std::string& bytes) {
  std::vector<std::string> replies;
  for (const char c : bytes) {
    model.receive(static_cast<std::uint8_t>(c));
    for (Pass p = model.pass(); p.kind != Pass::Kind::kNothing; p = model.pass()) {
      if (p.kind == Pass::Kind::kLine) {
        replies.push_back(p.line.reply);
        model.empty();
      }
    }
  }
  return replies;
}

TEST(ModelTexts, HaveTheirFixedLengths) {
  EXPECT_EQ(help_text().size(), 444U);
  EXPECT_EQ(status_text(0).size(), 118U);
  EXPECT_EQ(status_text(0xFF).size(), 118U);
  EXPECT_EQ(status_text(0x04).substr(44, 12), "Led3 - on \r\n");
  EXPECT_EQ(status_text(0x04).substr(32, 12), "Led2 - off\r\n");
}

struct CommandCase {
  const char* line;
  std::uint8_t leds_before;
  const std::string* reply;  // nullptr: the status report of leds_after
  std::uint8_t leds_after;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.line)) << " with LEDs "
      << static_cast<int>(c.leds_before);
}

class ModelCommands : public testing::TestWithParam<CommandCase> {};

TEST_P(ModelCommands, AnswerAndSwitch) {
  const CommandCase& c = GetParam();
  LineModel model;
  model.set_leds(c.leds_before);
  const auto replies = type(model, c.line);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0], c.reply ? *c.reply : status_text(c.leds_after));
  EXPECT_EQ(model.leds(), c.leds_after);
  EXPECT_EQ(model.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModelCommands,
    testing::Values(
        CommandCase{"led_3_on\r\n", 0x00, &ok_text(), 0x04},
        CommandCase{"LED_3_ON\r\n", 0x00, &ok_text(), 0x04},
        CommandCase{"Led_3_oN\r\n", 0x00, &ok_text(), 0x04},
        CommandCase{"led_8_off\r\n", 0xFF, &ok_text(), 0x7F},
        CommandCase{"led_1_inv\r\n", 0x05, &ok_text(), 0x04},
        CommandCase{"led_1_INV\r\n", 0x04, &ok_text(), 0x05},
        CommandCase{"led_0_on\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"led_9_on\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"led_a_on\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"led_9_off\r\n", 0xFF, &error_text(), 0xFF},
        CommandCase{"led_9_inv\r\n", 0x01, &error_text(), 0x01},
        CommandCase{"led-3-on\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"led_3_on \r\n", 0x00, &error_text(), 0x00},
        CommandCase{"led_all_on\r\n", 0x10, &ok_text(), 0xFF},
        CommandCase{"LED_ALL_OFF\r\n", 0x10, &ok_text(), 0x00},
        CommandCase{"led_all_inv\r\n", 0x05, &ok_text(), 0xFA},
        CommandCase{"\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"?\r\n", 0x03, &help_text(), 0x03},
        CommandCase{"? \r\n", 0x00, &error_text(), 0x00},
        CommandCase{"help\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"CONN 00:12:6F:AA:BB:CC xx\r\n", 0x00, &help_text(), 0x00},
        CommandCase{"conn 00:12:6F:AA:BB:CC xx\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"CONN 00:12:6F:AA:BB:CC x\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"CONN 00:12:6F:AA:BB:CC xxx\r\n", 0x00, &error_text(), 0x00},
        CommandCase{"led_status\r\n", 0x00, nullptr, 0x00},
        CommandCase{"LED_STATUS\r\n", 0x84, nullptr, 0x84},
        // Bit 7 is dropped on reception: 0xEC 0xE5 0xE4 read as "led", 0x8D 0x8A as CR LF.
        CommandCase{"\xEC\xE5\xE4_2_on\x8D\x8A", 0x00, &ok_text(), 0x02},
        // A backspace that is not the last byte held is an ordinary byte of the line.
        CommandCase{"led_3_onx\x7F\r\n", 0x00, &error_text(), 0x00}));

TEST(ModelLineEnds, CrAloneOrLfAloneNeverCompleteALine) {
  LineModel model;
  EXPECT_TRUE(type(model, "led_1_on\r").empty());
  EXPECT_TRUE(type(model, "led_1_on\n").empty());
  EXPECT_EQ(model.held(), "led_1_on\rled_1_on\n");
  EXPECT_EQ(model.leds(), 0);
}

TEST(ModelBackspace, EditsAsTyped) {
  LineModel model;
  EXPECT_EQ(type(model, "led_3_onx\b\r\n"), std::vector<std::string>{ok_text()});
  EXPECT_EQ(model.leds(), 0x04);

  type(model, "\b");
  EXPECT_EQ(model.count(), 0);
  type(model, "a\b");
  EXPECT_EQ(model.count(), 0);
  type(model, "ab\b");
  EXPECT_EQ(model.held(), "a");
}

TEST(ModelBackspace, TwoPiledUpBackspacesGoInOnePass) {
  LineModel model;
  for (const char c : std::string("abc\b\b")) model.receive(static_cast<std::uint8_t>(c));
  EXPECT_EQ(model.pass().kind, Pass::Kind::kBackspace);
  EXPECT_EQ(model.held(), "abc");
  EXPECT_EQ(model.pass().kind, Pass::Kind::kNothing);
}

struct ClampCase {
  const char* name;
  std::string bytes;
  std::uint16_t count;
  std::string tail;  // the last held bytes
};

class ModelClamp : public testing::TestWithParam<ClampCase> {};

TEST_P(ModelClamp, KeepsTheCountInsideTheBuffer) {
  const ClampCase& c = GetParam();
  LineModel model;
  for (const char b : c.bytes) model.receive(static_cast<std::uint8_t>(b));
  EXPECT_EQ(model.count(), c.count);
  const std::string held = model.held();
  EXPECT_EQ(held.substr(held.size() - c.tail.size()), c.tail);
}

const std::string k125(125, 'x');

INSTANTIATE_TEST_SUITE_P(
    Table, ModelClamp,
    testing::Values(ClampCase{"NoLineEnd127", std::string(127, 'a'), 125, "aa"},
                    ClampCase{"NoLineEnd128", std::string(127, 'a') + "b", 126, "ab"},
                    ClampCase{"LongestLine", k125 + "\r\n", 127, "x\r\n"},
                    ClampCase{"CrThenOther", k125 + "\ry", 125, "x"},
                    ClampCase{"OtherThenLf", k125 + "y\n", 125, "x"},
                    ClampCase{"OneAfterLongest", k125 + "\r\nz", 128, "\r\nz"},
                    // Beyond 128 the newest byte stays last and the one before it is pushed out.
                    ClampCase{"TwoAfterLongest", k125 + "\r\nzw", 128, "\rzw"},
                    // An even-length text: the CR is taken back and the LF stays at 125.
                    ClampCase{"EvenText", std::string(126, 'e') + "\r\n", 126, "e\n"},
                    ClampCase{"OddText", std::string(127, 'o') + "\r\n", 127, "o\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ModelClamp, AFullBufferStillReachesALineEnd) {
  // Bytes after a waiting 127-byte line keep arriving at the end, so a later CR LF completes a
  // line (of a length no command has) and the buffer empties.
  LineModel model;
  for (const char b : k125 + "\r\nabc\r\n") model.receive(static_cast<std::uint8_t>(b));
  EXPECT_EQ(model.count(), 128);
  const Pass p = model.pass();
  ASSERT_EQ(p.kind, Pass::Kind::kLine);
  EXPECT_EQ(p.line.reply, error_text());
}

// The timed model: replies leave one frame per byte; a hand-over waits for the previous reply.
constexpr sim::Picos kFrame = 520'833'333;  // 10 bits at 19200 baud
constexpr sim::Picos kSlack = 50 * sim::kPicosPerMicro;

void send(LinkModel& model, sim::Picos& t, const std::string& bytes) {
  for (const char c : bytes) {
    model.receive(t, static_cast<std::uint8_t>(c));
    t += kFrame;
  }
}

TEST(ModelLink, CommandAfterHelpWaitsAndLosesWhatCameMeanwhile) {
  LinkModel model({kFrame, kSlack});
  sim::Picos t = kFrame;
  send(model, t, "?\r\n");
  send(model, t, "led_2_on\r\n");
  ASSERT_TRUE(model.waiting());
  send(model, t, "led_3_on\r\n");  // arrives during the wait: discarded with the line
  model.advance(t + sim::kPicosPerSecond);
  EXPECT_EQ(model.sent(), help_text() + ok_text());
  EXPECT_EQ(model.line().leds(), 0x02);
  EXPECT_EQ(model.discarded(), 10U);
  EXPECT_EQ(model.line().count(), 0);
  // The OK leaves right after the help text's last byte.
  EXPECT_EQ(model.replies()[1].first_byte, model.replies()[0].first_byte + 444 * kFrame);
}

TEST(ModelLink, BytesDuringAHelpHandOverBeginTheNextLine) {
  LinkModel model({kFrame, kSlack});
  sim::Picos t = kFrame;
  send(model, t, "?\r\n");
  send(model, t, "?\r\n");  // waits for the first help text
  send(model, t, "led_1_on\r\n");
  model.advance(t + sim::kPicosPerSecond);
  EXPECT_EQ(model.sent(), help_text() + help_text() + ok_text());
  EXPECT_EQ(model.line().leds(), 0x01);
  EXPECT_EQ(model.discarded(), 0U);
}

TEST(ModelLink, TwoLinesPiledUpAreOneUnknownLine) {
  LinkModel model({kFrame, kSlack});
  sim::Picos t = kFrame;
  send(model, t, "?\r\n");
  send(model, t, "led_status\r\n");
  send(model, t, "led_1_on\r\nled_2_on\r\n");
  model.advance(t + sim::kPicosPerSecond);
  EXPECT_EQ(model.sent(), help_text() + status_text(0) + error_text());
  EXPECT_EQ(model.line().leds(), 0);
}

TEST(ModelLink, MarksTheEndOfAWaitUncertain) {
  LinkModel model({kFrame, kSlack});
  sim::Picos t = kFrame;
  send(model, t, "?\r\n");
  send(model, t, "led_2_on\r\n");
  ASSERT_TRUE(model.waiting());
  const sim::Picos ready = model.replies()[0].first_byte + 443 * kFrame;
  EXPECT_FALSE(model.uncertain_at(ready - 1));
  EXPECT_TRUE(model.uncertain_at(ready + kSlack));
  EXPECT_EQ(model.next_certain(ready), ready + 2 * kSlack);
}

}  // namespace
}  // namespace robust

namespace robust {
namespace {

LineModel holding(const std::string& bytes) {
  LineModel model;
  for (const char c : bytes) model.receive(static_cast<std::uint8_t>(c));
  return model;
}

TEST(ModelArrivals, AByteDuringBackspaceEditingIsKeptAfterTheEdit) {
  const auto outcomes = arrival_outcomes(holding("ab\b"), 'c', "");
  EXPECT_EQ(outcomes, (std::vector<Outcome>{{"", 0, "ab\bc"}, {"", 0, "ac"}}));
}

TEST(ModelArrivals, AByteAfterACompleteLineEitherSpoilsItOrStartsTheNext) {
  const auto outcomes = arrival_outcomes(holding("led_3_on\r\n"), 'z', "\r\n");
  EXPECT_EQ(outcomes, (std::vector<Outcome>{{"ERROR\r\n", 0, ""},
                                            {"ERROR\r\nERROR\r\n", 0, ""},
                                            {"OK\r\nERROR\r\n", 0x04, ""}}));
}

TEST(ModelArrivals, AByteThatCompletesALineIsAlwaysAnswered) {
  // However late the LF comes, the polling loop sees it: no outcome leaves the line waiting.
  const auto outcomes = arrival_outcomes(holding(std::string(125, 'x') + "\r"), '\n', "");
  EXPECT_EQ(outcomes, (std::vector<Outcome>{{"ERROR\r\n", 0, ""}}));
}

TEST(ModelArrivals, AfterAHelpLineTheByteIsNeverLost) {
  // The buffer is emptied before the help text is handed over, so the late byte either spoils
  // the line or begins the next one: the tail then makes "z\r\n" an unknown line.
  for (const Outcome& o : arrival_outcomes(holding("?\r\n"), 'z', "\r\n")) {
    EXPECT_TRUE(o.replies == help_text() + error_text() || o.replies == error_text() ||
                o.replies == error_text() + error_text())
        << testing::PrintToString(o.replies);
  }
  EXPECT_EQ(settled_outcome(holding("?\r\n"), "").replies, help_text());
}

}  // namespace
}  // namespace robust

namespace robust {
namespace {

TEST(ModelRace, TheClampBetweenTheLineEndReadsTakesAnUnendedLine) {
  // 123 bytes, CR, y, LF: no complete line. A byte that lands between the loop's LF test
  // (count 126) and its CR test (count 125 after the clamp) finds the CR at 123.
  LineModel model;
  for (const char c : std::string(123, 'x') + "\ry\n") model.receive(static_cast<std::uint8_t>(c));
  EXPECT_TRUE(model.clamp_races('z'));
  const auto outcomes = arrival_outcomes(model, 'z', "");
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_EQ(outcomes[0], (Outcome{"", 0, std::string(123, 'x') + "\ry"}));
  EXPECT_EQ(outcomes[1], (Outcome{error_text(), 0, ""}));

  // No CR there, or a line already complete: nothing to race.
  LineModel plain;
  for (const char c : std::string(124, 'x') + "y\n") plain.receive(static_cast<std::uint8_t>(c));
  EXPECT_FALSE(plain.clamp_races('z'));
  LineModel complete;
  for (const char c : std::string(124, 'x') + "\r\n")
    complete.receive(static_cast<std::uint8_t>(c));
  EXPECT_FALSE(complete.clamp_races('z'));
}

}  // namespace
}  // namespace robust
