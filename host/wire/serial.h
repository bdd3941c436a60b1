// Frames on an asynchronous serial line: a start bit, 8 or 9 data bits (a parity bit, when the
// sender adds one, is the last of them), and half a stop bit to two.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/time.h"

namespace sim {

// Start bit, 8 data bits LSB first, stop bit: the 8N1 frame.
inline constexpr unsigned kBitsPerFrame = 10;

// How a sender frames its data. The stop bits are counted in halves: 1, 2, 3 or 4 for 0.5, 1,
// 1.5 or 2 stop bits (RM0008 27.3.2). Parity is no part of it: on the wire a parity bit is
// just the last data bit, and only the receiver's setting says what it means.
struct FrameFormat {
  std::uint8_t data_bits = 8;  // 8 or 9
  std::uint8_t stop_halves = 2;

  bool operator==(const FrameFormat&) const = default;
};
inline constexpr FrameFormat k8N1{};

// Whole bit slots from the start bit to the first stop bit, which holds the first stop bit's
// samples (the rest of the stop bits is idle level too).
inline constexpr unsigned sampled_bits(FrameFormat format) {
  return 2u + format.data_bits;
}

// A disturbance on the wire during a frame: for `width` from `at` (counted from the frame's
// start edge, and inside the frame) the line shows the opposite of what the sender drives.
// Width 0 is none.
struct Glitch {
  Picos at = 0;
  Picos width = 0;

  bool operator==(const Glitch&) const = default;
};

// One byte as its transmitter put it on the line. The line idles high; the start bit is low.
struct Frame {
  Picos start = 0;
  Picos bit_time = 0;
  std::uint16_t data = 0;  // format.data_bits of it go on the line
  Glitch glitch{};
  FrameFormat format{};

  bool operator==(const Frame&) const = default;
};

// A frame's length at `bit_time`: start bit, data bits and stop bits.
inline constexpr Picos frame_time(FrameFormat format, Picos bit_time) {
  return (1u + format.data_bits) * bit_time + format.stop_halves * bit_time / 2;
}

inline constexpr Picos frame_end(const Frame& frame) {
  return frame.start + frame_time(frame.format, frame.bit_time);
}

// Bit time of an exact baud rate, rounded down to whole picoseconds.
inline constexpr Picos bit_time_of_baud(std::uint32_t baud) {
  return kPicosPerSecond / baud;
}

// Level a single frame puts on the line at `t`; high outside the frame.
bool level_at(const Frame& frame, Picos t);

// Level of a line carrying `frames` (in any order, not overlapping) at `t`; idle high.
bool level_at(const std::vector<Frame>& frames, Picos t);

// The receiver is the chip's: it samples the line 16 times a bit, and the tick that first sees
// the start bit low is the manual's sample 1. The model takes that tick at the start edge
// itself (the real one comes up to a tick later, the 1/16 bit the manual's tolerance table
// keeps for it), so the 9th sample of each bit is at the bit's centre.
inline constexpr unsigned kSamplesPerBit = 16;

// Ticks from the detected start edge to sample `sample` (1 to 16) of bit `bit` (0 the start
// bit, 1-8 the data, 9 the stop bit of an 8N1 frame).
inline constexpr unsigned sample_tick(unsigned bit, unsigned sample) {
  return bit * kSamplesPerBit + sample - 1;
}

// A bit's value is the majority of its samples 8, 9 and 10.
inline constexpr unsigned kFirstVote = 8;
// The first stop bit's last vote: the byte is complete, RXNE rises. Only the first of two
// stop bits is checked; half a stop bit is not sampled at all (RM0008 27.3.3), and the byte is
// complete at its end, in time for a start bit right after it.
inline constexpr unsigned last_tick(FrameFormat format) {
  const unsigned stop = sampled_bits(format) - 1;
  return format.stop_halves == 1 ? sample_tick(stop, kSamplesPerBit / 2)
                                 : sample_tick(stop, kFirstVote + 2);
}
inline constexpr unsigned kLastTick = last_tick(k8N1);

inline constexpr Picos sample_time(Picos edge, Picos receiver_bit_time, unsigned tick) {
  return edge + tick * receiver_bit_time / kSamplesPerBit;
}

// What a receiver samples from a frame.
struct Received {
  std::uint16_t data = 0;      // the receiver's data bits
  bool framing_error = false;  // the stop bit's majority is low
  bool noise = false;          // the three samples of some bit did not all agree

  bool operator==(const Received&) const = default;
};

// The start bit check, then the bits. Without a start bit the receiver goes back to looking
// for a falling edge, `resume_tick` ticks after the one it had taken for one.
struct Sampled {
  bool started = false;
  Received byte;
  unsigned resume_tick = 0;
};

// What a receiver set for `format` takes from `line` after seeing a start edge at `edge`. The
// start bit is confirmed when at least two of its samples 3, 5, 7 and two of 8, 9, 10 are low
// (noise unless all six are); each later bit is the majority of its three votes. The receiver
// samples as many bits as its own format has, whatever the sender's.
Sampled sample_frame(const std::vector<Frame>& line, Picos edge, Picos receiver_bit_time,
                     FrameFormat format = k8N1);

// The byte a receiver with its own bit time and format takes from `sent` alone on the line,
// its start edge seen as it falls; nothing when the start bit is not confirmed (a receiver far
// slower than the sender finds the first data bits in it).
std::optional<Received> decode(const Frame& sent, Picos receiver_bit_time,
                               FrameFormat format = k8N1);

// When a receiver with `receiver_bit_time` and `format` has taken the last vote of the stop
// bit of `sent` and hands over the byte.
inline constexpr Picos stop_bit_sampled(const Frame& sent, Picos receiver_bit_time,
                                        FrameFormat format = k8N1) {
  return sample_time(sent.start, receiver_bit_time, last_tick(format));
}

// The chip's receiver following its RX line frame by frame. It looks for a start edge as the
// manual's start bit detection does: a sample low after three high (the stop bit's votes count
// among them), then takes the frame, and looks again from the tick after the stop bit's last
// vote. A sender faster than the receiver therefore starts its next frame before the receiver
// looks for it: the receiver sees it late, or, when the stop bit's last vote has already found
// it low, not at all and takes a falling edge inside it instead.
class LineReceiver {
 public:
  struct Byte {
    Picos start;         // the start edge as the receiver saw it
    Picos done;          // the stop bit's last vote
    Picos bit_time;      // the receiver's, when it saw the start edge
    FrameFormat format;  // the receiver's, when it saw the start edge
    Received received;
  };

  // Looks for a start edge from `now` on, on a line with no frame yet.
  void listen(Picos now);
  // Off: the line and any frame on its way are forgotten.
  void stop();
  bool listening() const { return listening_; }
  // Between a start edge and the stop bit's last vote.
  bool receiving() const { return receiving_; }

  // A frame begins on the line (never before the previous one has ended). `bit_time` and
  // `format` are the receiver's now: a start edge found from here is sampled with them.
  void frame_started(const Frame& frame, Picos bit_time, FrameFormat format = k8N1);

  // The stop bit's last vote of the frame on its way; kNever when none is.
  Picos next_done() const;
  // At next_done(): the byte, when the start bit is confirmed. The receiver then looks for the
  // next start edge, on the frames it already has, with `bit_time` and `format`.
  std::optional<Byte> finish(Picos bit_time, FrameFormat format = k8N1);

 private:
  void look_for_start(Picos now, Picos bit_time, FrameFormat format);

  bool listening_ = false;
  bool receiving_ = false;
  Picos look_from_ = 0;
  Picos edge_ = 0;
  Picos bit_time_ = 0;
  FrameFormat format_{};
  std::vector<Frame> line_;  // frames that may still be sampled, oldest first
};

}  // namespace sim
