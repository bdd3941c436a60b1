#include "chip/flash_interface.h"

namespace sim {

namespace {

constexpr std::uint32_t kAcrWritable = 0x1Fu;  // LATENCY, HLFCYA, PRFTBE
constexpr std::uint32_t kPrftbe = 1u << 4;
constexpr std::uint32_t kPrftbs = 1u << 5;

}  // namespace

// ACR, KEYR, OPTKEYR, SR, CR, AR, then a hole at 0x18, then OBR and WRPR. The key, status
// and address registers read 0; CR shows LOCK, OBR and WRPR an erased option area.
constexpr RegisterTable<FlashInterface, 8> FlashInterface::kRegisters{{{
    {kAcr, kAcrReset, kAcrWritable, &FlashInterface::acr_, nullptr, &FlashInterface::write_acr},
    {0x04, 0, 0},
    {0x08, 0, 0},
    {0x0C, 0, 0},
    {0x10, 0x80, 0, &FlashInterface::cr_},
    {0x14, 0, 0},
    {0x1C, 0x03FF'FFFC, 0, &FlashInterface::obr_},
    {0x20, 0xFFFF'FFFF, 0, &FlashInterface::wrpr_},
}}};
static_assert(FlashInterface::kRegisters.well_formed());

// PRFTBS reports whether the prefetch buffer is on.
void FlashInterface::write_acr(std::uint32_t word, Picos /*now*/) {
  acr_ = (word & ~kPrftbs) | ((word & kPrftbe) ? kPrftbs : 0u);
  timing_changed();
}

bool FlashInterface::wait_states_allow(unsigned latency, std::uint32_t sysclk_hz) {
  if (sysclk_hz > kMaxSysclkHz) return false;
  if (latency >= 2) return true;  // 3 to 7 are reserved codes; they wait at least as long
  return sysclk_hz <= (latency + 1) * 24'000'000u;
}

}  // namespace sim
