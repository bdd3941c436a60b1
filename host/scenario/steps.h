// One item of a scenario's step list, read from YAML.
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <string>
#include <vector>

#include "scenario/scenario.h"

namespace sim {

// The steps of an included file, for `include: FILE` written in `path` at `line`.
using IncludeSteps =
    std::function<std::vector<Step>(const std::string& file, const std::string& path, int line)>;

// Appends the step `entry` (written in `path` at `line`) to `steps`; an `include` appends the
// steps of its file.
void parse_step(const YAML::Node& entry, const std::string& path, int line,
                const IncludeSteps& include, std::vector<Step>& steps);

}  // namespace sim
