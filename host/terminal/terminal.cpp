#include "terminal/terminal.h"

#include <algorithm>
#include <stdexcept>

#include "wire/serial.h"

namespace sim {

Terminal::Terminal(std::uint32_t baud) : byte_time_(0) {
  if (baud == 0) throw std::invalid_argument("terminal: baud rate must not be 0");
  byte_time_ = kBitsPerFrame * bit_time_of_baud(baud);
}

void Terminal::send(std::string_view bytes, Picos now) {
  for (const char c : bytes) {
    const Picos at = std::max(now, next_free_);
    queue_.push_back({at, static_cast<std::uint8_t>(c)});
    next_free_ = at + byte_time_;
  }
  advance(now);
}

Picos Terminal::next_event() const {
  return queue_.empty() ? kNever : queue_.front().at;
}

void Terminal::advance(Picos now) {
  while (!queue_.empty() && queue_.front().at <= now) {
    const TimedByte byte = queue_.front();
    queue_.pop_front();
    sent(byte.data, byte.at);
  }
}

Terminal::ReceivedLog& Terminal::ReceivedLog::operator=(const ReceivedLog& other) {
  if (this == &other) return *this;
  shared_ = other.shared_;
  count_ = std::min(other.count_, shared_->first + shared_->bytes.size());
  cut();
  return *this;
}

void Terminal::ReceivedLog::cut() {
  Shared& s = *shared_;
  if (count_ < s.first) {
    s.bytes.clear();
    s.first = count_;
  } else {
    s.bytes.resize(static_cast<std::size_t>(count_ - s.first));
  }
}

void Terminal::ReceivedLog::push_back(const TimedByte& byte) {
  cut();
  Shared& s = *shared_;
  s.bytes.push_back(byte);
  ++count_;
  if (s.bytes.size() >= 2 * kReceivedKept) {
    const std::size_t drop = s.bytes.size() - kReceivedKept;
    s.bytes.erase(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(drop));
    s.first += drop;
  }
}

void Terminal::receive_byte(std::uint8_t byte, Picos now) {
  received_.push_back({now, byte});
  quiet_since_ = now;
}

void Terminal::receive(const std::vector<std::uint8_t>& bytes, Picos now) {
  for (const std::uint8_t byte : bytes) receive_byte(byte, now);
}

std::string Terminal::received_text() const {
  std::string text;
  for (const TimedByte& byte : received_.bytes()) text += static_cast<char>(byte.data);
  return text;
}

}  // namespace sim
