// Byte and half-word accesses to 32-bit peripheral registers.
#pragma once

#include <cstdint>

namespace sim {

// The bus carries a narrow access on its own byte lanes of the addressed word, so a half-word
// write at offset 2 reaches bits 31:16 and leaves the other lanes alone.
inline constexpr std::uint32_t register_offset(std::uint32_t offset) {
  return offset & ~3u;
}

inline constexpr std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
  const std::uint32_t width = size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1u;
  return width << (8 * (offset & 3u));
}

// The part of a register's value that a read of `size` bytes at `offset` returns.
inline constexpr std::uint32_t read_lanes(std::uint32_t word, std::uint32_t offset, unsigned size) {
  return (word & lane_mask(offset, size)) >> (8 * (offset & 3u));
}

// The written value moved onto its lanes; the other lanes are 0.
inline constexpr std::uint32_t written_lanes(std::uint32_t value, std::uint32_t offset,
                                             unsigned size) {
  return (value << (8 * (offset & 3u))) & lane_mask(offset, size);
}

// A register after a write that changes only the lanes written.
inline constexpr std::uint32_t merge_lanes(std::uint32_t old, std::uint32_t value,
                                           std::uint32_t offset, unsigned size) {
  const std::uint32_t mask = lane_mask(offset, size);
  return (old & ~mask) | written_lanes(value, offset, size);
}

}  // namespace sim
