// What a scenario file's YAML must be before its contents are read: UTF-8 text, no key twice
// in a map, nesting within bounds; and where each item of its step list is written.
#pragma once

#include <string>
#include <vector>

namespace sim {

// Throws ScenarioError (scenario/scenario.h) with the line of the first thing wrong. Returns
// the line, from 1, of each item of the step list: of `steps:` in a map at the top, or of the
// top list itself (`list_at_top`, an included file). An alias counts where it is written, not
// where its anchor is.
std::vector<int> check_yaml(const std::string& text, const std::string& path, bool list_at_top);

}  // namespace sim
