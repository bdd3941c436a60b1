// The person's terminal in an interactive session: raw keys in, the board's text and a
// status line out.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "harness/pin_meter.h"

namespace sim {

// What one key typed on the person's terminal makes the remote terminal do.
struct KeyAction {
  std::string send;  // bytes for the board
  std::string echo;  // what the person's screen shows (the remote terminal's local echo)
  bool end = false;  // end the session
};

// Enter (CR, or LF) sends CR LF; Backspace (DEL, or Ctrl-H) sends BS, the byte the firmware
// edits on; Ctrl-] and Ctrl-C end the session; Escape sends nothing (a phone terminal has no
// such key); every other byte goes out as it is.
KeyAction translate_key(std::uint8_t key);

// Keys as the person's terminal sends them, escape sequences included. The arrow keys,
// Delete, the function keys and Alt send sequences that begin with ESC; a phone terminal
// sends none of them, so they are dropped whole, and the rest goes through translate_key.
class KeyDecoder {
 public:
  KeyAction feed(std::uint8_t key);

 private:
  enum class State : std::uint8_t { kPlain, kEscape, kCsi, kSs3 };
  State state_ = State::kPlain;
};

struct StatusStyle {
  int columns = 0;   // the line's room; 0: no limit
  bool utf8 = true;  // otherwise ASCII only: '*' lit, '.' dark, '|' between the parts
};

// The status line: the eight LEDs (LED 1 first, bit 0 of `leds`), the system clock, the state
// of the Bluetooth link and a word of help, e.g.
// "LEDs ●○●○○○○○ │ 72 MHz │ connected │ Ctrl-] ends │ arrows, Del not sent".
// Parts that do not fit the columns are left out from the end, the LEDs last.
// A dimmed LED shows as ◐ (+ in ASCII), its duty after the lamps: "LEDs ◐○○○○○○○ 1:25%".
std::string status_line(const LedBrightness& leds, std::uint32_t sysclk_hz, bool connected,
                        const StatusStyle& style = {});
// Every LED steady: bit n-1 of `leds` for LED n.
std::string status_line(std::uint8_t leds, std::uint32_t sysclk_hz, bool connected,
                        const StatusStyle& style = {});
LedBrightness steady_leds(std::uint8_t leds);

// Whether the locale the program runs in (LC_CTYPE, LANG) writes UTF-8.
bool locale_is_utf8();

// Puts a terminal into raw mode: no line editing, no echo, no signals from keys, bytes
// passed unchanged both ways. The saved settings come back when this object goes, and
// also on exit() and on the signals that kill the program (SIGQUIT, SIGSEGV, SIGABRT, ...),
// so the person's shell is never left in raw mode. One terminal at a time.
class RawMode {
 public:
  explicit RawMode(int fd);  // throws std::system_error when fd is not a terminal
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
};

// SIGINT, SIGTERM and SIGHUP ask the session to end; it polls stop_requested() and leaves
// through the destructors above. A blocking poll() returns early on them.
void install_stop_signals();
bool stop_requested();

// Bytes written to the raw terminal before its settings are restored: undoes what the
// screen set up (scroll region). Kept short; a signal handler writes it.
void set_terminal_leave_sequence(std::string_view sequence);

// The display of an interactive session: the terminal's rows above the last scroll the
// board's text; the last row holds the status line.
class Screen {
 public:
  explicit Screen(int fd);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void text(std::string_view utf8);
  void status(const std::string& line);  // redrawn only when it changes
  // Follows a change of the terminal's size (SIGWINCH) since the last call: the old status
  // line is wiped, and the next status() draws it anew.
  void resize_if_needed();
  int columns() const { return columns_; }

 private:
  void set_up(bool clear);
  void write_all(std::string_view bytes);

  int fd_;
  int rows_ = 24;
  int columns_ = 80;
  std::string status_;
  int status_width_ = 0;  // characters of the line on screen
};

}  // namespace sim
