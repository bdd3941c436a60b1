#include "chip/debug.h"

#include "chip/register_access.h"

namespace sim {

std::uint32_t Demcr::read(std::uint32_t offset, unsigned size, Picos) {
  return read_lanes(value_, offset, size);
}

void Demcr::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  const bool was = (value_ & kTrcena) != 0;
  // VC_* bits 0 and 4-10, TRCENA 24, MON_* 16-19 (ARMv7-M C1.6.5).
  value_ = merge_lanes(value_, value, offset, size) & 0x010F'07F1;
  const bool is = (value_ & kTrcena) != 0;
  if (is != was) trace_enable(is, now);
}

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

std::uint32_t Dwt::read(std::uint32_t offset, unsigned size, Picos now) {
  // Without TRCENA the DWT is not powered: its registers read 0 (ARMv7-M C1.6.5).
  if (!trcena_) return 0;
  const std::uint32_t word = (offset & ~3u) == kCtrl ? ctrl_ : cyccnt(now);
  return read_lanes(word, offset, size);
}

void Dwt::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  if (!trcena_) return;
  rebase(now);
  if ((offset & ~3u) == kCtrl) {
    ctrl_ = (ctrl_ & ~kCyccntena) | (merge_lanes(ctrl_, value, offset, size) & kCyccntena);
  } else {
    count_ = merge_lanes(count_, value, offset, size);
  }
}

std::uint32_t Dbgmcu::read(std::uint32_t offset, unsigned size, Picos) {
  return read_lanes((offset & ~3u) == kIdcode ? kIdcodeValue : cr_, offset, size);
}

void Dbgmcu::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos) {
  // IDCODE is read-only; CR keeps its debug-in-low-power and freeze bits.
  if ((offset & ~3u) == kCr) cr_ = merge_lanes(cr_, value, offset, size) & 0x0003'FF27;
}

}  // namespace sim
