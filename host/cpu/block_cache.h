// What the core needs of each block it runs, decoded once per block in flash: its instruction
// count and cycle cost (exact counting, the core's timing), whether it changes only registers (idle
// loops), how far it lowers SP (the stack high-water mark) and whether it may change the masks.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/memory.h"
#include "cpu/thumb.h"

namespace sim {

class BlockCache {
 public:
  // The decoded facts, and where they were decoded for.
  struct Entry : thumb::BlockFacts {
    std::uint32_t size = 0;
    bool checks_hooked = false;  // its checks are compiled into the engine's translation
    // Instruction fetch: flash is read in 64-bit lines through the flash interface.
    bool in_flash = false;
    std::uint32_t lines = 0;   // the lines the block's code spans
    bool starts_line = false;  // its first halfword begins a line
    std::uint32_t refill = 1;  // pipeline refill when it is a branch target (TRM: P)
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
  // Flash at [offset, offset + size) was reprogrammed: the blocks that hold any of it.
  void forget(std::uint32_t offset, std::uint32_t size);

 private:
  static Entry& decode(Entry& entry, std::uint32_t address, std::uint32_t size,
                       const CoreMemory& memory);

  std::vector<Entry> flash_;  // by halfword offset into flash
  Entry scratch_;
};

}  // namespace sim
