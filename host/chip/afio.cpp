#include "chip/afio.h"

#include "chip/register_access.h"

namespace sim {

namespace {

constexpr std::uint32_t kEvcrWritable = 0xFFu;
constexpr std::uint32_t kSwjCfg = 0x7u << 24;  // write-only, reads 0
constexpr std::uint32_t kMaprWritable = 0x071F'FFFFu;
constexpr std::uint32_t kExticrWritable = 0xFFFFu;
constexpr std::uint32_t kMapr2Writable = 0x7E0u;

}  // namespace

std::uint32_t Afio::read(std::uint32_t offset, unsigned size, Picos /*now*/) {
  const std::uint32_t reg = register_offset(offset);
  std::uint32_t word = 0;
  if (reg == kEvcr) {
    word = evcr_;
  } else if (reg == kMapr) {
    word = mapr_ & ~kSwjCfg;
  } else if (reg >= kExticr1 && reg < kExticr1 + 16) {
    word = exticr_[(reg - kExticr1) / 4];
  } else if (reg == kMapr2) {
    word = mapr2_;
  }
  return read_lanes(word, offset, size);
}

void Afio::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos /*now*/) {
  const std::uint32_t reg = register_offset(offset);
  if (reg == kEvcr) {
    evcr_ = merge_lanes(evcr_, value, offset, size) & kEvcrWritable;
  } else if (reg == kMapr) {
    mapr_ = merge_lanes(mapr_ & ~kSwjCfg, value, offset, size) & kMaprWritable;
  } else if (reg >= kExticr1 && reg < kExticr1 + 16) {
    std::uint32_t& exticr = exticr_[(reg - kExticr1) / 4];
    exticr = merge_lanes(exticr, value, offset, size) & kExticrWritable;
  } else if (reg == kMapr2) {
    mapr2_ = merge_lanes(mapr2_, value, offset, size) & kMapr2Writable;
  }
}

// 0x18 is a hole between EXTICR4 and MAPR2.
bool Afio::has_register(std::uint32_t offset) const {
  const std::uint32_t reg = register_offset(offset);
  return reg <= kMapr2 && reg != kMapr2 - 4;
}

}  // namespace sim
