// A per-routine instruction profile of the image, from the blocks the core runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/elf_image.h"

namespace bench {

struct RoutineCount {
  std::string routine;  // function symbol, or the address when no symbol holds it
  std::uint64_t instructions;
};

class Profile : public sim::BlockListener {
 public:
  explicit Profile(const sim::ElfImage& image);

  void on_block(std::uint32_t address, std::uint64_t instructions) override;

  std::uint64_t total() const { return total_; }
  // Routines by instructions, most first.
  std::vector<RoutineCount> routines() const;

 private:
  struct Range {
    std::uint32_t begin;
    std::uint32_t end;
    std::size_t routine;
  };
  std::size_t routine_at(std::uint32_t address);

  std::vector<Range> ranges_;  // function symbols by address
  std::vector<std::string> names_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
  // The last block's routine: most blocks follow one of the same routine.
  std::uint32_t last_begin_ = 1;
  std::uint32_t last_end_ = 0;
  std::size_t last_routine_ = 0;
};

std::string format_profile(const Profile& profile, std::size_t top);

}  // namespace bench
