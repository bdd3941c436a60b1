// What the core needs of each block it runs, decoded once per block in flash: its instruction
// count (exact counting), whether it changes only registers (idle loops), how far it lowers SP
// (the stack high-water mark) and whether it may change the masks.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/memory.h"

namespace sim {

class BlockCache {
 public:
  struct Entry {
    std::uint32_t size = 0;
    std::uint32_t instructions = 0;
    std::int32_t lowest_sp_offset = 0;
    bool register_only = false;
    bool sp_written_otherwise = false;
    bool masks_may_change = false;
    bool signals_event = false;
    bool fault_ambiguous = false;
    bool checks = false;
    bool unaligned_checks = false;
    bool checks_hooked = false;  // its checks are compiled into the engine's translation
  };

  BlockCache() : flash_(CoreMemory::kFlashSize / 2) {}

  // The block of `size` bytes at `address`. Code in RAM can change under the core: it is
  // decoded afresh every time.
  // Asked for at every block: the look-up is inline, the decoding is not.
  Entry& entry(std::uint32_t address, std::uint32_t size, const CoreMemory& memory) {
    const std::int64_t offset = CoreMemory::flash_offset(address);
    if (offset < 0) return decode(scratch_, address, size, memory);
    Entry& cached = flash_[static_cast<std::size_t>(offset / 2)];
    if (cached.size == size && cached.instructions != 0) return cached;
    return decode(cached, address, size, memory);
  }
  // A new image is in flash.
  void clear() { flash_.assign(flash_.size(), Entry{}); }

 private:
  static Entry& decode(Entry& entry, std::uint32_t address, std::uint32_t size,
                       const CoreMemory& memory);

  std::vector<Entry> flash_;  // by halfword offset into flash
  Entry scratch_;
};

}  // namespace sim
