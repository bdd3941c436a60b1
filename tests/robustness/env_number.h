// The settings of the long runs, read from the environment: a number given there, or the
// default. A value that is not a number (or below `minimum`) fails the test and the default
// is used.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace robust {

inline std::uint64_t env_number(const char* name, std::uint64_t fallback,
                                std::uint64_t minimum = 0) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == nullptr || *end != '\0' || value < minimum) {
    ADD_FAILURE() << name << "=\"" << text << "\" is not a number"
                  << (minimum > 0 ? " of at least " + std::to_string(minimum) : "");
    return fallback;
  }
  return value;
}

}  // namespace robust
