// Bytes on an asynchronous serial line: 8 data bits, no parity, 1 stop bit.
#pragma once

#include <cstdint>
#include <vector>

#include "core/time.h"

namespace sim {

// Start bit, 8 data bits LSB first, stop bit.
inline constexpr unsigned kBitsPerFrame = 10;

// One byte as its transmitter put it on the line. The line idles high; the start bit is low.
struct Frame {
  Picos start = 0;
  Picos bit_time = 0;
  std::uint8_t data = 0;

  bool operator==(const Frame&) const = default;
};

inline constexpr Picos frame_end(const Frame& frame) {
  return frame.start + kBitsPerFrame * frame.bit_time;
}

// Bit time of an exact baud rate, rounded down to whole picoseconds.
inline constexpr Picos bit_time_of_baud(std::uint32_t baud) {
  return kPicosPerSecond / baud;
}

// What a receiver samples from a frame.
struct Received {
  std::uint8_t data = 0;
  bool framing_error = false;

  bool operator==(const Received&) const = default;
};

// The byte a receiver with its own bit time takes from `sent`. It samples each bit at its centre
// counted from the start edge. Within 2.5 % of the sender's bit time it gets the byte; beyond
// that the samples drift into neighbouring bits, the stop bit is taken as broken and the byte is
// not the one sent.
Received decode(const Frame& sent, Picos receiver_bit_time);

// When a receiver with `receiver_bit_time` has sampled the stop bit of `sent` and hands over the
// byte: the centre of its own tenth bit.
inline constexpr Picos stop_bit_sampled(const Frame& sent, Picos receiver_bit_time) {
  return sent.start + (2 * (kBitsPerFrame - 1) + 1) * receiver_bit_time / 2;
}

// Level a single frame puts on the line at `t`; high outside the frame.
bool level_at(const Frame& frame, Picos t);

// Level of a line carrying `frames` (in any order, not overlapping) at `t`; idle high.
bool level_at(const std::vector<Frame>& frames, Picos t);

}  // namespace sim
