#include "chip/crc.h"

namespace sim {

std::uint32_t Crc::step(std::uint32_t crc, std::uint32_t word) {
  std::uint32_t remainder = crc ^ word;
  for (int bit = 0; bit < 32; ++bit) {
    const bool top = (remainder & 0x8000'0000u) != 0;
    remainder <<= 1;
    if (top) remainder ^= kPolynomial;
  }
  return remainder;
}

// A write to DR feeds the word into the calculation; reading DR gives the result so far.
// The unit takes the whole bus word: a narrower write feeds the word the table merges from it
// and the value kept.
void Crc::write_dr(std::uint32_t word, Picos /*now*/) {
  dr_ = step(dr_, word);
}

// RESET is set only, and cleared by the hardware as it takes effect: CR reads 0.
void Crc::write_cr(std::uint32_t word, Picos /*now*/) {
  if ((word & kReset) != 0) dr_ = kInitial;
}

// CR has no storage: its only bit clears itself.
constexpr RegisterTable<Crc, 3> Crc::kRegisters{{{
    {kDr, kInitial, 0xFFFF'FFFFu, &Crc::dr_, nullptr, &Crc::write_dr},
    {kIdr, 0, 0xFFu, &Crc::idr_},
    {kCr, 0, kReset, nullptr, nullptr, &Crc::write_cr},
}}};
static_assert(Crc::kRegisters.well_formed());

}  // namespace sim
