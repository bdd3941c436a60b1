#include "wire/serial.h"

#include <algorithm>
#include <span>

namespace sim {

namespace {

// The start bit's two checks: samples 3, 5, 7, then 8, 9, 10.
constexpr unsigned kStartChecks[2][3] = {{2, 4, 6}, {7, 8, 9}};

// What the sender drives in bit `slot` of `frame`.
bool slot_level(const Frame& frame, Picos slot) {
  if (slot == 0) return false;                     // start bit
  if (slot > frame.format.data_bits) return true;  // stop bits
  return ((frame.data >> (slot - 1)) & 1u) != 0;   // data, LSB first
}

// The level of a line read at times that mostly fall in the bit read last or the next: that
// bit is kept, so that a frame's 33 samples cost a division or two, not one each.
class LineReader {
 public:
  explicit LineReader(std::span<const Frame> line) : line_(line) {}

  bool operator()(Picos t) {
    if (t < from_ || t >= to_) locate(t);
    return level_ != (t >= glitch_from_ && t - glitch_from_ < glitch_width_);
  }

 private:
  void locate(Picos t) {
    if (frame_ != nullptr && t >= to_ && t < frame_end(*frame_)) {
      // On to a later bit of the same frame.
      while (t >= to_) {
        from_ = to_;
        to_ += frame_->bit_time;
        ++slot_;
      }
      // Half a stop bit ends the frame inside a bit slot; the next frame may start there.
      to_ = std::min(to_, frame_end(*frame_));
      level_ = slot_level(*frame_, slot_);
      return;
    }
    frame_ = nullptr;
    from_ = 0;
    to_ = kNever;
    level_ = true;
    glitch_width_ = 0;
    for (const Frame& frame : line_) {
      if (t >= frame_end(frame)) {
        from_ = std::max(from_, frame_end(frame));
      } else if (t < frame.start) {
        to_ = std::min(to_, frame.start);
      } else {
        frame_ = &frame;
        slot_ = (t - frame.start) / frame.bit_time;
        from_ = frame.start + slot_ * frame.bit_time;
        to_ = std::min(from_ + frame.bit_time, frame_end(frame));
        level_ = slot_level(frame, slot_);
        glitch_from_ = frame.start + frame.glitch.at;
        glitch_width_ = frame.glitch.width;
        return;
      }
    }
  }

  std::span<const Frame> line_;
  const Frame* frame_ = nullptr;  // the frame of the bit kept, if any
  Picos slot_ = 0;
  Picos from_ = 1;  // nothing kept before the first read
  Picos to_ = 0;
  bool level_ = true;  // as the sender drives it
  Picos glitch_from_ = 0;
  Picos glitch_width_ = 0;
};

Sampled sample_with(LineReader level, Picos edge, Picos receiver_bit_time, FrameFormat format) {
  const auto sample = [&](unsigned tick) {
    return level(sample_time(edge, receiver_bit_time, tick));
  };
  Sampled result;
  for (const auto& check : kStartChecks) {
    unsigned lows = 0;
    for (const unsigned tick : check) lows += sample(tick) ? 0 : 1;
    if (lows < 2) {
      // Not a start bit: back to looking for a falling edge after the check that failed.
      result.resume_tick = check[2] + 1;
      return result;
    }
    if (lows != 3) result.byte.noise = true;
  }
  result.started = true;
  const unsigned stop = sampled_bits(format) - 1;
  // Half a stop bit is not sampled.
  const unsigned last = format.stop_halves == 1 ? stop - 1 : stop;
  for (unsigned bit = 1; bit <= last; ++bit) {
    const unsigned first = sample_tick(bit, kFirstVote);
    unsigned highs = 0;
    for (unsigned tick = first; tick < first + 3; ++tick) highs += sample(tick) ? 1 : 0;
    if (highs == 1 || highs == 2) result.byte.noise = true;
    const bool value = highs >= 2;
    if (bit == stop) {
      result.byte.framing_error = !value;
    } else if (value) {
      result.byte.data = static_cast<std::uint16_t>(result.byte.data | (1u << (bit - 1)));
    }
  }
  result.resume_tick = last_tick(format) + 1;
  return result;
}

}  // namespace

bool level_at(const Frame& frame, Picos t) {
  if (t < frame.start || t >= frame_end(frame)) return true;
  const Picos into = t - frame.start;
  const bool level = slot_level(frame, into / frame.bit_time);
  return level != (into >= frame.glitch.at && into - frame.glitch.at < frame.glitch.width);
}

bool level_at(const std::vector<Frame>& frames, Picos t) {
  for (const Frame& frame : frames) {
    if (t >= frame.start && t < frame_end(frame)) return level_at(frame, t);
  }
  return true;
}

Sampled sample_frame(const std::vector<Frame>& line, Picos edge, Picos receiver_bit_time,
                     FrameFormat format) {
  return sample_with(LineReader(line), edge, receiver_bit_time, format);
}

std::optional<Received> decode(const Frame& sent, Picos receiver_bit_time, FrameFormat format) {
  if (receiver_bit_time == 0) return std::nullopt;
  const Sampled sampled =
      sample_with(LineReader({&sent, 1}), sent.start, receiver_bit_time, format);
  if (!sampled.started) return std::nullopt;
  return sampled.byte;
}

void LineReceiver::listen(Picos now) {
  stop();
  listening_ = true;
  look_from_ = now;
}

void LineReceiver::stop() {
  listening_ = false;
  receiving_ = false;
  line_.clear();
}

void LineReceiver::frame_started(const Frame& frame, Picos bit_time, FrameFormat format) {
  if (!listening_) return;
  line_.push_back(frame);
  look_for_start(frame.start, bit_time, format);
}

Picos LineReceiver::next_done() const {
  return receiving_ ? sample_time(edge_, bit_time_, last_tick(format_)) : kNever;
}

std::optional<LineReceiver::Byte> LineReceiver::finish(Picos bit_time, FrameFormat format) {
  if (!receiving_) return std::nullopt;
  const Picos done = next_done();
  const Sampled sampled = sample_frame(line_, edge_, bit_time_, format_);
  std::optional<Byte> byte;
  if (sampled.started) byte = Byte{edge_, done, bit_time_, format_, sampled.byte};
  receiving_ = false;
  look_from_ = sample_time(edge_, bit_time_, sampled.resume_tick);
  look_for_start(done, bit_time, format);
  return byte;
}

// The first tick from look_from_ on that sees the line low after three ticks that saw it high.
// The model's ticks are locked to the edge, so that tick is a falling edge itself, or
// look_from_ when the line went low before the receiver looked. What the line does up to the
// end of the frames it has, and up to `now`, is settled: a later frame cannot start earlier.
void LineReceiver::look_for_start(Picos now, Picos bit_time, FrameFormat format) {
  if (!listening_ || receiving_ || bit_time == 0) return;
  const Picos settled = line_.empty() ? now : std::max(now, frame_end(line_.back()));
  const auto low = [&](Picos t) { return !level_at(line_, t); };
  const auto start_edge = [&](Picos t) {
    for (unsigned back = 1; back <= 3; ++back) {
      const Picos span = back * bit_time / kSamplesPerBit;
      if (t >= span && low(t - span)) return false;
    }
    return true;
  };
  const auto found = [&](Picos t) {
    receiving_ = true;
    edge_ = t;
    bit_time_ = bit_time;
    format_ = format;
  };
  if (look_from_ < settled && low(look_from_) && start_edge(look_from_)) found(look_from_);
  // The falling edges of each frame, in time order: frames do not overlap, and a glitch is
  // inside its frame.
  for (auto frame = line_.begin(); frame != line_.end() && !receiving_; ++frame) {
    const auto falling = [&](Picos t) { return t > look_from_ && low(t) && !low(t - 1); };
    Picos first = kNever;
    for (unsigned slot = 0; slot < sampled_bits(frame->format); ++slot) {
      const Picos t = frame->start + slot * frame->bit_time;
      if (falling(t) && start_edge(t)) {
        first = t;
        break;
      }
    }
    if (frame->glitch.width != 0) {
      for (const Picos t : {frame->start + frame->glitch.at,
                            frame->start + frame->glitch.at + frame->glitch.width}) {
        if (t < first && falling(t) && start_edge(t)) first = t;
      }
    }
    if (first != kNever) found(first);
  }
  // No start bit in the frames it has: none can come before the next frame.
  if (!receiving_ && !line_.empty()) look_from_ = std::max(look_from_, frame_end(line_.back()));
  // The search looks back three ticks from where it starts; frames ended a whole bit before
  // that are of no more use.
  std::erase_if(line_, [&](const Frame& f) { return frame_end(f) + bit_time <= look_from_; });
}

}  // namespace sim
