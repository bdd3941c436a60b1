#include "terminal/serial_port.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

SerialPort::SerialPort(std::uint32_t baud) : bit_time_(0) {
  if (baud == 0) throw std::invalid_argument("serial port: baud rate must not be 0");
  bit_time_ = bit_time_of_baud(baud);
}

void SerialPort::receive_frame(const Frame& frame, Picos now) {
  advance(now);
  const std::optional<Received> byte = decode(frame, bit_time_);
  if (!byte) {
    ++garbled_bytes_;  // no start bit where the port looks for one: nothing arrives
    return;
  }
  const Incoming incoming{stop_bit_sampled(frame, bit_time_), *byte};
  const auto after =
      std::upper_bound(incoming_.begin(), incoming_.end(), incoming.done,
                       [](Picos done, const Incoming& other) { return done < other.done; });
  incoming_.insert(after, incoming);
}

void SerialPort::send(std::string_view bytes, Picos now) {
  advance(now);
  Picos start = std::max(now, tx_free_at_);
  for (const char c : bytes) {
    const Frame frame{start, bit_time_, static_cast<std::uint8_t>(c)};
    scheduled_.push_back(frame);
    start = frame_end(frame);
  }
  tx_free_at_ = start;
  advance(now);
}

Picos SerialPort::next_event() const {
  Picos next = kNever;
  if (!incoming_.empty()) next = incoming_.front().done;
  if (!scheduled_.empty()) next = std::min(next, scheduled_.front().start);
  return next;
}

void SerialPort::advance(Picos now) {
  for (Picos at = next_event(); at <= now; at = next_event()) {
    if (!scheduled_.empty() && scheduled_.front().start == at) {
      const Frame frame = scheduled_.front();
      scheduled_.erase(scheduled_.begin());
      tx(frame);
      continue;
    }
    const Received byte = incoming_.front().byte;
    incoming_.erase(incoming_.begin());
    if (byte.framing_error) ++garbled_bytes_;
    if (received_.size() >= kKept) {
      const std::size_t drop = received_.size() / 2;
      received_.erase(0, drop);
      dropped_ += drop;
    }
    received_ += static_cast<char>(byte.data);
  }
}

std::string SerialPort::received_since(std::uint64_t from) const {
  const std::uint64_t first = std::max(from, dropped_);
  if (first >= received_count()) return {};
  return received_.substr(static_cast<std::size_t>(first - dropped_));
}

}  // namespace sim
