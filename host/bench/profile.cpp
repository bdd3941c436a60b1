/*
 * Charges the instructions of each executed block to the function symbol that holds the block's
 * start address. The constructor builds a sorted range table from the image, on_block looks
 * addresses up in it and adds to the counts, and routines and format_profile turn the counts into
 * a ranked listing. Names and counts are parallel vectors, so they must grow together.
 */
#include "bench/profile.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

// Flash is also seen at 0 (the boot alias): profile both as one.
constexpr std::uint32_t kAliasSize = sim::Cpu::kFlashSize;

}  // namespace

Profile::Profile(const sim::ElfImage& image) {
  for (const auto& [name, symbol] : image.symbols) {
    if (!symbol.function || symbol.size == 0) continue;
    // The range stores the index into names_ and counts_, not a position in ranges_, so the sort
    // below leaves it valid.
    ranges_.push_back({symbol.address, symbol.address + symbol.size, names_.size()});
    names_.push_back(name);
    counts_.push_back(0);
  }
  std::sort(ranges_.begin(), ranges_.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
}

std::size_t Profile::routine_at(std::uint32_t address) {
  if (address < kAliasSize) address += sim::Cpu::kFlashBase;
  // Repeated blocks of one routine skip the search. The starting values, begin 1 and end 0, match
  // no address, so the first call always searches.
  if (address >= last_begin_ && address < last_end_) return last_routine_;
  // Finds the first range that begins after the address; the one before it is the candidate. With
  // ranges 0x100-0x120 and 0x140-0x160 above the flash base, offset 0x130 picks the first, fails
  // its end test and falls through.
  const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                      [](std::uint32_t a, const Range& r) { return a < r.begin; });
  if (after != ranges_.begin() && address < std::prev(after)->end) {
    const Range& r = *std::prev(after);
    last_begin_ = r.begin;
    last_end_ = r.end;
    last_routine_ = r.routine;
    return r.routine;
  }
  // Code outside every symbol gets a line of its own.
  char name[16];
  // The formatted address serves as the key, so a later block at the same address finds this entry
  // again.
  std::snprintf(name, sizeof name, "0x%08x", address);
  const auto known = std::find(names_.begin(), names_.end(), name);
  if (known != names_.end()) return static_cast<std::size_t>(known - names_.begin());
  names_.push_back(name);
  counts_.push_back(0);
  return names_.size() - 1;
}

void Profile::on_block(std::uint32_t address, std::uint64_t instructions) {
  counts_[routine_at(address)] += instructions;
  total_ += instructions;
}

std::vector<RoutineCount> Profile::routines() const {
  std::vector<RoutineCount> out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (counts_[i] != 0) out.push_back({names_[i], counts_[i]});
  }
  std::stable_sort(out.begin(), out.end(), [](const RoutineCount& a, const RoutineCount& b) {
    return a.instructions > b.instructions;
  });
  return out;
}

std::string format_profile(const Profile& profile, std::size_t top) {
  std::string out;
  char line[160];
  const auto routines = profile.routines();
  for (std::size_t i = 0; i < routines.size() && i < top; ++i) {
    // Shares are of the whole total, including routines cut off by top, so the printed lines may
    // add up to less than 100 %.
    std::snprintf(line, sizeof line, "  %14llu  %5.1f %%  %s\n",
                  static_cast<unsigned long long>(routines[i].instructions),
                  profile.total() == 0 ? 0.0
                                       : 100.0 * static_cast<double>(routines[i].instructions) /
                                             static_cast<double>(profile.total()),
                  routines[i].routine.c_str());
    out += line;
  }
  return out;
}

}  // namespace bench
