#include "cpu/block_cache.h"

#include <algorithm>

namespace sim {

namespace {

// The engine ends a block after at most 512 instructions: no block starts further back.
constexpr std::uint32_t kLongestBlock = 512 * 4;

}  // namespace

void BlockCache::forget(std::uint32_t offset, std::uint32_t size) {
  const std::uint32_t first = offset > kLongestBlock ? offset - kLongestBlock : 0;
  const std::uint32_t end = std::min<std::uint32_t>(offset + size, CoreMemory::kFlashSize);
  for (std::uint32_t at = first & ~1u; at < end; at += 2) {
    Entry& cached = flash_[at / 2];
    if (cached.size != 0 && at + cached.size > offset) cached = Entry{};
  }
}

BlockCache::Entry& BlockCache::decode(Entry& entry, std::uint32_t address, std::uint32_t size,
                                      const CoreMemory& memory) {
  static_cast<thumb::BlockFacts&>(entry) = thumb::analyse_block(memory.code_at(address), size);
  entry.size = size;
  entry.checks_hooked = false;
  entry.in_flash = CoreMemory::flash_offset(address) >= 0;
  entry.lines = (address + size - 1) / 8 - address / 8 + 1;
  entry.starts_line = address % 8 == 0;
  // A 32-bit target off a word boundary needs two fetches before it can decode.
  entry.refill = entry.first_wide && address % 4 != 0 ? 2 : 1;
  return entry;
}

}  // namespace sim
