// The remote program on the paired phone or PC: types bytes into the Bluetooth link at the
// link's pace and records what comes back.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/line.h"
#include "core/time.h"

namespace sim {

class Terminal {
 public:
  struct TimedByte {
    Picos at;
    std::uint8_t data;
    bool operator==(const TimedByte&) const = default;
  };

  // One byte leaves every 10 bit times at `baud`, the pace of the serial link behind the module.
  explicit Terminal(std::uint32_t baud = 19200);

  // Queue bytes; the first leaves at `now` or when the byte before it has gone, whichever is
  // later.
  void send(std::string_view bytes, Picos now);
  Picos next_event() const;
  void advance(Picos now);
  // Every byte as it leaves, at its own time.
  Line<std::uint8_t, Picos> sent;
  bool sending() const { return !queue_.empty(); }

  void receive_byte(std::uint8_t byte, Picos now);
  void receive(const std::vector<std::uint8_t>& bytes, Picos now);
  const std::vector<TimedByte>& received() const { return received_; }
  std::string received_text() const;
  // Time of the last byte received, 0 before the first.
  Picos quiet_since() const { return quiet_since_; }

  Picos byte_time() const { return byte_time_; }

 private:
  Picos byte_time_;
  Picos next_free_ = 0;  // when the next byte may leave
  std::deque<TimedByte> queue_;
  std::vector<TimedByte> received_;
  Picos quiet_since_ = 0;
};

}  // namespace sim
