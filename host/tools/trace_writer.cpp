#include "tools/trace_writer.h"

#include <cstdio>

namespace sim {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;  // UTF-8 passes as it is
        }
    }
  }
  return out + '"';
}

void TraceWriter::byte(Picos time, std::string_view from, std::string_view to,
                       std::uint16_t value) {
  std::string fields = ",\"from\":" + json_string(from) + ",\"to\":" + json_string(to) +
                       ",\"byte\":" + std::to_string(value);
  if (value >= 0x20 && value < 0x7F) {
    fields +=
        ",\"char\":" + json_string(std::string_view(reinterpret_cast<const char*>(&value), 1));
  }
  queue(time, "byte", fields);
}

void TraceWriter::led(Picos time, int led, bool on) {
  queue(time, "led", ",\"led\":" + std::to_string(led) + ",\"on\":" + (on ? "true" : "false"));
}

void TraceWriter::pin(Picos time, std::string_view pin, bool level) {
  queue(time, "pin", ",\"pin\":" + json_string(pin) + ",\"level\":" + (level ? "1" : "0"));
}

void TraceWriter::interrupt(Picos time, int exception, std::string_view name) {
  queue(time, "interrupt",
        ",\"exception\":" + std::to_string(exception) + ",\"name\":" + json_string(name));
}

void TraceWriter::connection(Picos time, bool connected) {
  queue(time, "connection", std::string(",\"connected\":") + (connected ? "true" : "false"));
}

void TraceWriter::fault(Picos time, std::string_view message) {
  queue(time, "fault", ",\"message\":" + json_string(message));
}

void TraceWriter::reset(Picos time, std::string_view cause) {
  queue(time, "reset", ",\"cause\":" + json_string(cause));
}

void TraceWriter::unmodelled(Picos time, std::string_view peripheral, std::uint32_t address,
                             bool write) {
  queue(time, "unmodelled",
        ",\"peripheral\":" + json_string(peripheral) + ",\"address\":" + std::to_string(address) +
            ",\"write\":" + (write ? "true" : "false"));
}

void TraceWriter::queue(Picos time, std::string_view event, const std::string& fields) {
  queued_.emplace(time, "{\"t_ps\":" + std::to_string(time) + ",\"event\":" + json_string(event) +
                            fields + "}\n");
}

void TraceWriter::flush_until(Picos time) {
  auto it = queued_.begin();
  for (; it != queued_.end() && it->first <= time; ++it) out_ << it->second;
  queued_.erase(queued_.begin(), it);
}

}  // namespace sim
