// A serial port of the host wired to one of the chip's USARTs, as a USB-serial adapter is: it
// frames 8N1 at its own baud rate, samples what the MCU sends with a receiver of its own (a
// frame at another rate or in another format garbles as on the real line), and sends the
// bytes typed into it back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/line.h"
#include "core/time.h"
#include "wire/serial.h"

namespace sim {

class SerialPort {
 public:
  // Throws std::invalid_argument for a baud rate of 0.
  explicit SerialPort(std::uint32_t baud = 115200);

  // A frame the MCU started towards the port (its RX).
  void receive_frame(const Frame& frame, Picos now);
  // Every frame towards the MCU as its start bit begins.
  Line<const Frame&> tx;
  // Queues bytes to the MCU; the first starts at `now` or after the frame before it.
  void send(std::string_view bytes, Picos now);

  Picos next_event() const;
  void advance(Picos now);

  // What it received, counted from power-up: bytes with a framing error included, as a
  // terminal program shows them. The oldest are let go past kKept; an index counts them all.
  static constexpr std::size_t kKept = std::size_t{64} * 1024;
  std::uint64_t received_count() const { return dropped_ + received_.size(); }
  // The bytes from index `from` on that are still kept.
  std::string received_since(std::uint64_t from) const;
  std::uint64_t garbled_bytes() const { return garbled_bytes_; }

  Picos bit_time() const { return bit_time_; }
  Picos byte_time() const { return frame_time(k8N1, bit_time_); }
  Picos sending_until() const { return tx_free_at_; }
  std::size_t heap_bytes() const {
    return received_.capacity() + incoming_.capacity() * sizeof(Incoming) +
           scheduled_.capacity() * sizeof(Frame);
  }

 private:
  struct Incoming {
    Picos done;
    Received byte;
  };

  Picos bit_time_;
  std::vector<Incoming> incoming_;  // by the time their stop bit is sampled
  std::vector<Frame> scheduled_;    // frames to the MCU, back to back, not yet started
  Picos tx_free_at_ = 0;
  std::string received_;
  std::uint64_t dropped_ = 0;
  std::uint64_t garbled_bytes_ = 0;
};

}  // namespace sim
