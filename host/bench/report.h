// The benchmark's figures, their targets, the printed table and the JSON file.
#pragma once

#include <string>
#include <vector>

namespace bench {

enum class Bound { kAtMost, kAtLeast, kReported };

struct Figure {
  std::string name;   // snake_case: the JSON key
  std::string label;  // the table's wording, with its unit
  double crystal = 0;
  double no_crystal = 0;
  Bound bound = Bound::kReported;
  double target = 0;
  int decimals = 0;  // digits after the point when printed
};

// A figure meets its target in both clock cases (a reported one always does).
bool met(const Figure& figure);

std::string format_table(const std::vector<Figure>& figures);
// {"crystal": {name: value, ...}, "no_crystal": {...}}
std::string format_json(const std::vector<Figure>& figures);

}  // namespace bench
