// The source line of an instruction in the image, for the faults the view shows, from the
// image's own debug information through the cross toolchain's addr2line.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace web {

class SourceLines {
 public:
  explicit SourceLines(std::string image) : image_(std::move(image)) {}

  // "main.cpp:42", or "" when the image has no line for `pc` or addr2line is missing.
  std::string at(std::uint32_t pc);

 private:
  std::string image_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::string> known_;
};

}  // namespace web
