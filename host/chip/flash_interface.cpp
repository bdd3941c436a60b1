#include "chip/flash_interface.h"

#include "chip/register_access.h"

namespace sim {

namespace {

constexpr std::uint32_t kAcrWritable = 0x1Fu;  // LATENCY, HLFCYA, PRFTBE
constexpr std::uint32_t kPrftbe = 1u << 4;
constexpr std::uint32_t kPrftbs = 1u << 5;

// Programming registers with their reset values: CR shows LOCK, OBR and WRPR an erased
// option area.
constexpr std::uint32_t kCr = 0x10;
constexpr std::uint32_t kObr = 0x1C;
constexpr std::uint32_t kWrpr = 0x20;

}  // namespace

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned size, Picos /*now*/) {
  std::uint32_t word = 0;
  switch (register_offset(offset)) {
    case kAcr:
      word = acr_;
      break;
    case kCr:
      word = 0x80;
      break;
    case kObr:
      word = 0x03FF'FFFC;
      break;
    case kWrpr:
      word = 0xFFFF'FFFF;
      break;
    default:
      break;
  }
  return read_lanes(word, offset, size);
}

void FlashInterface::write(std::uint32_t offset, std::uint32_t value, unsigned size,
                           Picos /*now*/) {
  if (register_offset(offset) != kAcr) return;
  const std::uint32_t word = merge_lanes(acr_, value, offset, size) & kAcrWritable;
  // PRFTBS reports whether the prefetch buffer is on.
  acr_ = word | ((word & kPrftbe) ? kPrftbs : 0u);
}

bool FlashInterface::wait_states_allow(unsigned latency, std::uint32_t sysclk_hz) {
  if (sysclk_hz > kMaxSysclkHz) return false;
  if (latency >= 2) return true;  // 3 to 7 are reserved codes; they wait at least as long
  return sysclk_hz <= (latency + 1) * 24'000'000u;
}

// ACR, KEYR, OPTKEYR, SR, CR, AR, then a hole at 0x18, then OBR and WRPR.
bool FlashInterface::has_register(std::uint32_t offset) const {
  const std::uint32_t reg = register_offset(offset);
  return reg <= kWrpr && reg != kObr - 4;
}

}  // namespace sim
