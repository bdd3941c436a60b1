// The core's bookkeeping between blocks: where fetching continues, the block the engine runs,
// a stop inside a block, an exception entry not yet in its handler and the stack's high-water
// mark.
#pragma once

#include <array>
#include <cstdint>

#include "cpu/block_cache.h"

namespace sim::run_state {

// R0-R12, SP, LR and the flags (APSR), in that order.
inline constexpr int kCoreRegisters = 16;
using CoreRegisters = std::array<std::uint32_t, kCoreRegisters>;

// Where the next instruction fetch continues in sequence, and what the block before left
// for pipelining.
struct Fetch {
  std::uint32_t next = 0;
  bool refilled = true;  // an exception entry or return has refilled the pipeline already
  bool last_memory = false;
  std::uint16_t last_loaded = 0;
};
// The block the engine is running.
struct Block {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t start = 0;      // cycle count at its start
  std::uint64_t end = 0;        // at its end: when its bus accesses happen
  std::int32_t lead = 0;        // fetch and refill cycles before its instructions (and pipelining)
  std::uint32_t body_wait = 0;  // the flash waits inside it, part of `lead`
  std::uint64_t extra = 0;      // divides' cycles beyond their 2, as they ran
  std::uint64_t instructions = 0;  // instruction count at its start
  Fetch fetch_before;
  const BlockCache::Entry* entry = nullptr;  // its decoding, for the device accesses
  std::uint32_t next_device_access = 0;      // no device access before this one is still to come
  std::uint64_t last_access = 0;             // the cycle given to the last device access
  // The registers at its start, kept where a data fault needs them to be blamed exactly.
  bool start_known = false;
  CoreRegisters start_registers{};
};
// A stop inside a block: the instruction to stop at, and the end of the block it cuts.
struct Landing {
  std::uint32_t at = 0;
  std::uint64_t block_end = 0;
  std::uint32_t count = 0;   // instructions before `at`
  std::uint64_t cycles = 0;  // their cycles, with the block's lead
  bool last_memory = false;
  std::uint16_t last_loaded = 0;
};
// An exception entry whose handler has not started: until its first instruction executes, a
// higher-priority exception that arrives takes the frame already stacked (TRM r1p1 5.7).
struct Entering {
  // The entry ended past the run's target: an event of the owner's models fell inside it.
  bool open = false;
  unsigned exception = 0;
  std::uint32_t handler = 0;       // its first instruction
  std::uint64_t ready = 0;         // the cycle that instruction starts
  std::uint64_t instructions = 0;  // the instruction count then
  std::uint64_t arrival = 0;       // the earliest cycle the owner can pend another
  std::uint32_t return_address = 0;
  bool tail_chained = false;
};
// The stack high-water mark, kept from each block's decoding and SP at its start.
struct StackMark {
  std::uint32_t initial = 0;
  std::uint32_t lowest = 0xFFFF'FFFF;
  bool sample = false;  // the last block wrote SP in a way its decoding does not follow
  void note(std::uint32_t sp) {
    if (sp < lowest) lowest = sp;
  }
  template <typename ReadSp>
  void account(std::int32_t lowest_offset, bool written_otherwise, ReadSp read_sp) {
    if (sample || lowest_offset < 0) {
      note(read_sp() + static_cast<std::uint32_t>(lowest_offset));
      sample = written_otherwise;
    } else if (written_otherwise) {
      sample = true;
    }
  }
};

}  // namespace sim::run_state
