// What the remote terminal does and when: connect, wait for the greeting, send the input,
// wait for replies, finish. Pure decisions on what the link has shown so far, so the timing
// rules can be checked without a board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/time.h"

namespace sim {

// What the session has seen of the link at `now`.
struct LinkState {
  Picos now = 0;
  bool module_ready = false;
  Picos wires_quiet_since = 0;  // end of the last frame on PA2 or PA3
  bool connected = false;
  std::uint64_t received = 0;   // bytes the terminal has received in all
  Picos last_received = 0;      // end of the last of them
  Picos sent_until = 0;         // end of the last byte handed to the terminal (may lie ahead)
  bool far_end_present = true;  // someone to type: a client on the pseudo-terminal
};

struct ScriptStep {
  bool connect = false;     // ask the module for a connection now
  bool disconnect = false;  // drop the connection now: the far end has gone
  std::string send;         // hand these bytes to the terminal now
  bool finished = false;
  bool needs_input = false;  // nothing left to send until more input comes
  Picos wake = kNever;       // decide again at this time even if nothing changes before
};

class SessionScript {
 public:
  enum class Pacing {
    kLines,  // batch: after each LF, wait for the reply and ten quiet byte times (or 1 s)
    kBurst,  // batch: everything back to back at line rate
    kLive,   // a person or a serial client: send as it comes, never finish by itself;
             // connected only while the far end is present
  };

  static constexpr Picos kQuietBeforeConnect = 20 * kPicosPerMilli;
  static constexpr Picos kNothingComes = kPicosPerSecond;
  static constexpr unsigned kQuietByteTimes = 10;
  // The most bytes handed to the terminal ahead of the line (about a second of it): input
  // that comes faster than 19200 baud waits in the pipe, not in memory, and a line with no
  // end in sight goes out in pieces of this size.
  static constexpr std::size_t kMostAhead = 2048;
  // A batch terminal whose link stays down this long gives up, and the session ends.
  static constexpr Picos kOfflineLimit = 10 * kPicosPerSecond;

  SessionScript(Pacing pacing, Picos byte_time) : pacing_(pacing), byte_time_(byte_time) {}

  // Bytes to send, taken as they are: the caller widens LF to CR LF where it should.
  void add_input(std::string_view bytes) { input_ += bytes; }
  void end_of_input() { input_ended_ = true; }

  ScriptStep step(const LinkState& link);

  // The module's answer to the last `connect` step. A batch session that is refused is
  // finished; a live one asks again a second later.
  void connect_result(bool accepted, const LinkState& link);

  // The board was powered up again (a debugger's reset): the terminal connects anew and is
  // greeted before the input not yet sent goes out.
  void power_up();

  Pacing pacing() const { return pacing_; }
  bool refused() const { return refused_; }
  // The link dropped and did not come back within kOfflineLimit.
  bool gave_up() const { return gave_up_; }
  bool greeted() const { return phase_ > Phase::kGreeting; }

 private:
  enum class Phase {
    kConnecting,
    kGreeting,
    kSending,
    kWaitingForReply,
    kDraining,
    kDone,
    kOffline,  // batch: the link dropped under the terminal, which holds its input
  };

  Picos quiet_time() const { return kQuietByteTimes * byte_time_; }
  // The end of a wait that began at `since`: ten quiet byte times after the last byte that
  // came after `since`, or one second after `since` when nothing came.
  Picos wait_end(const LinkState& link, Picos since, std::uint64_t received_before) const;
  ScriptStep send_next(const LinkState& link);

  Pacing pacing_;
  Picos byte_time_;
  std::string input_;
  bool input_ended_ = false;
  Phase phase_ = Phase::kConnecting;
  bool refused_ = false;
  bool gave_up_ = false;
  Picos offline_since_ = 0;
  Picos retry_at_ = 0;
  Picos wait_since_ = 0;                // the greeting: since the connection
  std::uint64_t received_at_wait_ = 0;  // bytes received when the wait began
};

}  // namespace sim
