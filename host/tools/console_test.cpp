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
      {'\t', "\t", false},   {0x1B, "\x1b", false},  // Escape goes out as it is
  };
  for (const auto& c : cases) {
    const KeyAction action = translate_key(c.key);
    EXPECT_EQ(action.send, c.send) << int{c.key};
    EXPECT_EQ(action.end, c.end) << int{c.key};
  }
  EXPECT_EQ(translate_key('x').echo, "x");
  EXPECT_EQ(translate_key(0x7F).echo, "\b \b");
  EXPECT_EQ(translate_key(0x1B).echo, "");  // would move the person's cursor
}

TEST(StatusLine, ShowsLedsFromLedOneTheClockAndTheLink) {
  const struct {
    std::uint8_t leds;
    std::uint32_t sysclk_hz;
    bool connected;
    std::string line;
  } cases[] = {
      {0x00, 72'000'000, true, "LEDs ○○○○○○○○ │ 72 MHz │ connected │ Ctrl-] ends"},
      {0x04, 72'000'000, true, "LEDs ○○●○○○○○ │ 72 MHz │ connected │ Ctrl-] ends"},
      {0x81, 8'000'000, false, "LEDs ●○○○○○○● │ 8 MHz │ not connected │ Ctrl-] ends"},
      {0xFF, 36'500'000, true, "LEDs ●●●●●●●● │ 36.5 MHz │ connected │ Ctrl-] ends"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(c.leds, c.sysclk_hz, c.connected), c.line);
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
