// The remote program on the paired phone or PC: types bytes into the Bluetooth link at the
// link's pace and records what comes back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
  // The latest bytes received, oldest first: all of a short session's, at least the last
  // kReceivedKept of a long one. received()[i] is byte received_count() - received().size() + i.
  const std::vector<TimedByte>& received() const { return received_.bytes(); }
  // Every byte received since power-up, those no longer kept included.
  std::uint64_t received_count() const { return received_.count(); }
  std::string received_text() const;
  // Time of the last byte received, 0 before the first.
  Picos quiet_since() const { return quiet_since_; }

  static constexpr std::size_t kReceivedKept = std::size_t{1} << 16;

  Picos byte_time() const { return byte_time_; }
  // Heap memory a copy of the terminal holds (the bytes waiting to leave; the log is shared).
  std::size_t heap_bytes() const { return queue_.size() * sizeof(TimedByte); }

 private:
  // What came, oldest first: the session's output. A session at line rate runs for hours, so
  // the oldest half is dropped whenever twice kReceivedKept bytes are held. Copies of the
  // terminal (snapshots) share the bytes and keep only their count; assigning a copy back cuts
  // the log to that count, and the re-run that follows appends the same bytes again.
  class ReceivedLog {
   public:
    ReceivedLog() = default;
    ReceivedLog(const ReceivedLog&) = default;
    ReceivedLog& operator=(const ReceivedLog& other);
    ~ReceivedLog() = default;
    void push_back(const TimedByte& byte);
    const std::vector<TimedByte>& bytes() const { return shared_->bytes; }
    std::uint64_t count() const { return count_; }

   private:
    struct Shared {
      std::vector<TimedByte> bytes;
      std::uint64_t first = 0;  // the count of the bytes dropped before bytes[0]
    };
    // The shared bytes cut to this copy's count (all of them dropped if it is older).
    void cut();

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::uint64_t count_ = 0;
  };

  Picos byte_time_;
  Picos next_free_ = 0;  // when the next byte may leave
  std::deque<TimedByte> queue_;
  ReceivedLog received_;
  Picos quiet_since_ = 0;
};

}  // namespace sim
