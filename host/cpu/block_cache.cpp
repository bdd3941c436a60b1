#include "cpu/block_cache.h"

namespace sim {

BlockCache::Entry& BlockCache::decode(Entry& entry, std::uint32_t address, std::uint32_t size,
                                      const CoreMemory& memory) {
  static_cast<thumb::BlockFacts&>(entry) = thumb::analyse_block(memory.code_at(address), size);
  entry.size = size;
  entry.checks_hooked = false;
  return entry;
}

}  // namespace sim
