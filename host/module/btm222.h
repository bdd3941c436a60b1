// The Bluetooth serial module on USART2: AT commands in command mode, a transparent link to the
// paired terminal once connected, a reset input on PA0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/line.h"
#include "core/time.h"
#include "wire/serial.h"

namespace sim {

class Btm222 {
 public:
  struct Config {
    std::uint32_t baud = 19200;              // 8N1
    Picos reply_delay = 2 * kPicosPerMilli;  // CR of a command to the first byte of its reply
    bool slow = false;                       // answers after slow_reply_delay instead
    // Past both of the firmware's reply waits (about 2.3 s each at 72 MHz).
    Picos slow_reply_delay = 6 * kPicosPerSecond;
    bool at_error = false;                         // answers every AT command with ERROR
    bool silent = false;                           // never sends a byte, never accepts a connection
    Picos boot_time = 300 * kPicosPerMicro;        // power-up or reset release to ready
    Picos min_reset_pulse = 100 * kPicosPerMicro;  // shorter lows on the reset input are ignored
    std::string terminal_address = "00:12:6F:3B:A2:7C";  // 17 characters
    // The answer to an accepted AT command; a firmware's reply wait must end on other forms
    // too, such as "OK\n", "OK\r\n" or "OK\r>".
    std::string ok_reply = "\r\nOK\r\n";
  };

  struct LoggedLine {
    Picos at;          // the CR completed
    std::string text;  // without the CR
    bool operator==(const LoggedLine&) const = default;
  };

  static constexpr unsigned kAddressLength = 17;
  static constexpr unsigned kConnectLineLength = 27;  // "CONNECT " address CR LF
  static constexpr unsigned kMaxLineLength = 64;      // longer command lines are thrown away

  // Powered at time 0 with the reset input high. Throws std::invalid_argument for an address
  // that is not kAddressLength characters or a baud rate of 0.
  Btm222() : Btm222(Config{}) {}
  explicit Btm222(const Config& config);

  // A frame the MCU started towards the module (its RX).
  void receive_frame(const Frame& frame, Picos now);
  // Every frame towards the MCU as its start bit begins, back to back at the module's baud.
  Line<const Frame&> tx;

  // The reset input (PA0, pulled up on the board). Low for at least min_reset_pulse restarts
  // the module: what it was receiving or about to send is lost, a connection drops. It is
  // ready again boot_time after the input goes high.
  void set_reset_input(bool level, Picos now);

  Picos next_event() const;
  void advance(Picos now);

  bool ready(Picos now) const;
  bool connected() const { return connected_; }
  const std::string& name() const { return name_; }
  const std::string& pin() const { return pin_; }
  // Every line beginning with "AT" received in command mode, in order.
  const std::vector<LoggedLine>& at_log() const { return at_log_; }
  // Heap memory a copy of the module holds: its buffers and its log of AT lines.
  std::size_t heap_bytes() const;
  // Framing errors, and frames it found no start bit in.
  std::uint64_t garbled_bytes() const { return garbled_bytes_; }
  std::uint64_t lost_bytes() const { return lost_bytes_; }  // arrived while not listening
  std::uint64_t resets() const { return resets_; }

  // Terminal side. connect() succeeds only when ready and not silent: the module sends the MCU
  // "CONNECT " and the terminal's address and CR LF, then passes bytes both ways unchanged.
  bool connect(Picos now);
  // Back to command mode, telling the MCU with "DISCONNECT\r\n".
  void disconnect(Picos now);
  // A byte from the terminal, queued to the MCU while connected (dropped otherwise).
  void from_terminal(std::uint8_t byte, Picos now);
  // Every byte the MCU sent while connected, as the module takes it.
  Line<std::uint8_t, Picos> to_terminal;

  const Config& config() const { return config_; }
  // Faults switched on or off while it runs: ERROR to every AT command, another baud rate
  // (for frames it starts or takes in from now on). Throws std::invalid_argument for 0 baud.
  void set_at_error(bool on) { config_.at_error = on; }
  void set_baud(std::uint32_t baud);
  Picos bit_time() const { return bit_time_; }

 private:
  struct Incoming {
    Picos done;
    Received byte;
  };
  struct Reply {
    Picos due;
    std::string text;
  };

  void take_byte(const Received& byte, Picos at);
  void finish_line(Picos at);
  void answer(const std::string& text, Picos at);
  void send_now(const std::string& text, Picos now);
  void restart(Picos at);
  Picos reset_takes_effect() const;

  Config config_;
  Picos bit_time_;
  std::string name_;
  std::string pin_;

  bool reset_low_ = false;
  Picos low_since_ = 0;
  bool in_reset_ = false;
  Picos ready_at_;

  bool connected_ = false;
  std::string line_;
  bool line_overflow_ = false;
  std::vector<Incoming> incoming_;
  std::vector<Reply> replies_;    // answers waiting for their delay, by due time
  std::vector<Frame> scheduled_;  // frames to the MCU, back to back, not yet started
  Picos tx_free_at_ = 0;          // end of the last frame scheduled
  std::vector<LoggedLine> at_log_;

  std::uint64_t garbled_bytes_ = 0;
  std::uint64_t lost_bytes_ = 0;
  std::uint64_t resets_ = 0;
};

}  // namespace sim
