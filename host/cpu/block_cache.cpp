#include "cpu/block_cache.h"

#include "cpu/thumb.h"

namespace sim {

BlockCache::Entry& BlockCache::decode(Entry& entry, std::uint32_t address, std::uint32_t size,
                                      const CoreMemory& memory) {
  const thumb::BlockFacts facts = thumb::analyse_block(memory.code_at(address), size);
  entry.size = size;
  entry.instructions = facts.instructions;
  entry.register_only = facts.register_only;
  entry.lowest_sp_offset = facts.lowest_sp_offset;
  entry.sp_written_otherwise = facts.sp_written_otherwise;
  entry.masks_may_change = facts.masks_may_change;
  entry.signals_event = facts.signals_event;
  entry.fault_ambiguous = facts.fault_ambiguous;
  entry.checks = facts.checks;
  entry.unaligned_checks = facts.unaligned_checks;
  entry.checks_hooked = false;
  return entry;
}

}  // namespace sim
