#include "scenario/pattern.h"

#include <stdexcept>

namespace sim {

Pattern::Pattern(const std::string& pattern) {
  if (const int error = ::regcomp(&compiled_, pattern.c_str(), REG_EXTENDED); error != 0) {
    char reason[256];
    ::regerror(error, &compiled_, reason, sizeof reason);
    ::regfree(&compiled_);
    throw std::invalid_argument(reason);
  }
}

Pattern::~Pattern() {
  ::regfree(&compiled_);
}

std::optional<std::pair<std::size_t, std::size_t>> Pattern::search(std::string_view text) const {
  // REG_STARTEND: the text is given by its bounds, so a NUL byte in it does not end it.
  regmatch_t match[1];
  match[0].rm_so = 0;
  match[0].rm_eo = static_cast<regoff_t>(text.size());
  if (::regexec(&compiled_, text.data(), 1, match, REG_STARTEND) != 0) return std::nullopt;
  return std::pair{static_cast<std::size_t>(match[0].rm_so),
                   static_cast<std::size_t>(match[0].rm_eo)};
}

}  // namespace sim
