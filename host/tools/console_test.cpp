#include "tools/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace sim {
namespace {

TEST(Keys, WhatEachKeySendsToTheBoard) {
  const struct {
    std::uint8_t key;
    std::string send;
    bool end;
  } cases[] = {
      {'\r', "\r\n", false},  // Enter in raw mode
      {'\n', "\r\n", false},  // Ctrl-J
      {0x7F, "\b", false},    // the Backspace key of most terminals
      {0x08, "\b", false},    // Ctrl-H
      {0x1D, "", true},       // Ctrl-]
      {0x03, "", true},       // Ctrl-C
      {'l', "l", false},     {'?', "?", false},
      {'\t', "\t", false},   {0x1B, "", false},  // a phone terminal has no Escape key
  };
  for (const auto& c : cases) {
    const KeyAction action = translate_key(c.key);
    EXPECT_EQ(action.send, c.send) << int{c.key};
    EXPECT_EQ(action.end, c.end) << int{c.key};
  }
  EXPECT_EQ(translate_key('x').echo, "x");
  EXPECT_EQ(translate_key(0x7F).echo, "\b \b");
  EXPECT_EQ(translate_key(0x01).echo, "");  // would move the person's cursor
}

TEST(Keys, EscapeSequencesAreDroppedWhole) {
  const struct {
    const char* keys;
    const char* send;
  } cases[] = {
      {"a\x1b[Ab", "ab"},                    // up arrow
      {"\x1b[D\x1b[C", ""},                  // left, right
      {"x\x1b[3~y", "xy"},                   // Delete
      {"\x1bOP1", "1"},                      // F1 (SS3)
      {"\x1b[15;2~led", "led"},              // Shift-F5, with parameters
      {"\x1bx2", "2"},                       // Alt-x
      {"\x1b\x1b[B?", "?"},                  // Escape, then down arrow
      {"\x1b[\r", "\r\n"},                   // a broken sequence does not swallow Enter
      {"led_1_on\x7f\r", "led_1_on\b\r\n"},  // Backspace still edits
  };
  for (const auto& c : cases) {
    KeyDecoder decoder;
    std::string sent;
    for (const char* k = c.keys; *k != '\0'; ++k) {
      sent += decoder.feed(static_cast<std::uint8_t>(*k)).send;
    }
    EXPECT_EQ(sent, c.send) << c.keys;
  }
}

TEST(StatusLine, ShowsLedsFromLedOneTheClockAndTheLink) {
  const struct {
    std::uint8_t leds;
    std::uint32_t sysclk_hz;
    bool connected;
    std::string line;
  } cases[] = {
      {0x00, 72'000'000, true,
       "LEDs ○○○○○○○○ │ 72 MHz │ connected │ Ctrl-] ends │ arrows, Del not sent"},
      {0x04, 72'000'000, true,
       "LEDs ○○●○○○○○ │ 72 MHz │ connected │ Ctrl-] ends │ arrows, Del not sent"},
      {0x81, 8'000'000, false,
       "LEDs ●○○○○○○● │ 8 MHz │ not connected │ Ctrl-] ends │ arrows, Del not sent"},
      {0xFF, 36'500'000, true,
       "LEDs ●●●●●●●● │ 36.5 MHz │ connected │ Ctrl-] ends │ arrows, Del not sent"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(c.leds, c.sysclk_hz, c.connected), c.line);
  // A PWM's duty on a dimmed LED, after the lamps; in ASCII too.
  const LedBrightness dimmed{100, 25, 0, 0, 0, 0, 0, 99};
  EXPECT_EQ(status_line(dimmed, 72'000'000, true, {60, true}),
            "LEDs ●◐○○○○○◐ 2:25% 8:99% │ 72 MHz │ connected │ Ctrl-] ends");
  EXPECT_EQ(status_line(dimmed, 72'000'000, true, {40, false}),
            "LEDs *+.....+ 2:25% 8:99% | 72 MHz");
}

// A narrow window drops parts from the end, the LEDs last; the line never wraps.
TEST(StatusLine, FitsTheWidthAndSpeaksAsciiOutsideUtf8) {
  const struct {
    int columns;
    bool utf8;
    std::string line;
  } cases[] = {
      {80, true, "LEDs ○○●○○○○○ │ 72 MHz │ connected │ Ctrl-] ends │ arrows, Del not sent"},
      {60, true, "LEDs ○○●○○○○○ │ 72 MHz │ connected │ Ctrl-] ends"},
      {40, true, "LEDs ○○●○○○○○ │ 72 MHz │ connected"},
      {25, true, "LEDs ○○●○○○○○ │ 72 MHz"},
      {13, true, "LEDs ○○●○○○○○"},
      {10, true, "○○●○○○○○"},
      {4, true, "○○●○"},
      {40, false, "LEDs ..*..... | 72 MHz | connected"},
  };
  for (const auto& c : cases) {
    const std::string line = status_line(0x04, 72'000'000, true, {c.columns, c.utf8});
    EXPECT_EQ(line, c.line) << c.columns;
    if (!c.utf8) {
      for (const char ch : line) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << line;
    }
  }
}

// A pseudo-terminal stands in for the person's terminal.
class RawModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    ASSERT_EQ(::tcgetattr(slave_, &cooked_), 0);
    ASSERT_TRUE(cooked_.c_lflag & ICANON);
  }
  void TearDown() override {
    ::close(slave_);
    ::close(master_);
  }

  termios now() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  bool same_as_cooked(const termios& t) const {
    return t.c_lflag == cooked_.c_lflag && t.c_iflag == cooked_.c_iflag &&
           t.c_oflag == cooked_.c_oflag && t.c_cflag == cooked_.c_cflag;
  }

  int master_ = -1;
  int slave_ = -1;
  termios cooked_{};
};

TEST_F(RawModeTest, RawWhileHeldRestoredAfter) {
  {
    RawMode raw(slave_);
    const termios t = now();
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));  // Ctrl-C arrives as a byte
    EXPECT_FALSE(t.c_iflag & ICRNL);                   // Enter arrives as CR
    EXPECT_FALSE(t.c_oflag & OPOST);
  }
  EXPECT_TRUE(same_as_cooked(now()));
}

TEST_F(RawModeTest, NotATerminalIsAnError) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_THROW(RawMode{pipe_fds[0]}, std::system_error);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// The ways a session can end without its destructors running.
TEST_F(RawModeTest, RestoredWhenTheProgramDiesOrExits) {
  const struct {
    const char* how;
    void (*end)();
  } cases[] = {
      {"exit", [] { std::exit(3); }},
      {"abort", [] { std::abort(); }},
      {"SIGSEGV", [] { std::raise(SIGSEGV); }},
      {"SIGQUIT", [] { std::raise(SIGQUIT); }},
  };
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RawMode raw(slave_);
      set_terminal_leave_sequence("bye");
      c.end();
      ::_exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(same_as_cooked(now())) << c.how;
    char seen[8] = {};
    EXPECT_EQ(::read(master_, seen, sizeof seen), 3) << c.how;
    EXPECT_EQ(std::string(seen, 3), "bye") << c.how;
  }
}

TEST(StopSignals, EndTheSessionInsteadOfTheProgram) {
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      install_stop_signals();
      if (stop_requested()) ::_exit(1);
      std::raise(s);
      ::_exit(stop_requested() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << s;
  }
}

}  // namespace
}  // namespace sim
