// What passes between the session, which runs the board, and the server's thread, which talks
// to the browsers: the board's events and state one way, the page's commands the other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.h"

namespace web {

// The signals the waveform view draws, in the order of the session's VCD.
enum class Signal : std::uint8_t { kPA0, kPA2, kPA3, kPB8 };
inline constexpr unsigned kSignalCount = 11;  // PA0, PA2, PA3, PB8 to PB15

struct Edge {
  sim::Picos at;
  std::uint8_t signal;
  bool level;
};

// A serial frame as its transmitter sent it; the page draws its bits and labels its byte.
struct FrameEdge {
  sim::Picos start;
  sim::Picos bit_time;
  std::uint8_t signal;
  std::uint16_t data;
  std::uint8_t data_bits;    // 8 or 9
  std::uint8_t stop_halves;  // stop bits, in halves
};

struct FaultNote {
  sim::Picos at;
  std::string message;
  std::uint32_t pc = 0;
  bool has_pc = false;
};

struct ResetNote {
  sim::Picos at;
  bool power_up;
};

// Events since the last hand-over. Times count from the session's start.
struct Batch {
  std::vector<Edge> edges;
  std::vector<FrameEdge> frames;
  std::string received;  // bytes the terminal received, Windows-1250 as the board sends them
  std::vector<FaultNote> faults;
  std::uint64_t faults_left_out = 0;  // past kMaxFaults: a handler that faults all the time
  std::vector<ResetNote> resets;
  bool gap = false;  // waveform events were left out: more came than one hand-over holds

  bool empty() const {
    return edges.empty() && frames.empty() && received.empty() && faults.empty() &&
           faults_left_out == 0 && resets.empty() && !gap;
  }
  void append(Batch&& later);
};

struct LinkSettings {
  double bit_errors = 0;
  bool on_pa2 = true;
  bool on_pa3 = true;
  double drop_bytes = 0;
  double baud_offset = 0;  // percent

  bool operator==(const LinkSettings&) const = default;
};

// The board as the session last saw it.
struct Status {
  sim::Picos time = 0;    // virtual, since the session's start
  double real_speed = 0;  // virtual seconds per real second, lately
  double speed = 1;       // what the board is paced at: 1 real time, 0 as fast as it can
  bool paused = false;
  bool held = false;       // a debugger holds the board
  std::uint8_t leds = 0;   // bit n-1: LED n
  bool connected = false;  // the terminal's link
  bool wanted = true;      // the page wants the terminal connected
  bool module_ready = false;
  bool reset_line = true;  // PA0: the module's reset input, low holds it in reset
  std::uint32_t sysclk_hz = 0;
  bool crystal = true;  // the crystal starts at the next power-up
  LinkSettings link;
  std::string stopped;  // why the firmware stopped for good; empty while it runs
  std::string note;     // the session's answer to the last command it could not follow

  bool operator==(const Status&) const = default;
};

struct Command {
  enum class Kind : std::uint8_t {
    kKeys,        // `bytes` typed by the terminal
    kReset,       // the chip's reset (SYSRESETREQ)
    kPowerCycle,  // the whole board from power-up
    kPause,
    kRun,
    kConnect,
    kDisconnect,
    kSpeed,    // `speed`
    kCrystal,  // `on`: the crystal starts at the next power-up
    kLink,     // `link`
  };
  Kind kind = Kind::kKeys;
  std::string bytes;
  double speed = 1;
  bool on = false;
  LinkSettings link;
};

class Exchange {
 public:
  // Most waveform events one hand-over keeps; the page loses the rest, and is told so.
  static constexpr std::size_t kMaxEdges = 200'000;
  static constexpr std::size_t kMaxFaults = 20;
  // Most commands waiting for the session; a page that sends more is told to slow down.
  static constexpr std::size_t kMaxCommands = 1000;

  // The session's side.
  void publish(Batch&& batch, const Status& status);
  std::vector<Command> take_commands();
  // Waits at most `timeout_ms` for a command.
  void wait_for_command(int timeout_ms);
  // The session's VCD file has this many bytes written out, in whole lines.
  void set_vcd_size(std::uint64_t bytes);

  // The server's side. Takes what came since the last take; false when nothing did.
  bool take(Batch& batch, Status& status);
  Status status();
  bool push(Command command);  // false: too many are waiting
  std::uint64_t vcd_size();

 private:
  std::mutex mutex_;
  std::condition_variable command_came_;
  Batch batch_;
  Status status_;
  bool changed_ = true;
  std::vector<Command> commands_;
  std::uint64_t vcd_size_ = 0;
};

}  // namespace web
