#include "cpu/block_cache.h"

namespace sim {

BlockCache::Entry& BlockCache::decode(Entry& entry, std::uint32_t address, std::uint32_t size,
                                      const CoreMemory& memory) {
  static_cast<thumb::BlockFacts&>(entry) = thumb::analyse_block(memory.code_at(address), size);
  entry.size = size;
  entry.checks_hooked = false;
  entry.waits_timing = 0;
  entry.in_flash = CoreMemory::flash_offset(address) >= 0;
  entry.lines = (address + size - 1) / 8 - address / 8 + 1;
  entry.starts_line = address % 8 == 0;
  // A 32-bit target off a word boundary needs two fetches before it can decode.
  entry.refill = entry.first_wide && address % 4 != 0 ? 2 : 1;
  return entry;
}

}  // namespace sim
