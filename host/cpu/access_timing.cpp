// When a device access happens: at the data phase of the instruction that makes it, counted
// from the running block's start with the costs its decoding gives. A counter read twice
// in one block, or a flag polled after a few instructions, sees the cycles between.
#include <algorithm>

#include "cpu/cpu.h"
#include "cpu/registers.h"
#include "cpu/thumb.h"

namespace sim {

std::uint64_t Cpu::access_cycle(bool write, std::uint32_t address) {
  // The models see the accesses in order: one that cannot be placed holds the later ones of
  // its block at the block's end.
  block_.last_access = std::max(block_.last_access, placed_access_cycle(write, address));
  return block_.last_access;
}

std::uint64_t Cpu::placed_access_cycle(bool write, std::uint32_t address) {
  const BlockCache::Entry* entry = block_.entry;
  if (entry == nullptr || entry->device_accesses == 0) return block_.end;
  if (entry->device_accesses > entry->device_access.size())
    return walked_access_cycle(write, address);
  // The accesses come in the block's order: the access is one from where the last one was,
  // of its direction. Most blocks have one such; else the one that, with the registers as
  // they stand before it (the engine holds them so), touches the address.
  // So is the first of those when all after it take their addresses from its registers.
  const thumb::BlockFacts::DeviceAccess* found = nullptr;
  unsigned candidates = 0;
  bool one_base = true;
  for (std::size_t k = 0; k < entry->device_accesses; ++k) {
    const thumb::BlockFacts::DeviceAccess& c = entry->device_access[k];
    if (c.index < block_.next_device_access) continue;
    if (found != nullptr && !c.same_base) one_base = false;
    if (c.write != write) continue;
    if (candidates++ == 0) found = &c;
  }
  if (one_base) candidates = 1;
  if (candidates > 1) {
    found = nullptr;
    std::array<std::uint32_t, 16> regs{};
    std::uint32_t known = 0;  // registers read so far
    const std::uint16_t* code = memory_.code_at(block_.address);
    for (std::size_t k = 0; k < entry->device_accesses && found == nullptr; ++k) {
      const thumb::BlockFacts::DeviceAccess& c = entry->device_access[k];
      if (c.index < block_.next_device_access || c.write != write) continue;
      if (c.address_known) {
        if (address >= c.address && address - c.address < c.size) found = &c;
        continue;
      }
      const std::uint16_t first = code[c.at];
      const std::uint16_t second = thumb::is_32bit(first) ? code[c.at + 1] : 0;
      regs[15] = block_.address + 2u * c.at;
      auto access = thumb::memory_access(first, second, regs);
      const std::uint32_t needed = access ? access->address_registers & 0x7FFFu & ~known : 0;
      for (unsigned r = 0; r < 15; ++r) {
        if ((needed >> r) & 1u) regs[r] = reg(static_cast<Reg>(r));
      }
      known |= needed;
      if (needed != 0) access = thumb::memory_access(first, second, regs);
      if (access && address >= access->address && address - access->address < access->size) {
        found = &c;
      }
    }
  }
  if (found == nullptr) return block_.end;
  // An LDM, STM, LDRD or STRD makes more accesses of its own.
  block_.next_device_access = found->multiple ? found->index : found->index + 1u;
  // The last cycle of the instruction: a load's data phase, a store's write.
  const std::uint64_t after = prefix_end(2u * found->end, found->literal_loads, found->cycles);
  return after > block_.start ? after - 1 : block_.start;
}

std::uint64_t Cpu::walked_access_cycle(bool write, std::uint32_t address) {
  // Too many to keep: the block is walked from its start for the first access from where
  // the last one was that, with the registers as they stand, touches the address.
  std::array<std::uint32_t, 16> regs{};
  std::uint32_t known = 0;
  const std::uint16_t* code = memory_.code_at(block_.address);
  thumb::PrefixTiming prefix;
  std::uint32_t at = 0;
  for (std::uint32_t i = 0; 2 * at < block_.size; ++i) {
    const std::uint16_t first = code[at];
    const bool wide = thumb::is_32bit(first);
    const std::uint16_t second = wide ? code[at + 1] : 0;
    prefix.add(first, second);
    at += wide ? 2 : 1;
    if (i < block_.next_device_access) continue;
    regs[15] = block_.address + 2 * at - (wide ? 4 : 2);
    auto access = thumb::memory_access(first, second, regs);
    if (!access || access->write != write || (access->address_registers & 0xA000u) != 0) continue;
    const std::uint32_t needed = access->address_registers & ~known;
    for (unsigned r = 0; r < 15; ++r) {
      if ((needed >> r) & 1u) regs[r] = reg(static_cast<Reg>(r));
    }
    known |= needed;
    if (needed != 0) access = thumb::memory_access(first, second, regs);
    if (access && address >= access->address && address - access->address < access->size) {
      block_.next_device_access = access->size > 4 ? i : i + 1;
      const std::uint64_t after = prefix_end(2 * at, prefix.literal_loads, prefix.cycles);
      return after > block_.start ? after - 1 : block_.start;
    }
  }
  return block_.end;
}

}  // namespace sim
