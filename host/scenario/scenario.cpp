#include "scenario/scenario.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

int line_of(const YAML::Node& node) {
  return node.Mark().line + 1;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits "1.5ms" into 1.5 and "ms", spaces between them allowed.
bool number_and_unit(const std::string& text, double& number, std::string& unit) {
  const char* begin = text.c_str();
  char* end = nullptr;
  number = std::strtod(begin, &end);
  if (end == begin || !std::isfinite(number) || number < 0) return false;
  unit = lower(std::string(end));
  while (!unit.empty() && unit.front() == ' ') unit.erase(unit.begin());
  return true;
}

// A YAML string as bytes: "\xb3" in the file is U+00B3, the byte 0xB3 on the wire.
std::string as_bytes(const YAML::Node& node, const std::string& path) {
  const std::string utf8 = node.as<std::string>();
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size() && b <= 0xC3) {
      out +=
          static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      i += 2;
    } else {
      throw ScenarioError(
          path, line_of(node),
          "bytes are written \\x00 to \\xff; a character beyond U+00FF has no byte");
    }
  }
  return out;
}

Picos duration_of(const YAML::Node& node, const std::string& path) {
  const auto value = parse_duration(node.as<std::string>());
  if (!value) {
    throw ScenarioError(path, line_of(node),
                        "'" + node.as<std::string>() + "' is not a duration (e.g. 200ms, 1.5s)");
  }
  return *value;
}

bool switch_of(const YAML::Node& node, const std::string& path) {
  const std::string text = lower(node.as<std::string>());
  if (text == "on" || text == "true" || text == "yes" || text == "1") return true;
  if (text == "off" || text == "false" || text == "no" || text == "0") return false;
  throw ScenarioError(path, line_of(node), "expected on or off, got '" + text + "'");
}

// As the file would write it; `utf8` text keeps its letters, bytes show above 0x7F as \xNN.
std::string quoted(const std::string& text, bool utf8 = false) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F || (b >= 0x80 && !utf8)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Options a step may carry beside its own key.
void read_timeout(const YAML::Node& entry, Step& step, const std::string& path) {
  if (const YAML::Node timeout = entry["timeout"]) step.timeout = duration_of(timeout, path);
}

Step parse_step(const YAML::Node& entry, const std::string& path) {
  Step step;
  step.line = line_of(entry);
  if (entry.IsScalar()) {
    const std::string word = entry.as<std::string>();
    step.what = word;
    if (word == "reset") {
      step.kind = Step::Kind::kReset;
    } else if (word == "power-cycle") {
      step.kind = Step::Kind::kPowerCycle;
    } else if (word == "connect") {
      step.kind = Step::Kind::kConnect;
      step.timeout = 10 * kPicosPerSecond;
    } else if (word == "disconnect") {
      step.kind = Step::Kind::kDisconnect;
    } else if (word == "module-reset") {
      step.kind = Step::Kind::kModuleReset;
    } else {
      throw ScenarioError(path, step.line, "unknown step '" + word + "'");
    }
    return step;
  }
  if (!entry.IsMap()) throw ScenarioError(path, step.line, "a step is a word or a map");
  std::string key;
  for (const auto& item : entry) {
    const std::string name = item.first.as<std::string>();
    if (name == "timeout") continue;
    if (!key.empty()) {
      std::string message = "one step per list item: '";
      message.append(key).append("' and '").append(name).append("'");
      throw ScenarioError(path, line_of(item.first), message);
    }
    key = name;
  }
  if (key.empty()) throw ScenarioError(path, step.line, "a step needs a key beside timeout");
  const YAML::Node value = entry[key];
  const auto text = [&] {
    if (!value.IsScalar()) throw ScenarioError(path, line_of(value), key + " takes a text");
    return value.as<std::string>();
  };
  if (key == "send") {
    step.kind = Step::Kind::kSend;
    step.bytes = as_bytes(value, path) + "\r\n";
    step.what = "send " + quoted(text(), true);
  } else if (key == "raw") {
    step.kind = Step::Kind::kSend;
    step.bytes = as_bytes(value, path);
    step.what = "raw " + quoted(step.bytes);
  } else if (key == "expect") {
    step.kind = Step::Kind::kExpect;
    step.text = text();
    step.what = "expect " + quoted(step.text, true);
  } else if (key == "expect-bytes") {
    step.kind = Step::Kind::kExpectBytes;
    step.bytes = as_bytes(value, path);
    step.what = "expect-bytes " + quoted(step.bytes);
  } else if (key == "expect-silence") {
    step.kind = Step::Kind::kExpectSilence;
    step.duration = duration_of(value, path);
    step.what = "expect-silence " + text();
  } else if (key == "expect-leds") {
    step.kind = Step::Kind::kExpectLeds;
    step.leds = text();
    if (step.leds.size() != 8 || step.leds.find_first_not_of("01") != std::string::npos) {
      throw ScenarioError(path, line_of(value),
                          "expect-leds takes eight 0 or 1, LED 1 first, got '" + step.leds + "'");
    }
    step.what = "expect-leds " + step.leds;
  } else if (key == "expect-pin") {
    step.kind = Step::Kind::kExpectPin;
    if (!value.IsMap()) throw ScenarioError(path, line_of(value), "expect-pin takes {PA0: 1}");
    step.what = "expect-pin";
    for (const auto& pin : value) {
      const std::string name = pin.first.as<std::string>();
      const bool ok = name.size() >= 3 && name.size() <= 4 && name[0] == 'P' &&
                      (name[1] == 'A' || name[1] == 'B') && std::atoi(name.c_str() + 2) < 16 &&
                      name.find_first_not_of("0123456789", 2) == std::string::npos;
      if (!ok) throw ScenarioError(path, line_of(pin.first), "no pin '" + name + "' (PA0 to PB15)");
      step.pins[name] = switch_of(pin.second, path);
      step.what += " " + name + "=" + (step.pins[name] ? "1" : "0");
    }
  } else if (key == "expect-clock") {
    step.kind = Step::Kind::kExpectClock;
    const auto hz = parse_frequency(text());
    if (!hz) throw ScenarioError(path, line_of(value), "'" + text() + "' is not a frequency");
    step.hz = *hz;
    step.what = "expect-clock " + text();
  } else if (key == "expect-fault") {
    step.kind = Step::Kind::kExpectFault;
    step.text = text();
    step.what = "expect-fault " + step.text;
  } else if (key == "wait") {
    step.kind = Step::Kind::kWait;
    step.duration = duration_of(value, path);
    step.what = "wait " + text();
  } else if (key == "crystal") {
    step.kind = Step::Kind::kCrystal;
    step.on = switch_of(value, path);
    step.what = std::string("crystal ") + (step.on ? "on" : "off");
  } else if (key == "link-faults") {
    step.kind = Step::Kind::kLinkFaults;
    step.what = "link-faults";
    if (value.IsScalar()) {
      if (switch_of(value, path)) {
        throw ScenarioError(path, line_of(value),
                            "link-faults takes off or {bit-errors: RATE, wire: pa2|pa3|both, "
                            "drop-bytes: RATE}");
      }
      step.what += " off";
    } else if (value.IsMap()) {
      for (const auto& item : value) {
        const std::string name = item.first.as<std::string>();
        const auto rate_of = [&] {
          const double r = item.second.as<double>();
          if (!(r >= 0 && r <= 1)) {
            throw ScenarioError(path, line_of(item.second), name + " takes a rate from 0 to 1");
          }
          return r;
        };
        if (name == "bit-errors") {
          step.bit_errors = rate_of();
        } else if (name == "drop-bytes") {
          step.drop_bytes = rate_of();
        } else if (name == "wire") {
          const std::string wire = lower(item.second.as<std::string>());
          if (wire != "pa2" && wire != "pa3" && wire != "both") {
            throw ScenarioError(path, line_of(item.second), "wire is pa2, pa3 or both");
          }
          step.on_pa2 = wire != "pa3";
          step.on_pa3 = wire != "pa2";
        } else {
          throw ScenarioError(path, line_of(item.first), "no link fault '" + name + "'");
        }
        step.what += " " + name + "=" + item.second.as<std::string>();
      }
    } else {
      throw ScenarioError(path, line_of(value), "link-faults takes off or a map");
    }
  } else if (key == "module") {
    step.kind = Step::Kind::kModule;
    step.what = "module";
    if (!value.IsMap()) {
      throw ScenarioError(path, line_of(value), "module takes {at-error: on, baud-offset: 3}");
    }
    for (const auto& item : value) {
      const std::string name = item.first.as<std::string>();
      if (name == "at-error") {
        step.at_error = switch_of(item.second, path);
      } else if (name == "baud-offset") {
        step.baud_offset = item.second.as<double>();
        if (std::abs(step.baud_offset) > 20) {
          throw ScenarioError(path, line_of(item.second), "baud-offset is -20 to 20 percent");
        }
      } else {
        throw ScenarioError(path, line_of(item.first), "no module fault '" + name + "'");
      }
      step.what += " " + name + "=" + item.second.as<std::string>();
    }
  } else {
    throw ScenarioError(path, step.line, "unknown step '" + key + "'");
  }
  read_timeout(entry, step, path);
  return step;
}

}  // namespace

std::optional<Picos> parse_duration(const std::string& text) {
  double number = 0;
  std::string unit;
  if (!number_and_unit(text, number, unit)) return std::nullopt;
  double scale = 0;
  if (unit == "s" || unit.empty()) {
    scale = static_cast<double>(kPicosPerSecond);
  } else if (unit == "ms") {
    scale = static_cast<double>(kPicosPerMilli);
  } else if (unit == "us") {
    scale = static_cast<double>(kPicosPerMicro);
  } else {
    return std::nullopt;
  }
  const double picos = number * scale;
  if (picos > 1e18) return std::nullopt;
  return static_cast<Picos>(std::llround(picos));
}

std::optional<std::uint32_t> parse_frequency(const std::string& text) {
  double number = 0;
  std::string unit;
  if (!number_and_unit(text, number, unit)) return std::nullopt;
  const double scale = unit == "mhz"                  ? 1e6
                       : unit == "khz"                ? 1e3
                       : unit == "hz" || unit.empty() ? 1
                                                      : 0;
  if (scale == 0 || number * scale > 4e9) return std::nullopt;
  return static_cast<std::uint32_t>(std::llround(number * scale));
}

Scenario parse_scenario(const std::string& text, const std::string& path) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    throw ScenarioError(path, e.mark.line + 1, e.msg);
  }
  Scenario scenario;
  scenario.path = path;
  try {
    if (!root.IsMap()) throw ScenarioError(path, line_of(root), "expected a map with 'steps:'");
    for (const auto& item : root) {
      const std::string key = item.first.as<std::string>();
      if (key == "name") {
        scenario.name = item.second.as<std::string>();
      } else if (key == "crystal") {
        scenario.crystal = switch_of(item.second, path);
      } else if (key == "crystal-startup") {
        scenario.crystal_startup = duration_of(item.second, path);
        if (scenario.crystal_startup == 0 || scenario.crystal_startup > kPicosPerSecond) {
          throw ScenarioError(path, line_of(item.second),
                              "crystal-startup is above 0 and up to 1s (e.g. 2ms)");
        }
      } else if (key == "connect") {
        scenario.connect = switch_of(item.second, path);
      } else if (key == "seed") {
        scenario.seed = item.second.as<std::uint64_t>();
      } else if (key == "module") {
        for (const auto& m : item.second) {
          const std::string name = m.first.as<std::string>();
          if (name == "baud-offset") {
            scenario.module_baud_offset = m.second.as<double>();
            if (std::abs(scenario.module_baud_offset) > 20) {
              throw ScenarioError(path, line_of(m.second), "baud-offset is -20 to 20 percent");
            }
          } else if (name == "at-error") {
            scenario.module_at_error = switch_of(m.second, path);
          } else if (name == "silent") {
            scenario.module_silent = switch_of(m.second, path);
          } else if (name == "slow") {
            scenario.module_slow = switch_of(m.second, path);
          } else {
            throw ScenarioError(path, line_of(m.first), "no module setting '" + name + "'");
          }
        }
      } else if (key != "steps") {
        throw ScenarioError(path, line_of(item.first), "unknown setting '" + key + "'");
      }
    }
    const YAML::Node steps = root["steps"];
    if (!steps || !steps.IsSequence()) {
      throw ScenarioError(path, line_of(root), "'steps:' with a list of steps is missing");
    }
    for (const auto& entry : steps) scenario.steps.push_back(parse_step(entry, path));
  } catch (const YAML::Exception& e) {
    throw ScenarioError(path, e.mark.line + 1, e.msg);
  }
  if (scenario.name.empty()) scenario.name = path;
  return scenario;
}

Scenario load_scenario(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ScenarioError(path, 0, "cannot read the scenario file");
  std::ostringstream text;
  text << file.rdbuf();
  return parse_scenario(text.str(), path);
}

}  // namespace sim
