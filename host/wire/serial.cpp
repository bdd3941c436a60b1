#include "wire/serial.h"

#include <algorithm>

namespace sim {

namespace {

// The start bit's two checks: samples 3, 5, 7, then 8, 9, 10.
constexpr unsigned kStartChecks[2][3] = {{2, 4, 6}, {7, 8, 9}};

template <typename Level>
Sampled sample_with(const Level& level, Picos edge, Picos receiver_bit_time) {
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
  for (unsigned bit = 1; bit < kBitsPerFrame; ++bit) {
    const unsigned first = sample_tick(bit, kFirstVote);
    unsigned highs = 0;
    for (unsigned tick = first; tick < first + 3; ++tick) highs += sample(tick) ? 1 : 0;
    if (highs == 1 || highs == 2) result.byte.noise = true;
    const bool value = highs >= 2;
    if (bit == kBitsPerFrame - 1) {
      result.byte.framing_error = !value;
    } else if (value) {
      result.byte.data = static_cast<std::uint8_t>(result.byte.data | (1u << (bit - 1)));
    }
  }
  result.resume_tick = kLastTick + 1;
  return result;
}

}  // namespace

bool level_at(const Frame& frame, Picos t) {
  if (t < frame.start || t >= frame_end(frame)) return true;
  const Picos into = t - frame.start;
  const Picos slot = into / frame.bit_time;
  bool level = true;                           // stop bit
  if (slot == 0) level = false;                // start bit
  if (slot > 0 && slot < kBitsPerFrame - 1) {  // data, LSB first
    level = ((frame.data >> (slot - 1)) & 1u) != 0;
  }
  if (into >= frame.glitch.at && into - frame.glitch.at < frame.glitch.width) level = !level;
  return level;
}

bool level_at(const std::vector<Frame>& frames, Picos t) {
  for (const Frame& frame : frames) {
    if (t >= frame.start && t < frame_end(frame)) return level_at(frame, t);
  }
  return true;
}

Sampled sample_frame(const std::vector<Frame>& line, Picos edge, Picos receiver_bit_time) {
  return sample_with([&](Picos t) { return level_at(line, t); }, edge, receiver_bit_time);
}

std::optional<Received> decode(const Frame& sent, Picos receiver_bit_time) {
  if (receiver_bit_time == 0) return std::nullopt;
  const Sampled sampled =
      sample_with([&](Picos t) { return level_at(sent, t); }, sent.start, receiver_bit_time);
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

void LineReceiver::frame_started(const Frame& frame, Picos bit_time) {
  if (!listening_) return;
  line_.push_back(frame);
  look_for_start(frame.start, bit_time);
}

Picos LineReceiver::next_done() const {
  return receiving_ ? sample_time(edge_, bit_time_, kLastTick) : kNever;
}

std::optional<LineReceiver::Byte> LineReceiver::finish(Picos bit_time) {
  if (!receiving_) return std::nullopt;
  const Picos done = next_done();
  const Sampled sampled = sample_frame(line_, edge_, bit_time_);
  std::optional<Byte> byte;
  if (sampled.started) byte = Byte{edge_, done, bit_time_, sampled.byte};
  receiving_ = false;
  look_from_ = sample_time(edge_, bit_time_, sampled.resume_tick);
  look_for_start(done, bit_time);
  return byte;
}

// The first tick from look_from_ on that sees the line low after three ticks that saw it high.
// The model's ticks are locked to the edge, so that tick is a falling edge itself, or
// look_from_ when the line went low before the receiver looked. What the line does up to the
// end of the frames it has, and up to `now`, is settled: a later frame cannot start earlier.
void LineReceiver::look_for_start(Picos now, Picos bit_time) {
  if (!listening_ || receiving_ || bit_time == 0) return;
  const Picos settled = line_.empty() ? now : std::max(now, frame_end(line_.back()));
  const auto low = [&](Picos t) { return !level_at(line_, t); };
  std::vector<Picos> candidates;
  if (look_from_ < settled && low(look_from_)) candidates.push_back(look_from_);
  for (const Frame& frame : line_) {
    Picos edges[kBitsPerFrame + 2];
    for (unsigned slot = 0; slot < kBitsPerFrame; ++slot) {
      edges[slot] = frame.start + slot * frame.bit_time;
    }
    edges[kBitsPerFrame] = frame.start + frame.glitch.at;
    edges[kBitsPerFrame + 1] = frame.start + frame.glitch.at + frame.glitch.width;
    for (const Picos t : edges) {
      if (t > look_from_ && low(t) && !low(t - 1)) candidates.push_back(t);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  const auto high_before = [&](Picos t) {
    for (unsigned back = 1; back <= 3; ++back) {
      const Picos span = back * bit_time / kSamplesPerBit;
      if (t >= span && low(t - span)) return false;
    }
    return true;
  };
  const auto found = std::find_if(candidates.begin(), candidates.end(), high_before);
  if (found != candidates.end()) {
    receiving_ = true;
    edge_ = *found;
    bit_time_ = bit_time;
  } else if (!line_.empty()) {
    // No start bit in the frames it has: none can come before the next frame.
    look_from_ = std::max(look_from_, frame_end(line_.back()));
  }
  // The search looks back three ticks from where it starts; frames ended a whole bit before
  // that are of no more use.
  std::erase_if(line_, [&](const Frame& f) { return frame_end(f) + bit_time <= look_from_; });
}

}  // namespace sim
