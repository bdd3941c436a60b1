// Bit-banding (Cortex-M3 TRM, "Bit-banding"): each bit of the first MiB of SRAM
// (0x2000_0000) and of the peripherals (0x4000_0000) is also a word of an alias region 32 MiB
// above it, at alias base + byte offset * 32 + bit * 4. An alias read gives 0 or 1; an alias
// write sets or clears the bit from bit 0 of the value, as one locked read-modify-write.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr std::uint32_t kRamBitBandBase = 0x2000'0000;
inline constexpr std::uint32_t kRamAliasBase = 0x2200'0000;
inline constexpr std::uint32_t kPeripheralBitBandBase = 0x4000'0000;
inline constexpr std::uint32_t kPeripheralAliasBase = 0x4200'0000;
inline constexpr std::uint32_t kBitBandRegionSize = 0x10'0000;  // each region's, 1 MiB
inline constexpr std::uint32_t kAliasSize = kBitBandRegionSize * 32;

struct BitBandBit {
  std::uint32_t byte;  // its address in the bit-band region
  unsigned bit;        // 0 to 7
};

constexpr bool in_ram_alias(std::uint32_t address) {
  return address - kRamAliasBase < kAliasSize;
}
constexpr bool in_peripheral_alias(std::uint32_t address) {
  return address - kPeripheralAliasBase < kAliasSize;
}

// The bit an address of either alias region stands for. Address bits 1:0 pick nothing: a
// byte or halfword access anywhere in an alias word reaches the same bit (unaligned alias
// accesses are UNPREDICTABLE on the chip).
constexpr BitBandBit bit_band_bit(std::uint32_t alias) {
  const std::uint32_t region = in_ram_alias(alias) ? kRamBitBandBase : kPeripheralBitBandBase;
  const std::uint32_t offset = alias - (region + (kRamAliasBase - kRamBitBandBase));
  return {region + (offset >> 5), (offset >> 2) & 7u};
}

constexpr std::uint32_t bit_band_alias(std::uint32_t byte, unsigned bit) {
  const std::uint32_t region = byte & 0xF000'0000u;
  return region + (kRamAliasBase - kRamBitBandBase) + (byte - region) * 32 + bit * 4;
}

// The access an alias access of `size` bytes makes in the bit-band region: of the same size
// (the TRM: the bit-band transfer size matches the instruction's), naturally aligned, holding
// the bit at `shift`.
struct BitBandAccess {
  std::uint32_t address;
  unsigned shift;
};

constexpr BitBandAccess bit_band_access(std::uint32_t alias, unsigned size) {
  const BitBandBit target = bit_band_bit(alias);
  const std::uint32_t aligned = target.byte & ~(size - 1u);
  return {aligned, (target.byte - aligned) * 8 + target.bit};
}

// USART2 CR1: TXEIE (bit 7) at 0x4208_819C; UE (bit 13, bit 5 of its second byte) by halfword.
static_assert(bit_band_alias(0x4000'440C, 7) == 0x4208'819C);
static_assert(bit_band_bit(0x4208'819C).byte == 0x4000'440C && bit_band_bit(0x4208'819C).bit == 7);
static_assert(bit_band_access(bit_band_alias(0x4000'440D, 5), 2).address == 0x4000'440C);
static_assert(bit_band_access(bit_band_alias(0x4000'440D, 5), 2).shift == 13);

}  // namespace sim
