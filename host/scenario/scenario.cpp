#include "scenario/scenario.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "harness/link_faults.h"
#include "scenario/steps.h"
#include "scenario/yaml_check.h"
#include "scenario/yaml_values.h"

namespace sim {
namespace {

using namespace scenario_values;

// Files included within files: deep enough for shared step lists, short of a runaway chain.
constexpr int kMaxIncludeDepth = 8;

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

std::string read_file(const std::string& path, const std::string& from, int line) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    throw ScenarioError(from, line, "'" + path + "' is a directory, not a scenario file");
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ScenarioError(from, line, "cannot read '" + path + "'");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// `${NAME}` replaced by its value, line by line so that each mistake has its line.
std::string substituted(const std::string& text, const std::string& path,
                        const Variables& variables) {
  std::string out;
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      out += text[i];
      continue;
    }
    const std::size_t close = text.find('}', i + 2);
    const std::string name =
        close == std::string::npos ? std::string() : text.substr(i + 2, close - i - 2);
    if (name.empty() || name.find_first_of(" \n\t") != std::string::npos) {
      throw ScenarioError(path, line, "'${' starts no variable: write ${NAME}");
    }
    const auto value = variables.find(name);
    if (value == variables.end()) {
      std::string message = "no value for ${" + name + "}: give -D ";
      message.append(name).append("=VALUE");
      throw ScenarioError(path, line, message);
    }
    out += value->second;
    i = close;
  }
  return out;
}

class Reader {
 public:
  explicit Reader(const Variables& variables) : variables_(variables) {}

  Scenario scenario(const std::string& text, const std::string& path);

 private:
  std::vector<Step> steps_of(const YAML::Node& list, const std::vector<int>& lines,
                             const std::string& path);
  std::vector<Step> include(const std::string& file, const std::string& from, int line);

  const Variables& variables_;
  std::vector<std::string> chain_;  // the files being read, the scenario first
};

std::vector<Step> Reader::steps_of(const YAML::Node& list, const std::vector<int>& lines,
                                   const std::string& path) {
  std::vector<Step> steps;
  const IncludeSteps include_steps = [this](const std::string& file, const std::string& from,
                                            int line) { return include(file, from, line); };
  std::size_t i = 0;
  for (const auto& entry : list) {
    const int line = i < lines.size() ? lines[i] : line_of(entry);
    ++i;
    try {
      parse_step(entry, path, line, include_steps, steps);
    } catch (const YAML::Exception& e) {
      // yaml-cpp's own errors may come without a place: the step's line then.
      throw ScenarioError(path, e.mark.is_null() ? line : e.mark.line + 1, e.msg);
    }
  }
  return steps;
}

std::vector<Step> Reader::include(const std::string& file, const std::string& from, int line) {
  const std::filesystem::path base = std::filesystem::path(from).parent_path();
  const std::string path =
      std::filesystem::path(file).is_absolute() ? file : (base / file).string();
  std::error_code error;
  for (const std::string& open : chain_) {
    if (std::filesystem::equivalent(open, path, error)) {
      std::string message = "'" + file + "' includes itself (through ";
      message.append(open).append(")");
      throw ScenarioError(from, line, message);
    }
  }
  if (static_cast<int>(chain_.size()) > kMaxIncludeDepth) {
    throw ScenarioError(from, line,
                        "includes nested deeper than " + std::to_string(kMaxIncludeDepth));
  }
  const std::string text = substituted(read_file(path, from, line), path, variables_);
  const std::vector<int> lines = check_yaml(text, path, true);
  const YAML::Node root = YAML::Load(text);
  if (!root.IsSequence()) {
    throw ScenarioError(path, line_of(root), "an included file is a list of steps");
  }
  chain_.push_back(path);
  std::vector<Step> steps = steps_of(root, lines, path);
  chain_.pop_back();
  return steps;
}

Scenario Reader::scenario(const std::string& text, const std::string& path) {
  const std::string yaml = substituted(text, path, variables_);
  const std::vector<int> lines = check_yaml(yaml, path, false);
  chain_ = {path};
  const YAML::Node root = YAML::Load(yaml);
  Scenario scenario;
  scenario.path = path;
  if (!root.IsMap()) throw ScenarioError(path, line_of(root), "expected a map with 'steps:'");
  int line = 1;
  try {
    for (const auto& item : root) {
      line = line_of(item.first);
      const std::string key = text_of(item.first, path, "a setting's name");
      const YAML::Node& value = item.second;
      if (key == "name") {
        scenario.name = text_of(value, path, key);
      } else if (key == "crystal") {
        scenario.crystal = switch_of(value, path);
      } else if (key == "crystal-startup") {
        scenario.crystal_startup = duration_of(value, path);
        if (scenario.crystal_startup == 0 || scenario.crystal_startup > kPicosPerSecond) {
          throw ScenarioError(path, line_of(value),
                              "crystal-startup is above 0 and up to 1s (e.g. 2ms)");
        }
      } else if (key == "connect") {
        scenario.connect = switch_of(value, path);
      } else if (key == "image") {
        const std::filesystem::path image = text_of(value, path, key);
        scenario.image =
            (image.is_absolute() ? image : std::filesystem::path(path).parent_path() / image)
                .string();
      } else if (key == "seed") {
        const std::string seed = text_of(value, path, key);
        const auto parsed = parse_seed(seed);
        if (!parsed) throw ScenarioError(path, line_of(value), seed_error(seed));
        scenario.seed = *parsed;
      } else if (key == "module") {
        if (!value.IsMap()) {
          throw ScenarioError(path, line_of(value),
                              "module takes {baud-offset: PERCENT, at-error: on, silent: on, "
                              "slow: on}");
        }
        for (const auto& m : value) {
          const std::string name = text_of(m.first, path, "a module setting");
          if (name == "baud-offset") {
            scenario.module_baud_offset =
                number_of(m.second, path, -20, 20, "baud-offset is -20 to 20 percent");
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
    scenario.steps = steps_of(steps, lines, path);
  } catch (const YAML::Exception& e) {
    throw ScenarioError(path, e.mark.is_null() ? line : e.mark.line + 1, e.msg);
  }
  if (scenario.name.empty()) scenario.name = path;
  return scenario;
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
  if (picos > static_cast<double>(kMaxDuration)) return std::nullopt;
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

Scenario parse_scenario(const std::string& text, const std::string& path,
                        const Variables& variables) {
  Reader reader(variables);
  return reader.scenario(text, path);
}

Scenario load_scenario(const std::string& path, const Variables& variables) {
  return parse_scenario(read_file(path, path, 0), path, variables);
}

}  // namespace sim
