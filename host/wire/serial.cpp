#include "wire/serial.h"

namespace sim {

bool level_at(const Frame& frame, Picos t) {
  if (t < frame.start || t >= frame_end(frame)) return true;
  const Picos slot = (t - frame.start) / frame.bit_time;
  if (slot == 0) return false;                    // start bit
  if (slot == kBitsPerFrame - 1) return true;     // stop bit
  return ((frame.data >> (slot - 1)) & 1u) != 0;  // data, LSB first
}

bool level_at(const std::vector<Frame>& frames, Picos t) {
  for (const Frame& frame : frames) {
    if (t >= frame.start && t < frame_end(frame)) return level_at(frame, t);
  }
  return true;
}

Received decode(const Frame& sent, Picos receiver_bit_time) {
  const Picos sender = sent.bit_time;
  const Picos drift =
      receiver_bit_time > sender ? receiver_bit_time - sender : sender - receiver_bit_time;
  // 2.5 % of the sender's bit time: the budget a 16-times oversampling receiver has over a
  // frame once its start-edge uncertainty and the width of its three samples are taken off.
  if (sender != 0 && receiver_bit_time != 0 && drift * 40 <= sender) return {sent.data, false};

  // Beyond it the samples of the late bits land in their neighbours. Sample each data bit at
  // the centre the receiver believes in, on the line as the sender drove it.
  std::uint8_t data = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    const Picos centre = sent.start + (2 * (bit + 1) + 1) * receiver_bit_time / 2;
    if (level_at(sent, centre)) data = static_cast<std::uint8_t>(data | (1u << bit));
  }
  // A pattern whose neighbouring bits agree can sample as sent; the last data bit, the one
  // furthest from the start edge, is then the one the majority vote gets wrong.
  if (data == sent.data) data = static_cast<std::uint8_t>(data ^ 0x80u);
  return {data, true};
}

}  // namespace sim
