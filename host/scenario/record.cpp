#include "scenario/record.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "scenario/runner.h"

namespace sim {

std::string shown_bytes(const std::string& bytes, std::size_t most) {
  if (bytes.empty()) return "nothing";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  }
  out += '"';
  if (bytes.size() > most) out += " (and " + std::to_string(bytes.size() - most) + " more bytes)";
  return out;
}

std::string RunRecord::shown_line() const {
  return time_in_run(line_at_, line_power_up_) + (line_sent_ ? " > " : " < ") +
         shown_bytes(line_, line_.size());
}

void RunRecord::finish() {
  if (line_.empty()) return;
  if (!cut_) {
    std::string record = shown_line();
    bytes_ += record.size();
    if (bytes_ > kTranscriptBytes) {
      cut_ = true;
    } else {
      transcript_.push_back(std::move(record));
    }
  }
  line_.clear();
}

void RunRecord::byte(Picos at, bool sent, std::uint8_t data, unsigned power_up) {
  // A record is a line, or what one direction sent before the other spoke.
  if (!line_.empty() &&
      (sent != line_sent_ || power_up != line_power_up_ || line_.back() == '\n')) {
    finish();
  }
  if (line_.empty()) {
    line_at_ = at;
    line_sent_ = sent;
    line_power_up_ = power_up;
  }
  line_ += static_cast<char>(data);
}

void RunRecord::event(std::string text) {
  recent_.push_back(std::move(text));
  if (recent_.size() > kRecentEvents) recent_.pop_front();
}

void RunRecord::add(const BoardEvents& events, unsigned power_up) {
  // Each kind comes in its own list: merged by time, the transcript's two directions too.
  struct Timed {
    Picos at;
    int order;  // keeps the lists' own order among equal times
    std::string text;
  };
  std::vector<Timed> all;
  const auto at = [&](Picos t) { return time_in_run(t, power_up); };
  const auto frame = [&](const Frame& f, const char* from, const char* to) {
    char text[48];
    std::snprintf(text, sizeof text, " byte %s->%s 0x%02x", from, to, f.data);
    all.push_back({f.start, static_cast<int>(all.size()), at(f.start) + text});
  };
  for (const Frame& f : events.to_module) frame(f, "mcu", "module");
  for (const Frame& f : events.from_module) frame(f, "module", "mcu");
  for (const PinChange& c : events.port_a) {
    all.push_back({c.at, static_cast<int>(all.size()),
                   at(c.at) + " pin PA" + std::to_string(c.pin) + " " + (c.level ? "1" : "0")});
  }
  for (const LedChange& c : events.leds) {
    all.push_back({c.at, static_cast<int>(all.size()),
                   at(c.at) + " led " + std::to_string(c.led) + (c.on ? " on" : " off")});
  }
  for (const InterruptEntry& e : events.interrupts) {
    all.push_back({e.at, static_cast<int>(all.size()),
                   at(e.at) + " interrupt " + exception_name(e.exception)});
  }
  for (const auto& [t, connected] : events.connection) {
    all.push_back(
        {t, static_cast<int>(all.size()), at(t) + (connected ? " connected" : " disconnected")});
  }
  for (const TakenFault& f : events.faults) {
    all.push_back({f.at, static_cast<int>(all.size()), at(f.at) + " fault " + f.describe()});
  }
  std::sort(all.begin(), all.end(), [](const Timed& a, const Timed& b) {
    return a.at != b.at ? a.at < b.at : a.order < b.order;
  });
  // Only the last few are kept: the rest need not be formatted into the ring at all.
  const std::size_t from = all.size() > kRecentEvents ? all.size() - kRecentEvents : 0;
  for (std::size_t i = from; i < all.size(); ++i) event(std::move(all[i].text));

  std::size_t s = 0;
  std::size_t r = 0;
  const auto& sent = events.terminal_sent;
  const auto& received = events.terminal_received;
  while (s < sent.size() || r < received.size()) {
    const bool take_sent =
        r >= received.size() || (s < sent.size() && sent[s].at <= received[r].at);
    const Terminal::TimedByte& b = take_sent ? sent[s++] : received[r++];
    byte(b.at, take_sent, b.data, power_up);
  }
}

std::vector<std::string> RunRecord::transcript_tail(std::size_t n) const {
  std::vector<std::string> tail(
      transcript_.end() - static_cast<std::ptrdiff_t>(std::min(n, transcript_.size())),
      transcript_.end());
  if (!line_.empty()) tail.push_back(shown_line());
  return tail;
}

}  // namespace sim
