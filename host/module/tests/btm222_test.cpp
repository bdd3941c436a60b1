#include "module/btm222.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {
namespace {

constexpr Picos kBit = 52'083'333;  // 19200 baud
constexpr Picos kFrame = 10 * kBit;
constexpr Picos kMs = kPicosPerMilli;
constexpr Picos kUs = kPicosPerMicro;

// The module with an MCU on the far side of its serial line, run from event to event.
struct ModuleBench {
  Btm222 module;
  Picos now = 0;
  std::vector<Frame> from_module;
  std::vector<std::uint8_t> to_terminal;

  explicit ModuleBench(const Btm222::Config& config = {}) : module(config) {
    module.tx.connect([this](const Frame& frame) { from_module.push_back(frame); });
    module.to_terminal.connect([this](std::uint8_t byte, Picos) { to_terminal.push_back(byte); });
  }

  void run_until(Picos t) {
    for (Picos at = module.next_event(); at <= t; at = module.next_event()) module.advance(at);
    now = t;
  }
  void run_for(Picos span) { run_until(now + span); }
  // Bytes the MCU sent while connected, since the last call.
  std::vector<std::uint8_t> take_to_terminal() { return std::exchange(to_terminal, {}); }
  void boot() { run_until(module.config().boot_time); }

  // The MCU sends `text` back to back from now; returns after the last stop bit, with the
  // time the module sampled that stop bit.
  Picos mcu_sends(std::string_view text, Picos bit_time = kBit) {
    std::vector<std::uint16_t> words;
    for (const char c : text) words.push_back(static_cast<std::uint8_t>(c));
    return mcu_sends_frames(words, bit_time, k8N1);
  }
  Picos mcu_sends_frames(const std::vector<std::uint16_t>& words, Picos bit_time,
                         FrameFormat format) {
    Picos sampled = now;
    for (const std::uint16_t word : words) {
      const Frame frame{now, bit_time, word, {}, format};
      module.receive_frame(frame, now);
      sampled = stop_bit_sampled(frame, kBit);
      run_until(frame_end(frame));
    }
    return sampled;
  }
  void reset_pulse(Picos length) {
    module.set_reset_input(false, now);
    run_for(length);
    module.set_reset_input(true, now);
  }
  // Long enough for any reply of the default module to be sent in full.
  void settle() { run_for(module.config().reply_delay + 30 * kFrame); }

  std::string text_from_module() const {
    std::string text;
    for (const Frame& frame : from_module) text += static_cast<char>(frame.data);
    return text;
  }
};

TEST(ModuleCommands, AtIsAnsweredOkAfterTheReplyDelayBackToBack) {
  ModuleBench bench(Btm222::Config{.reply_delay = 2 * kMs});
  bench.boot();
  bench.mcu_sends("AT");
  const Picos cr_start = bench.now;
  bench.mcu_sends("\r");
  bench.settle();
  const std::string_view reply = "\r\nOK\r\n";
  ASSERT_EQ(bench.text_from_module(), reply);
  // The CR's stop bit's last vote (sample 10, 153/16 bits after its start edge), then the delay.
  const Picos first = cr_start + 153 * kBit / 16 + 2 * kMs;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    EXPECT_EQ(bench.from_module[i].start, first + i * kFrame) << i;
    EXPECT_EQ(bench.from_module[i].bit_time, kBit);
  }
}

TEST(ModuleCommands, LinesAreAnsweredAndApplied) {
  struct Case {
    std::string_view sent;
    std::string_view reply;
    std::string_view name;
    std::string_view pin;
  };
  const Case cases[] = {
      {"AT\r", "\r\nOK\r\n", "", ""},
      {"ATN=Quorel\r", "\r\nOK\r\n", "Quorel", ""},
      {"ATP=1234\r", "\r\nOK\r\n", "", "1234"},
      {"ATP=0000\r", "\r\nOK\r\n", "", "0000"},
      {"ATP=12a4\r", "\r\nERROR\r\n", "", ""},
      {"ATP=12345\r", "\r\nERROR\r\n", "", ""},
      {"ATP=123\r", "\r\nERROR\r\n", "", ""},
      {"ATP=\r", "\r\nERROR\r\n", "", ""},
      {"AT+VER\r", "\r\nOK\r\n", "", ""},
      {"ATN=Quorel\r\nATP=4321\r\n", "\r\nOK\r\n\r\nOK\r\n", "Quorel", "4321"},  // LF skipped
      {"hello\r", "", "", ""},
      {"xAT\r", "", "", ""},
      {"\r", "", "", ""},
      {"ATN=Quorel", "", "", ""},  // no CR yet
  };
  for (const Case& c : cases) {
    ModuleBench bench;
    bench.boot();
    bench.mcu_sends(c.sent);
    bench.settle();
    EXPECT_EQ(bench.text_from_module(), c.reply) << c.sent;
    EXPECT_EQ(bench.module.name(), c.name) << c.sent;
    EXPECT_EQ(bench.module.pin(), c.pin) << c.sent;
  }
}

// The answer to an accepted command is a setting; a refused PIN keeps its ERROR.
TEST(ModuleCommands, AcceptedCommandsGetTheConfiguredAnswer) {
  for (const std::string ok : {"OK\n", "OK\r\n", "OK\r>"}) {
    ModuleBench bench(Btm222::Config{.ok_reply = ok});
    bench.boot();
    bench.mcu_sends("ATN=Quorel\rATP=12a4\r");
    bench.settle();
    EXPECT_EQ(bench.text_from_module(), ok + "\r\nERROR\r\n") << ok;
    EXPECT_EQ(bench.module.name(), "Quorel");
  }
}

TEST(ModuleCommands, LogKeepsTheAtLinesInOrder) {
  ModuleBench bench;
  bench.boot();
  const Picos first = bench.mcu_sends("ATN=Quorel\r");
  const Picos second = bench.mcu_sends("noise\rATP=12\r");
  const std::vector<Btm222::LoggedLine> expected{{first, "ATN=Quorel"}, {second, "ATP=12"}};
  EXPECT_EQ(bench.module.at_log(), expected);
}

TEST(ModuleCommands, OverlongLineIsThrownAway) {
  ModuleBench bench;
  bench.boot();
  bench.mcu_sends("ATN=" + std::string(Btm222::kMaxLineLength, 'x') + "\r");
  bench.settle();
  EXPECT_EQ(bench.text_from_module(), "");
  EXPECT_EQ(bench.module.name(), "");
}

TEST(ModuleLink, ByteOffTheBaudIsGarbled) {
  struct Case {
    const char* what;
    Picos mcu_bit_time;
    bool answered;
  };
  const Case cases[] = {
      {"exact", kBit, true},
      {"USART2 at 0x1A1 from 8 MHz", cycles_to_picos(0x1A1, 8'000'000), true},
      {"8 % slow", kBit * 108 / 100, false},
      {"36 MHz divider at 8 MHz", cycles_to_picos(0x753, 8'000'000), false},
  };
  for (const Case& c : cases) {
    ModuleBench bench;
    bench.boot();
    bench.mcu_sends("AT\r", c.mcu_bit_time);
    bench.mcu_sends("\r");  // a clean CR ends whatever the garbled bytes left
    bench.settle();
    EXPECT_EQ(bench.text_from_module() == "\r\nOK\r\n", c.answered) << c.what;
    EXPECT_EQ(bench.module.garbled_bytes(), c.answered ? 0u : 3u) << c.what;
  }
}

// The module frames 8N1. "AT" CR from an MCU set otherwise, as each format puts it on the
// line: a ninth bit stands where the module samples its stop bit, a parity bit in bit 7 turns
// the CR into another byte.
TEST(ModuleLink, ByteInAnotherFrameFormatIsGarbledAsItsStopBitFalls) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> words;
    FrameFormat format;
    bool answered;
    std::uint64_t garbled;
  };
  const Case cases[] = {
      {"8N2", {'A', 'T', '\r'}, {8, 4}, true, 0},
      {"9 bits, bit 8 high", {0x141, 0x154, 0x10D}, {9, 2}, true, 0},
      {"9 bits, bit 8 low: framing errors", {0x041, 0x054, 0x00D}, {9, 2}, true, 3},
      {"7 bits, even parity: 'T' and CR get bit 7", {0x41, 0xD4, 0x8D}, k8N1, false, 0},
  };
  for (const Case& c : cases) {
    ModuleBench bench;
    bench.boot();
    bench.mcu_sends_frames(c.words, kBit, c.format);
    bench.settle();
    EXPECT_EQ(bench.text_from_module() == "\r\nOK\r\n", c.answered) << c.what;
    EXPECT_EQ(bench.module.garbled_bytes(), c.garbled) << c.what;
  }
}

TEST(ModuleFaults, SilentNeverAnswersAndSlowAnswersLate) {
  ModuleBench silent(Btm222::Config{.silent = true});
  silent.boot();
  silent.mcu_sends("ATN=Quorel\r");
  silent.run_for(10 * kPicosPerSecond);
  EXPECT_EQ(silent.text_from_module(), "");
  EXPECT_FALSE(silent.module.connect(silent.now));
  EXPECT_EQ(silent.module.next_event(), kNever);

  ModuleBench slow(Btm222::Config{.slow = true, .slow_reply_delay = 3 * kPicosPerSecond});
  slow.boot();
  const Picos cr_done = slow.mcu_sends("AT\r");
  slow.run_until(cr_done + 3 * kPicosPerSecond - 1);
  EXPECT_EQ(slow.text_from_module(), "");
  slow.settle();
  EXPECT_EQ(slow.text_from_module(), "\r\nOK\r\n");
  EXPECT_EQ(slow.from_module.front().start, cr_done + 3 * kPicosPerSecond);
}

TEST(ModuleBoot, ListensOnlyOnceBooted) {
  ModuleBench bench(Btm222::Config{.boot_time = 5 * kMs});
  EXPECT_FALSE(bench.module.ready(5 * kMs - 1));
  EXPECT_TRUE(bench.module.ready(5 * kMs));
  bench.mcu_sends("AT\r");  // from 0: lost
  bench.boot();
  EXPECT_EQ(bench.text_from_module(), "");
  EXPECT_EQ(bench.module.lost_bytes(), 3u);
  bench.mcu_sends("AT\r");
  bench.settle();
  EXPECT_EQ(bench.text_from_module(), "\r\nOK\r\n");
}

TEST(ModuleBoot, PoweredLateMissesTheFirstCommand) {
  ModuleBench bench(Btm222::Config{.boot_time = 2 * kPicosPerSecond});
  bench.run_until(1 * kMs);
  bench.mcu_sends("ATN=Quorel\r");
  bench.run_for(3 * kPicosPerSecond);
  EXPECT_EQ(bench.text_from_module(), "");
  EXPECT_EQ(bench.module.name(), "");
}

TEST(ModuleReset, HeldLowLosesWhatWasOnItsWay) {
  struct Case {
    const char* what;
    std::string_view before;
    Picos pulse;
    std::string_view after;
    std::string_view reply;
    std::string_view name;
  };
  const Case cases[] = {
      {"mid-line", "ATN=Qu", 600 * kUs, "orel\r", "", ""},
      {"reply not yet sent", "ATN=Quorel\r", 600 * kUs, "", "", "Quorel"},
      {"glitch shorter than the minimum pulse", "ATN=Qu", 5 * kUs, "orel\r", "\r\nOK\r\n",
       "Quorel"},
      {"after the reply", "ATN=Quorel\r", 0, "", "\r\nOK\r\n", "Quorel"},
  };
  for (const Case& c : cases) {
    ModuleBench bench;
    bench.boot();
    bench.mcu_sends(c.before);
    if (c.pulse == 0) {
      bench.settle();
      bench.reset_pulse(600 * kUs);
    } else {
      bench.reset_pulse(c.pulse);
    }
    bench.run_for(bench.module.config().boot_time);
    bench.mcu_sends(c.after);
    bench.settle();
    EXPECT_EQ(bench.text_from_module(), c.reply) << c.what;
    EXPECT_EQ(bench.module.name(), c.name) << c.what;
  }
}

TEST(ModuleReset, NotReadyUntilABootTimeAfterRelease) {
  ModuleBench bench(Btm222::Config{.boot_time = 300 * kUs, .min_reset_pulse = 100 * kUs});
  bench.boot();
  bench.module.set_reset_input(false, bench.now);
  bench.run_for(100 * kUs - 1);
  EXPECT_TRUE(bench.module.ready(bench.now));  // not yet a reset
  bench.run_for(1);
  EXPECT_FALSE(bench.module.ready(bench.now));
  bench.run_for(kMs);
  const Picos release = bench.now;
  bench.module.set_reset_input(true, release);
  EXPECT_FALSE(bench.module.ready(release + 300 * kUs - 1));
  EXPECT_TRUE(bench.module.ready(release + 300 * kUs));
  EXPECT_EQ(bench.module.resets(), 1u);
}

TEST(ModuleTerminal, ConnectSendsTheMcuA27ByteLineWithTheAddress) {
  ModuleBench bench(Btm222::Config{.terminal_address = "00:1B:DC:0F:2A:91"});
  EXPECT_FALSE(bench.module.connect(bench.now));  // still booting
  bench.boot();
  ASSERT_TRUE(bench.module.connect(bench.now));
  EXPECT_TRUE(bench.module.connected());
  EXPECT_FALSE(bench.module.connect(bench.now));  // already connected
  const Picos start = bench.now;
  bench.settle();
  const std::string line = bench.text_from_module();
  EXPECT_EQ(line, "CONNECT 00:1B:DC:0F:2A:91\r\n");
  EXPECT_EQ(line.size(), Btm222::kConnectLineLength);
  EXPECT_EQ(bench.from_module.front().start, start);
  EXPECT_EQ(bench.from_module.back().start, start + 26 * kFrame);
}

TEST(ModuleTerminal, PassesBytesBothWaysUnchanged) {
  ModuleBench bench;
  bench.boot();
  ASSERT_TRUE(bench.module.connect(bench.now));
  bench.settle();
  bench.from_module.clear();

  const std::string_view typed = "led_3_on\r\n";
  const Picos first = bench.now;
  for (const char c : typed) {
    bench.module.from_terminal(static_cast<std::uint8_t>(c), bench.now);
    bench.run_for(kFrame);  // the terminal's pace
  }
  EXPECT_EQ(bench.text_from_module(), typed);
  for (std::size_t i = 0; i < typed.size(); ++i) {
    EXPECT_EQ(bench.from_module[i].start, first + i * kFrame);
  }

  bench.mcu_sends("OK\r\nAT\r");  // AT is data now, not a command
  bench.settle();
  const std::vector<std::uint8_t> to_terminal = bench.take_to_terminal();
  EXPECT_EQ(std::string(to_terminal.begin(), to_terminal.end()), "OK\r\nAT\r");
  EXPECT_EQ(bench.text_from_module(), typed);
  EXPECT_TRUE(bench.module.at_log().empty());
}

TEST(ModuleTerminal, DisconnectReturnsToCommandMode) {
  ModuleBench bench;
  bench.boot();
  ASSERT_TRUE(bench.module.connect(bench.now));
  bench.settle();
  bench.from_module.clear();
  bench.module.disconnect(bench.now);
  EXPECT_FALSE(bench.module.connected());
  bench.settle();
  EXPECT_EQ(bench.text_from_module(), "DISCONNECT\r\n");

  bench.from_module.clear();
  bench.module.from_terminal('x', bench.now);  // no link: dropped
  bench.mcu_sends("AT\r");
  bench.settle();
  EXPECT_EQ(bench.text_from_module(), "\r\nOK\r\n");
  EXPECT_TRUE(bench.take_to_terminal().empty());
}

TEST(ModuleTerminal, ResetDropsTheConnection) {
  ModuleBench bench;
  bench.boot();
  ASSERT_TRUE(bench.module.connect(bench.now));
  bench.reset_pulse(600 * kUs);
  EXPECT_FALSE(bench.module.connected());
  bench.settle();
  // The CONNECT line had started before the reset; the rest of it is lost.
  EXPECT_LT(bench.text_from_module().size(), Btm222::kConnectLineLength);
}

TEST(ModuleConfig, BadAddressIsRejectedWithAReason) {
  try {
    Btm222 module(Btm222::Config{.terminal_address = "00:11"});
    FAIL() << "accepted a short address";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("00:11"), std::string::npos) << error.what();
  }
  EXPECT_THROW(Btm222(Btm222::Config{.baud = 0}), std::invalid_argument);
}

}  // namespace
}  // namespace sim
