#include "web/protocol.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace web {
namespace {

using nlohmann::json;

double ns(sim::Picos t) {
  return static_cast<double>(t) / 1000.0;
}

std::string loopback(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

double number_in(const json& value, const char* name, double low, double high) {
  if (!value.is_number()) throw std::invalid_argument(std::string(name) + ": not a number");
  const double v = value.get<double>();
  if (!(v >= low && v <= high)) {
    throw std::invalid_argument(std::string(name) + ": " + value.dump() + " is not from " +
                                json(low).dump() + " to " + json(high).dump());
  }
  return v;
}

LinkSettings link_settings(const json& link) {
  if (!link.is_object()) throw std::invalid_argument("link: not an object");
  LinkSettings s;
  s.bit_errors = number_in(link.value("bit_errors", json(0)), "bit_errors", 0, 1);
  s.drop_bytes = number_in(link.value("drop_bytes", json(0)), "drop_bytes", 0, 1);
  s.baud_offset = number_in(link.value("baud_offset", json(0)), "baud_offset", -20, 20);
  const json wire = link.value("wire", json("both"));
  if (wire == "pa2") {
    s.on_pa3 = false;
  } else if (wire == "pa3") {
    s.on_pa2 = false;
  } else if (wire != "both") {
    throw std::invalid_argument("wire: " + wire.dump() + " is not \"pa2\", \"pa3\" or \"both\"");
  }
  return s;
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) {
  return host == loopback(port);
}

bool origin_allowed(std::string_view origin, std::uint16_t port) {
  return origin == "http://" + loopback(port);
}

std::string to_json(const Batch& batch, const Status& status, const SourceLookup& source) {
  json message;
  json& s = message["status"];
  s["time"] = ns(status.time);
  s["real_speed"] = status.real_speed;
  s["speed"] = status.speed;
  s["paused"] = status.paused;
  s["held"] = status.held;
  s["leds"] = status.leds;
  s["connected"] = status.connected;
  s["wanted"] = status.wanted;
  s["module_ready"] = status.module_ready;
  s["reset_line"] = status.reset_line;
  s["sysclk_hz"] = status.sysclk_hz;
  s["crystal"] = status.crystal;
  s["link"] = {{"bit_errors", status.link.bit_errors},
               {"wire", status.link.on_pa2 && status.link.on_pa3 ? "both"
                        : status.link.on_pa2                     ? "pa2"
                                                                 : "pa3"},
               {"drop_bytes", status.link.drop_bytes},
               {"baud_offset", status.link.baud_offset}};
  s["stopped"] = status.stopped;
  s["note"] = status.note;
  if (!batch.received.empty()) {
    json& bytes = message["received"];
    for (const char c : batch.received) bytes.push_back(static_cast<std::uint8_t>(c));
  }
  if (!batch.edges.empty()) {
    json& edges = message["edges"];
    for (const Edge& e : batch.edges) edges.push_back({e.signal, ns(e.at), e.level ? 1 : 0});
  }
  if (!batch.frames.empty()) {
    json& frames = message["frames"];
    for (const FrameEdge& f : batch.frames)
      frames.push_back({f.signal, ns(f.start), ns(f.bit_time), f.data, f.data_bits, f.stop_halves});
  }
  for (const FaultNote& f : batch.faults) {
    json fault = {{"time", ns(f.at)}, {"message", f.message}};
    if (f.has_pc) {
      fault["pc"] = f.pc;
      if (source) fault["source"] = source(f.pc);
    }
    message["faults"].push_back(std::move(fault));
  }
  if (batch.faults_left_out > 0) message["faults_left_out"] = batch.faults_left_out;
  for (const ResetNote& r : batch.resets)
    message["resets"].push_back({{"time", ns(r.at)}, {"power_up", r.power_up}});
  if (batch.gap) message["gap"] = true;
  // Bytes the board sent that are not UTF-8 only ever travel as numbers, so dump() cannot
  // meet an invalid sequence; a message text is the simulator's own ASCII.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

Command parse_command(std::string_view text) {
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || message.size() != 1) {
    throw std::invalid_argument("a command is a JSON object with one key");
  }
  Command c;
  const auto only = message.begin();
  const std::string& key = only.key();
  const json& value = only.value();
  if (key == "keys") {
    c.kind = Command::Kind::kKeys;
    if (!value.is_array()) throw std::invalid_argument("keys: not an array of bytes");
    for (const json& b : value) {
      if (!b.is_number_unsigned() || b.get<unsigned>() > 255) {
        throw std::invalid_argument("keys: " + b.dump() + " is not a byte");
      }
      c.bytes += static_cast<char>(b.get<unsigned>());
    }
  } else if (key == "do") {
    static const std::pair<const char*, Command::Kind> kActions[] = {
        {"reset", Command::Kind::kReset},     {"power-cycle", Command::Kind::kPowerCycle},
        {"pause", Command::Kind::kPause},     {"run", Command::Kind::kRun},
        {"connect", Command::Kind::kConnect}, {"disconnect", Command::Kind::kDisconnect}};
    bool known = false;
    for (const auto& [name, kind] : kActions) {
      if (value == name) {
        c.kind = kind;
        known = true;
      }
    }
    if (!known) throw std::invalid_argument("do: " + value.dump() + " is no action");
  } else if (key == "speed") {
    c.kind = Command::Kind::kSpeed;
    c.speed = number_in(value, "speed", 0, 1000);
  } else if (key == "crystal") {
    c.kind = Command::Kind::kCrystal;
    if (!value.is_boolean()) throw std::invalid_argument("crystal: not true or false");
    c.on = value.get<bool>();
  } else if (key == "link") {
    c.kind = Command::Kind::kLink;
    c.link = link_settings(value);
  } else {
    throw std::invalid_argument("\"" + key + "\" is no command");
  }
  return c;
}

}  // namespace web
