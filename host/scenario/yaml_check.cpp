#include "scenario/yaml_check.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <utility>

#include "scenario/scenario.h"

namespace sim {
namespace {

// Deeper than any scenario needs, and far short of what would exhaust the parser's stack.
constexpr std::size_t kMaxDepth = 32;

int line_of(const YAML::Mark& mark) {
  return mark.is_null() ? 0 : mark.line + 1;
}

std::string hex(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Well-formed UTF-8 with no control character but tab, CR and LF: a binary file or one in
// another encoding is named as such, not left to the YAML parser's guesses.
void check_text(const std::string& text, const std::string& path) {
  int line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') ++line;
    if (b < 0x80) {
      if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
        throw ScenarioError(
            path, line,
            "the control byte " + hex(b) + ": a scenario is YAML text, not a binary file");
      }
      ++i;
      continue;
    }
    // The length the lead byte gives, and the smallest code point of that length.
    const std::size_t length = b >= 0xC2 && b <= 0xDF   ? 2
                               : b >= 0xE0 && b <= 0xEF ? 3
                               : b >= 0xF0 && b <= 0xF4 ? 4
                                                        : 0;
    std::uint32_t code = length == 2 ? b & 0x1Fu : length == 3 ? b & 0x0Fu : b & 0x07u;
    bool ok = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0) == 0x80;
      code = code << 6 | (c & 0x3Fu);
    }
    const std::uint32_t least = length == 3 ? 0x800 : 0x10000;
    if (ok && length > 2)
      ok = code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    if (!ok) {
      throw ScenarioError(
          path, line,
          "not UTF-8 text (the byte " + hex(b) + "); write other bytes as \\xNN in double quotes");
    }
    i += length;
  }
}

// Watches the parser's events for what yaml-cpp itself lets through.
class Shape : public YAML::EventHandler {
 public:
  Shape(const std::string& path, bool list_at_top) : path_(path), list_at_top_(list_at_top) {}

  std::vector<int> step_lines;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { node(mark, nullptr); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string& value) override {
    node(mark, &value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    const bool steps = is_step_list();
    node(mark, nullptr);
    open(mark, false, steps);
  }
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    node(mark, nullptr);
    open(mark, true, false);
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  struct Frame {
    bool map = false;
    bool steps = false;               // the step list: each item's line is kept
    bool at_key = true;               // a map: the next node is a key
    std::string key;                  // a map: the key whose value comes next
    std::map<std::string, int> keys;  // a map: the line of each key
  };

  // Whether a list starting now is the step list.
  bool is_step_list() const {
    if (frames_.empty()) return list_at_top_;
    const Frame& top = frames_.back();
    return frames_.size() == 1 && top.map && !top.at_key && top.key == "steps" && !list_at_top_;
  }

  void open(const YAML::Mark& mark, bool map, bool steps) {
    if (frames_.size() >= kMaxDepth) {
      throw ScenarioError(path_, line_of(mark),
                          "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    Frame frame;
    frame.map = map;
    frame.steps = steps;
    frames_.push_back(std::move(frame));
  }

  // A node begins at `mark`; `scalar` is its text when it is a scalar.
  void node(const YAML::Mark& mark, const std::string* scalar) {
    if (frames_.empty()) return;
    Frame& top = frames_.back();
    if (top.steps) step_lines.push_back(line_of(mark));
    if (!top.map) return;
    if (top.at_key) {
      top.key = scalar != nullptr ? *scalar : std::string();
      if (scalar != nullptr) {
        const auto [it, fresh] = top.keys.emplace(*scalar, line_of(mark));
        if (!fresh) {
          throw ScenarioError(path_, line_of(mark),
                              "'" + *scalar + "' is given twice in one map (first on line " +
                                  std::to_string(it->second) + ")");
        }
      }
    }
    top.at_key = !top.at_key;
  }

  const std::string& path_;
  bool list_at_top_;
  std::vector<Frame> frames_;
};

}  // namespace

std::vector<int> check_yaml(const std::string& text, const std::string& path, bool list_at_top) {
  check_text(text, path);
  std::istringstream in(text);
  Shape shape(path, list_at_top);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(shape);
  } catch (const YAML::Exception& e) {
    // A tab in the indentation is the usual cause, and the parser's words do not say so.
    int line = 1;
    bool at_start = true;
    const int error_line = line_of(e.mark);
    for (const char c : text) {
      if (c == '\n') {
        ++line;
        at_start = true;
      } else if (at_start && c == '\t' && (error_line == 0 || line <= error_line)) {
        throw ScenarioError(path, line, "a tab in the indentation: YAML indents with spaces");
      } else if (c != ' ') {
        at_start = false;
      }
    }
    throw ScenarioError(path, error_line, e.msg);
  }
  return shape.step_lines;
}

}  // namespace sim
