// The fronts of a session: where the remote terminal's bytes come from and where what it
// receives goes (standard input and output, the screen with its status line, or a
// pseudo-terminal).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "harness/pin_meter.h"

namespace sim {

// Where the terminal's bytes come from and where what it receives goes.
class Front {
 public:
  virtual ~Front() = default;
  // Batch: waits until input comes (at most `timeout_ms`, -1: for ever); appends it. False at
  // the end of input.
  virtual bool read_input(std::string& input, int timeout_ms) = 0;
  // Live fronts: appends what has come without waiting.
  virtual void poll_input(std::string& /*input*/) {}
  // Waits at most `timeout_ms` for input (live fronts).
  virtual void wait_for_input(int /*timeout_ms*/) {}
  virtual void received(std::string_view bytes) = 0;
  virtual void show_state(const LedBrightness& /*leds*/, std::uint32_t /*sysclk_hz*/,
                          bool /*connected*/) {}
  virtual void flush() {}
  // The errno of a failed write of what the terminal received, 0 when none failed.
  virtual int output_error() const { return 0; }
  // Someone is there to type: a client on the pseudo-terminal.
  virtual bool far_end_present() const { return true; }
  // The person asked to end the session.
  bool ended() const { return ended_; }

 protected:
  bool ended_ = false;
};

// Standard input typed by the terminal, what it receives on standard output; `raw` sends the
// input's bytes as they are.
std::unique_ptr<Front> make_batch_front(bool raw);
// The screen: keys typed as the terminal sends them, the board's text, a status line.
std::unique_ptr<Front> make_interactive_front();
// A pseudo-terminal whose path is said on standard error, for picocom or socat.
std::unique_ptr<Front> make_pty_front();

}  // namespace sim
