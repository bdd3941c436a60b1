#include "chip/debug.h"

namespace sim {

// VC_* bits 0 and 4-10, TRCENA 24, MON_* 16-19 (ARMv7-M C1.6.5).
constexpr RegisterTable<Demcr, 1> Demcr::kRegisters{{{
    {0x0, 0, 0x010F'07F1u, &Demcr::value_, nullptr, &Demcr::write_demcr},
}}};
static_assert(Demcr::kRegisters.well_formed());

void Demcr::write_demcr(std::uint32_t word, Picos now) {
  const bool was = (value_ & kTrcena) != 0;
  value_ = word;
  const bool is = (value_ & kTrcena) != 0;
  if (is != was) trace_enable(is, now);
}

constexpr RegisterTable<Dwt, 2> Dwt::kRegisters{{{
    {kCtrl, kCtrlReset, kCyccntena, &Dwt::ctrl_},
    {kCyccnt, 0, 0xFFFF'FFFFu, &Dwt::count_, &Dwt::read_cyccnt},
}}};
static_assert(Dwt::kRegisters.well_formed());

std::uint32_t Dwt::cyccnt(Picos now) const {
  if (!counting() || now <= anchor_) return count_;
  const auto cycles = static_cast<unsigned __int128>(now - anchor_) * hclk_hz_ / kPicosPerSecond;
  return static_cast<std::uint32_t>(count_ + static_cast<std::uint64_t>(cycles));
}

void Dwt::rebase(Picos now) {
  count_ = cyccnt(now);
  anchor_ = now;
}

void Dwt::set_trace_enabled(bool enabled, Picos now) {
  rebase(now);
  trcena_ = enabled;
}

void Dwt::set_hclk_hz(std::uint32_t hz, Picos now) {
  rebase(now);
  hclk_hz_ = hz;
}

// Without TRCENA the DWT is not powered: its registers read 0 and ignore writes (ARMv7-M
// C1.6.5).
std::uint32_t Dwt::read(std::uint32_t offset, unsigned size, Picos now) {
  if (!trcena_) return 0;
  return RegisterBlock::read(offset, size, now);
}

// A write to CYCCNT replaces the count as it stands now.
void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  if (!trcena_) return;
  rebase(now);
  RegisterBlock::write(offset, value, size, now);
}

// IDCODE is read-only; CR keeps its debug-in-low-power and freeze bits.
constexpr RegisterTable<Dbgmcu, 2> Dbgmcu::kRegisters{{{
    {kIdcode, kIdcodeValue, 0, &Dbgmcu::idcode_},
    {kCr, 0, 0x0003'FF27u, &Dbgmcu::cr_},
}}};
static_assert(Dbgmcu::kRegisters.well_formed());

}  // namespace sim
