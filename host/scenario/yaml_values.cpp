#include "scenario/yaml_values.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim::scenario_values {

int line_of(const YAML::Node& node) {
  return node.Mark().is_null() ? 0 : node.Mark().line + 1;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string text_of(const YAML::Node& node, const std::string& path, const std::string& what) {
  if (!node.IsScalar()) throw ScenarioError(path, line_of(node), what + " takes a text");
  return node.Scalar();
}

std::string bytes_of(const YAML::Node& node, const std::string& path) {
  const std::string utf8 = text_of(node, path, "a text of bytes");
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
    } else if ((b == 0xC2 || b == 0xC3) && (next & 0xC0) == 0x80) {
      out += static_cast<char>(((b & 0x1F) << 6) | (next & 0x3F));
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
  const std::string text = text_of(node, path, "a duration");
  if (const auto value = parse_duration(text)) return *value;
  // Told apart from a text that is no duration at all.
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  std::string unit = lower(end);
  while (!unit.empty() && unit.front() == ' ') unit.erase(unit.begin());
  const bool unit_ok = unit.empty() || unit == "s" || unit == "ms" || unit == "us";
  if (end != text.c_str() && unit_ok && std::isfinite(number) && number >= 0) {
    throw ScenarioError(path, line_of(node),
                        "'" + text + "' is out of range: a duration is at most 1000000s");
  }
  throw ScenarioError(path, line_of(node), "'" + text + "' is not a duration (e.g. 200ms, 1.5s)");
}

bool switch_of(const YAML::Node& node, const std::string& path) {
  const std::string text = lower(text_of(node, path, "a switch (on or off)"));
  if (text == "on" || text == "true" || text == "yes" || text == "1") return true;
  if (text == "off" || text == "false" || text == "no" || text == "0") return false;
  throw ScenarioError(path, line_of(node), "expected on or off, got '" + text + "'");
}

double number_of(const YAML::Node& node, const std::string& path, double low, double high,
                 const std::string& rule) {
  const std::string text = text_of(node, path, rule);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // YAML's .nan and .inf, and strtod's nan and inf, are no numbers here.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < low ||
      value > high) {
    throw ScenarioError(path, line_of(node), rule + ", got '" + text + "'");
  }
  return value;
}

std::string quoted(const std::string& text, bool utf8) {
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

}  // namespace sim::scenario_values
