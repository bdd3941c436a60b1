// A POSIX extended regular expression, for `expect: {regex: ...}`.
#pragma once

#include <regex.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sim {

class Pattern {
 public:
  // Throws std::invalid_argument with the library's reason for a pattern it refuses.
  explicit Pattern(const std::string& pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match in `text`: where it begins and ends.
  std::optional<std::pair<std::size_t, std::size_t>> search(std::string_view text) const;

 private:
  regex_t compiled_{};
};

}  // namespace sim
