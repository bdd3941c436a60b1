// The command protocol as a terminal user meets it: every command, its case rules and exact
// length, its reply and what it does to the LEDs; the CONN line; the help and status texts; and
// lines that never complete.
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace sim::firmware_test {
namespace {

class Commands : public ConnectedBoard {};

struct CommandCase {
  std::string line;  // sent with CR LF
  std::string reply;
  std::uint8_t leds;  // afterwards; every case starts with LEDs 1 and 3 on (0x05)
};

TEST_P(Commands, EachLineGetsOneReplyAndItsEffect) {
  ASSERT_EQ(Send("led_1_on\r\n"), kOk);
  ASSERT_EQ(Send("led_3_on\r\n"), kOk);
  const Board::Snapshot start = board_.board().snapshot();
  const std::vector<CommandCase> cases = {
      {"led_2_on", kOk, 0x07},
      {"LED_2_ON", kOk, 0x07},
      {"Led_2_oN", kOk, 0x07},
      {"led_3_on", kOk, 0x05},  // already on
      {"led_8_on", kOk, 0x85},  // LED 8 is PB15, the top bit of BSRR's set half
      {"led_1_off", kOk, 0x04},
      {"LED_1_OFF", kOk, 0x04},
      {"led_2_off", kOk, 0x05},  // already off
      {"led_3_inv", kOk, 0x01},
      {"led_4_INV", kOk, 0x0D},
      {"led_8_inv", kOk, 0x85},
      {"led_all_on", kOk, 0xFF},
      {"LED_ALL_ON", kOk, 0xFF},
      {"led_all_off", kOk, 0x00},
      {"Led_All_Off", kOk, 0x00},
      {"led_all_inv", kOk, 0xFA},
      {"led_status", StatusText(0x05), 0x05},
      {"LED_STATUS", StatusText(0x05), 0x05},
      {"?", HelpText(), 0x05},
      // A digit outside 1 to 8 settles the command but changes no LED.
      {"led_0_on", kError, 0x05},
      {"led_9_on", kError, 0x05},
      {"led_a_on", kError, 0x05},
      {"led_/_on", kError, 0x05},
      {"led_0_off", kError, 0x05},
      {"led_9_off", kError, 0x05},
      {"led_9_inv", kError, 0x05},
      {"led_:_inv", kError, 0x05},
      // One fixed length per command: no extra byte, no missing one.
      {"led-3-on", kError, 0x05},
      {"led_2_on ", kError, 0x05},
      {" led_2_on", kError, 0x05},
      {"led_2_onn", kError, 0x05},
      {"led_2_o", kError, 0x05},
      {"led_all_onx", kError, 0x05},
      {"led_all_of", kError, 0x05},
      {"led_statu", kError, 0x05},
      {"led_status ", kError, 0x05},
      {"? ", kError, 0x05},
      {"help", kError, 0x05},
      {"", kError, 0x05},
      // Only letters fold case: bytes that equal '_', '?' or a digit once bit 5 is set do not.
      {"led\x7F"
       "2_on",
       kError, 0x05},
      {"led_\x12_on", kError, 0x05},
      {"\x1F", kError, 0x05},
      {"lel_2_on", kError, 0x05},
      {"led_2_OX", kError, 0x05},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    Restore(start);
    EXPECT_EQ(Send(c.line + "\r\n"), c.reply);
    EXPECT_EQ(board_.leds(), c.leds);
    EXPECT_EQ(board_.u16("RxCounter"), 0u) << "the line is gone once answered";
  }
}

TEST_P(Commands, ConnLineOfExactly27BytesInCapitalsDrawsTheHelpText) {
  const Board::Snapshot start = board_.board().snapshot();
  const std::string rest(21, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CONNECT 00:12:6F:3B:A2:7C", HelpText()},
      {"CONN" + rest, HelpText()},
      {"CONN" + std::string(21, '\x7F'), HelpText()},  // bytes 4 to 24 are not looked at
      {"conn" + rest, kError},
      {"Conn" + rest, kError},
      {"CONN" + rest.substr(1), kError},  // 26 bytes
      {"CONN" + rest + "x", kError},      // 28 bytes
  };
  for (const auto& [line, reply] : cases) {
    SCOPED_TRACE(testing::PrintToString(line));
    Restore(start);
    EXPECT_EQ(Send(line + "\r\n"), reply);
  }
}

TEST_P(Commands, StatusReportShowsTheOutputsAsTheyAre) {
  EXPECT_EQ(Send("led_status\r\n"), StatusText(0x00)) << "the start-up text";
  struct Step {
    const char* command;
    std::uint8_t leds;
  };
  const Step steps[] = {{"led_3_on", 0x04},  {"led_8_on", 0x84},    {"led_all_on", 0xFF},
                        {"led_1_off", 0xFE}, {"led_all_inv", 0x01}, {"led_all_off", 0x00}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    ASSERT_EQ(Send(std::string(step.command) + "\r\n"), kOk);
    const std::string report = Send("led_status\r\n");
    EXPECT_EQ(report, StatusText(step.leds));
    EXPECT_EQ(report.size(), 118u);
  }
  EXPECT_EQ(board_.text("TxStatus_Buffer", 119), StatusText(0x00) + '\0')
      << "outside its sixteen state bytes the text never changes";
}

TEST_P(Commands, ToggleAllInvertsEachLedOnItsOwnInOrder) {
  ASSERT_EQ(Send("led_1_on\r\n"), kOk);
  ASSERT_EQ(Send("led_3_on\r\n"), kOk);
  board_.log_writes();
  ASSERT_EQ(Send("led_all_inv\r\n"), kOk);
  EXPECT_EQ(board_.leds(), 0xFA);
  std::vector<std::uint32_t> bsrr;
  for (const RegisterWrite& write : board_.writes_to(kGpiobBase)) {
    EXPECT_EQ(write.address, kGpiobBase + Gpio::kBsrr) << "only BSRR is written";
    bsrr.push_back(write.value);
  }
  const std::vector<std::uint32_t> expected = {0x01000000, 0x00000200, 0x04000000, 0x00000800,
                                               0x00001000, 0x00002000, 0x00004000, 0x00008000};
  EXPECT_EQ(bsrr, expected) << "one pin per write, PB8 first";
}

// Each LED operation writes exactly its own BSRR words: nothing for pins 0 to 7, nothing
// written to ODR, and the whole bank in one word.
TEST_P(Commands, EachLedOperationWritesExactlyItsBsrrWords) {
  ASSERT_EQ(Send("led_1_on\r\n"), kOk);
  ASSERT_EQ(Send("led_3_on\r\n"), kOk);
  const Board::Snapshot start = board_.board().snapshot();
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
      {"led_2_on", {0x00000200}},
      {"led_1_on", {0x00000100}},  // already on: written again
      {"led_8_on", {0x00008000}},
      {"led_1_off", {0x01000000}},
      {"led_8_off", {0x80000000}},
      {"led_3_inv", {0x04000000}},
      {"led_8_inv", {0x00008000}},
      {"led_all_on", {0x0000FF00}},
      {"led_all_off", {0xFF000000}},
      {"led_status", {}},
      {"led_9_on", {}},
      {"?", {}},
  };
  for (const auto& [line, words] : cases) {
    SCOPED_TRACE(line);
    Restore(start);
    board_.board().clear_write_log();
    board_.log_writes();
    Send(line + "\r\n");
    std::vector<std::uint32_t> bsrr;
    for (const RegisterWrite& write : board_.writes_to(kGpiobBase)) {
      EXPECT_EQ(write.address, kGpiobBase + Gpio::kBsrr) << "only BSRR is written";
      bsrr.push_back(write.value);
    }
    EXPECT_EQ(bsrr, words);
    EXPECT_TRUE(board_.writes_to(kGpioaBase).empty()) << "port A is the module's";
    board_.log_writes(false);
  }
}

TEST_P(Commands, LineWithoutCrLfGetsNoReplyAndStaysHeld) {
  const Board::Snapshot start = board_.board().snapshot();
  for (const std::string line : {"led_3_on\r", "led_3_on\n", "led_3_on\n\r"}) {
    SCOPED_TRACE(testing::PrintToString(line));
    Restore(start);
    EXPECT_EQ(Send(line), "");
    EXPECT_EQ(Held(), line);
    EXPECT_FALSE(board_.led(3));
    // The next CR LF ends one line made of everything held.
    EXPECT_EQ(Send("\r\n"), kError);
    EXPECT_FALSE(board_.led(3));
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, Commands, testing::ValuesIn(kClocks), ClockName);

}  // namespace
}  // namespace sim::firmware_test
