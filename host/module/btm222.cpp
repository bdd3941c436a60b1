#include "module/btm222.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';

Picos later(Picos now, Picos delay) {
  return delay >= kNever - now ? kNever : now + delay;
}

bool four_digits(const std::string& text) {
  return text.size() == 4 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Btm222::Btm222(const Config& config) : config_(config), bit_time_(0), ready_at_(config.boot_time) {
  if (config.baud == 0) throw std::invalid_argument("Bluetooth module: baud rate must not be 0");
  if (config.terminal_address.size() != kAddressLength) {
    throw std::invalid_argument("Bluetooth module: terminal address \"" + config.terminal_address +
                                "\" must have " + std::to_string(kAddressLength) +
                                " characters, e.g. " + "00:12:6F:3B:A2:7C");
  }
  bit_time_ = bit_time_of_baud(config.baud);
}

void Btm222::set_baud(std::uint32_t baud) {
  if (baud == 0) throw std::invalid_argument("Bluetooth module: baud rate must not be 0");
  config_.baud = baud;
  bit_time_ = bit_time_of_baud(baud);
}

bool Btm222::ready(Picos now) const {
  return !in_reset_ && now >= ready_at_;
}

Picos Btm222::reset_takes_effect() const {
  return reset_low_ && !in_reset_ ? later(low_since_, config_.min_reset_pulse) : kNever;
}

Picos Btm222::next_event() const {
  Picos next = reset_takes_effect();
  if (!incoming_.empty()) next = std::min(next, incoming_.front().done);
  if (!replies_.empty()) next = std::min(next, replies_.front().due);
  if (!scheduled_.empty()) next = std::min(next, scheduled_.front().start);
  return next;
}

void Btm222::advance(Picos now) {
  for (Picos at = next_event(); at <= now; at = next_event()) {
    if (!scheduled_.empty() && scheduled_.front().start == at) {
      const Frame frame = scheduled_.front();
      scheduled_.erase(scheduled_.begin());
      tx(frame);
    } else if (at == reset_takes_effect()) {
      restart(at);
    } else if (!incoming_.empty() && incoming_.front().done == at) {
      const Incoming byte = incoming_.front();
      incoming_.erase(incoming_.begin());
      take_byte(byte.byte, at);
    } else {
      const Reply reply = replies_.front();
      replies_.erase(replies_.begin());
      send_now(reply.text, at);
    }
  }
}

// Whatever was on its way in or out is lost; the name and PIN are kept, as the module stores
// them in its own flash.
void Btm222::restart(Picos /*at*/) {
  in_reset_ = true;
  ++resets_;
  connected_ = false;
  line_.clear();
  line_overflow_ = false;
  incoming_.clear();
  replies_.clear();
  scheduled_.clear();
  ready_at_ = kNever;
}

void Btm222::set_reset_input(bool level, Picos now) {
  advance(now);
  if (!level && !reset_low_) {
    reset_low_ = true;
    low_since_ = now;
  } else if (level && reset_low_) {
    reset_low_ = false;
    if (in_reset_) {
      in_reset_ = false;
      ready_at_ = later(now, config_.boot_time);
    }
  }
  advance(now);
}

void Btm222::receive_frame(const Frame& frame, Picos now) {
  advance(now);
  if (in_reset_ || frame.start < ready_at_) {
    ++lost_bytes_;
    return;
  }
  const std::optional<Received> byte = decode(frame, bit_time_);
  if (!byte) {
    ++garbled_bytes_;  // no start bit where it expects one: nothing arrives
    return;
  }
  incoming_.push_back({stop_bit_sampled(frame, bit_time_), *byte});
  std::stable_sort(incoming_.begin(), incoming_.end(),
                   [](const Incoming& a, const Incoming& b) { return a.done < b.done; });
}

void Btm222::take_byte(const Received& byte, Picos at) {
  if (byte.framing_error) ++garbled_bytes_;
  if (connected_) {
    to_terminal(static_cast<std::uint8_t>(byte.data), at);
    return;
  }
  const char c = static_cast<char>(byte.data);
  if (c == kCr) {
    finish_line(at);
  } else if (c == kLf) {
    // A line feed after the CR is skipped, as modems do.
  } else if (line_.size() < kMaxLineLength) {
    line_ += c;
  } else {
    line_overflow_ = true;
  }
}

void Btm222::finish_line(Picos at) {
  const std::string line = line_;
  const bool overflow = line_overflow_;
  line_.clear();
  line_overflow_ = false;
  if (overflow || line.rfind("AT", 0) != 0) return;
  at_log_.push_back({at, line});
  if (config_.at_error) {
    answer("\r\nERROR\r\n", at);
    return;
  }
  if (line.rfind("ATN=", 0) == 0) {
    name_ = line.substr(4);
  } else if (line.rfind("ATP=", 0) == 0) {
    const std::string pin = line.substr(4);
    if (!four_digits(pin)) {
      answer("\r\nERROR\r\n", at);
      return;
    }
    pin_ = pin;
  }
  answer(config_.ok_reply, at);
}

void Btm222::answer(const std::string& text, Picos at) {
  if (config_.silent) return;
  const Picos due = later(at, config_.slow ? config_.slow_reply_delay : config_.reply_delay);
  if (due == kNever) return;
  const auto after = std::find_if(replies_.begin(), replies_.end(),
                                  [&](const Reply& reply) { return reply.due > due; });
  replies_.insert(after, {due, text});
}

void Btm222::send_now(const std::string& text, Picos now) {
  Picos start = std::max(now, tx_free_at_);
  for (const char c : text) {
    const Frame frame{start, bit_time_, static_cast<std::uint8_t>(c)};
    scheduled_.push_back(frame);
    start = frame_end(frame);
  }
  tx_free_at_ = start;
}

bool Btm222::connect(Picos now) {
  advance(now);
  if (!ready(now) || config_.silent || connected_) return false;
  connected_ = true;
  line_.clear();
  line_overflow_ = false;
  send_now("CONNECT " + config_.terminal_address + "\r\n", now);
  advance(now);
  return true;
}

void Btm222::disconnect(Picos now) {
  advance(now);
  if (!connected_) return;
  connected_ = false;
  send_now("DISCONNECT\r\n", now);
  advance(now);
}

void Btm222::from_terminal(std::uint8_t byte, Picos now) {
  advance(now);
  if (!connected_) return;
  send_now(std::string(1, static_cast<char>(byte)), now);
  advance(now);
}

std::size_t Btm222::heap_bytes() const {
  std::size_t bytes = name_.capacity() + pin_.capacity() + line_.capacity() +
                      incoming_.capacity() * sizeof(Incoming) +
                      replies_.capacity() * sizeof(Reply) + scheduled_.capacity() * sizeof(Frame) +
                      at_log_.capacity() * sizeof(LoggedLine);
  for (const Reply& r : replies_) bytes += r.text.capacity();
  for (const LoggedLine& l : at_log_) bytes += l.text.capacity();
  return bytes;
}

}  // namespace sim
