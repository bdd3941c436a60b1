// Reading a scenario's values from YAML nodes, each mistake with its line.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "core/time.h"
#include "scenario/scenario.h"

namespace sim::scenario_values {

int line_of(const YAML::Node& node);
std::string lower(std::string text);
// A scalar's text; any other node is refused, saying what `what` takes.
std::string text_of(const YAML::Node& node, const std::string& path, const std::string& what);
// A YAML string as bytes: "\xb3" in the file is U+00B3, the byte 0xB3 on the wire.
std::string bytes_of(const YAML::Node& node, const std::string& path);
Picos duration_of(const YAML::Node& node, const std::string& path);
bool switch_of(const YAML::Node& node, const std::string& path);
// A finite number (no .nan, no .inf) from `low` to `high`; `rule` says so when it is not.
double number_of(const YAML::Node& node, const std::string& path, double low, double high,
                 const std::string& rule);
// As the file would write it; `utf8` text keeps its letters, bytes show above 0x7F as \xNN.
std::string quoted(const std::string& text, bool utf8 = false);

}  // namespace sim::scenario_values
