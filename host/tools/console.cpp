#include "tools/console.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace sim {
namespace {

constexpr std::uint8_t kCtrlC = 0x03;
constexpr std::uint8_t kBackspace = 0x08;
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kEscape = 0x1B;
constexpr std::uint8_t kCtrlRightBracket = 0x1D;
constexpr std::uint8_t kDelete = 0x7F;

// State for restoring the terminal from exit() and signal handlers, which can reach
// nothing else. Written only while no raw mode is active.
struct SavedTerminal {
  int fd = -1;
  termios settings{};
  std::array<char, 64> leave{};
  std::size_t leave_size = 0;
};
SavedTerminal g_saved;
volatile std::sig_atomic_t g_raw_active = 0;

// The signals that end the program at once; SIGINT, SIGTERM and SIGHUP go through
// install_stop_signals() and end the session cleanly instead.
constexpr std::array kFatalSignals = {SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

volatile std::sig_atomic_t g_stop_requested = 0;
volatile std::sig_atomic_t g_resized = 0;

void request_stop(int) {
  g_stop_requested = 1;
}

void note_resize(int) {
  g_resized = 1;
}

// DEC save and restore cursor (ESC 7, ESC 8), written in octal so the digit stays apart.
constexpr const char* kSaveCursor = "\0337";
constexpr const char* kRestoreCursor = "\0338";

// Async-signal-safe: write() and tcsetattr() only.
void restore_saved_terminal() {
  if (!g_raw_active) return;
  g_raw_active = 0;
  if (g_saved.leave_size > 0) {
    [[maybe_unused]] const auto n = ::write(g_saved.fd, g_saved.leave.data(), g_saved.leave_size);
  }
  ::tcsetattr(g_saved.fd, TCSAFLUSH, &g_saved.settings);
}

void restore_and_reraise(int signal_number) {
  restore_saved_terminal();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void install_restore_hooks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(restore_saved_terminal);
  for (const int s : kFatalSignals) {
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(s, &action, nullptr);
  }
}

}  // namespace

KeyAction translate_key(std::uint8_t key) {
  switch (key) {
    case kCarriageReturn:
    case kLineFeed:
      return {"\r\n", "\r\n", false};
    case kDelete:
    case kBackspace:
      return {"\b", "\b \b", false};
    case kCtrlC:
    case kCtrlRightBracket:
      return {"", "", true};
    case kEscape:
      return {};
    default: {
      const std::string byte(1, static_cast<char>(key));
      // Other control codes go out but are not shown: they would move the cursor.
      return {byte, key >= 0x20 && key != kDelete ? byte : "", false};
    }
  }
}

KeyAction KeyDecoder::feed(std::uint8_t key) {
  switch (state_) {
    case State::kPlain:
      if (key == kEscape) {
        state_ = State::kEscape;
        return {};
      }
      return translate_key(key);
    case State::kEscape:
      // ESC [ and ESC O open a sequence; ESC and another key is that key with Alt.
      state_ = key == '[' ? State::kCsi : key == 'O' ? State::kSs3 : State::kPlain;
      if (key == kEscape) state_ = State::kEscape;
      return {};
    case State::kCsi:
      // Parameters and intermediates (0x20 to 0x3F) until a final byte (0x40 to 0x7E).
      if (key >= 0x40 && key <= 0x7E) state_ = State::kPlain;
      if (key < 0x20) {
        state_ = State::kPlain;  // not a sequence after all
        return translate_key(key);
      }
      return {};
    case State::kSs3:
      state_ = State::kPlain;
      return {};
  }
  return {};
}

LedBrightness steady_leds(std::uint8_t leds) {
  LedBrightness brightness{};
  for (unsigned led = 0; led < brightness.size(); ++led) {
    brightness[led] = ((leds >> led) & 1u) != 0 ? 100 : 0;
  }
  return brightness;
}

std::string status_line(std::uint8_t leds, std::uint32_t sysclk_hz, bool connected,
                        const StatusStyle& style) {
  return status_line(steady_leds(leds), sysclk_hz, connected, style);
}

std::string status_line(const LedBrightness& leds, std::uint32_t sysclk_hz, bool connected,
                        const StatusStyle& style) {
  std::string lamps;
  std::string duties;
  for (std::size_t led = 0; led < leds.size(); ++led) {
    const std::uint8_t b = leds[led];
    if (b == 0 || b == 100) {
      lamps += style.utf8 ? (b != 0 ? "●" : "○") : (b != 0 ? "*" : ".");
      continue;
    }
    lamps += style.utf8 ? "◐" : "+";
    duties += " " + std::to_string(led + 1) + ":" + std::to_string(b) + "%";
  }
  lamps += duties;
  std::string clock = std::to_string(sysclk_hz / 1'000'000);
  if (const std::uint32_t tenths = sysclk_hz % 1'000'000 / 100'000; tenths != 0) {
    clock += '.' + std::to_string(tenths);
  }
  clock += " MHz";
  const std::string parts[] = {"LEDs " + lamps, clock, connected ? "connected" : "not connected",
                               "Ctrl-] ends", "arrows, Del not sent"};
  const std::string separator = style.utf8 ? " │ " : " | ";
  // Characters on screen: every UTF-8 lead byte and ASCII byte counts one.
  const auto width = [](const std::string& text) {
    int n = 0;
    for (const char c : text) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
    return n;
  };
  for (std::size_t count = std::size(parts); count > 0; --count) {
    std::string line = parts[0];
    for (std::size_t i = 1; i < count; ++i) line += separator + parts[i];
    if (style.columns <= 0 || width(line) <= style.columns) return line;
  }
  // Narrower than "LEDs " and its eight lamps: the lamps alone, as many as fit.
  std::string line;
  const std::size_t lamp_bytes = style.utf8 ? 3 : 1;
  for (int i = 0; i < std::min(8, style.columns); ++i) {
    line += lamps.substr(static_cast<std::size_t>(i) * lamp_bytes, lamp_bytes);
  }
  return line;
}

bool locale_is_utf8() {
  const char* codeset = ::nl_langinfo(CODESET);
  return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

RawMode::RawMode(int fd) : fd_(fd) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) {
    throw std::system_error(errno, std::generic_category(), "terminal settings");
  }
  install_restore_hooks();
  g_saved.fd = fd;
  g_saved.settings = settings;
  ::cfmakeraw(&settings);
  if (::tcsetattr(fd, TCSAFLUSH, &settings) != 0) {
    throw std::system_error(errno, std::generic_category(), "raw mode");
  }
  g_raw_active = 1;
}

RawMode::~RawMode() {
  restore_saved_terminal();
  g_saved.fd = -1;
  (void)fd_;
}

void install_stop_signals() {
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking poll() returns at once
    ::sigaction(s, &action, nullptr);
  }
}

bool stop_requested() {
  return g_stop_requested != 0;
}

void set_terminal_leave_sequence(std::string_view sequence) {
  const std::size_t n = std::min(sequence.size(), g_saved.leave.size());
  std::memcpy(g_saved.leave.data(), sequence.data(), n);
  g_saved.leave_size = n;
}

Screen::Screen(int fd) : fd_(fd) {
  struct sigaction action {};
  action.sa_handler = note_resize;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGWINCH, &action, nullptr);
  set_up(true);
}

Screen::~Screen() {
  write_all("\x1b[r\x1b[" + std::to_string(rows_) + ";1H\x1b[2K");
  set_terminal_leave_sequence("");
}

void Screen::set_up(bool clear) {
  const int old_rows = rows_;
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_row >= 3) rows_ = size.ws_row;
  if (size.ws_col > 0) columns_ = size.ws_col;
  // Text scrolls in rows 1 to rows-1; the last row is the status line's alone. Setting the
  // region homes the cursor, so after a resize it goes back where it was.
  const std::string region = "\x1b[1;" + std::to_string(rows_ - 1) + "r";
  if (clear) {
    write_all("\x1b[r\x1b[2J" + region + "\x1b[1;1H");
  } else {
    // The old status line may now stand among the text: where it was, if the window grew,
    // and on the rows above the last one if a narrower window wrapped it.
    std::string wipe;
    const auto wipe_row = [&](int row) {
      if (row >= 1 && row <= rows_) wipe += "\x1b[" + std::to_string(row) + ";1H\x1b[2K";
    };
    wipe_row(old_rows);
    const int wrapped = columns_ > 0 ? (status_width_ + columns_ - 1) / columns_ : 1;
    for (int i = 0; i < wrapped; ++i) wipe_row(std::min(old_rows, rows_) - i);
    write_all(kSaveCursor + ("\x1b[r" + wipe) + region + kRestoreCursor);
  }
  set_terminal_leave_sequence("\x1b[r\x1b[" + std::to_string(rows_) + ";1H\x1b[2K\r\n");
  status_.clear();
  status_width_ = 0;
}

void Screen::resize_if_needed() {
  if (!g_resized) return;
  g_resized = 0;
  set_up(false);
}

void Screen::text(std::string_view utf8) {
  // Text written with the old scroll region would scroll the status line up into itself.
  resize_if_needed();
  write_all(utf8);
}

void Screen::status(const std::string& line) {
  if (line == status_) return;
  status_ = line;
  status_width_ = 0;
  for (const char c : line) status_width_ += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  // Save the cursor, draw in the last row (outside the scroll region), come back.
  write_all(kSaveCursor + ("\x1b[" + std::to_string(rows_) + ";1H\x1b[2K\x1b[7m") + line +
            "\x1b[0m" + kRestoreCursor);
}

void Screen::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the terminal has gone; nothing left to show
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace sim
