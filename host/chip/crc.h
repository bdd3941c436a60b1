// CRC calculation unit (RM0008 chapter 4): CRC-32 with the polynomial 0x04C11DB7 over whole
// 32-bit words, most significant bit first, from 0xFFFF_FFFF; CR.RESET restarts it; IDR is an
// 8-bit scratch register the reset bit leaves alone.
#pragma once

#include <cstdint>

#include "chip/register_table.h"

namespace sim {

class Crc final : public RegisterBlock<Crc> {
 public:
  static constexpr std::uint32_t kDr = 0x00;
  static constexpr std::uint32_t kIdr = 0x04;
  static constexpr std::uint32_t kCr = 0x08;
  static constexpr std::uint32_t kReset = 1u << 0;  // CR
  static constexpr std::uint32_t kPolynomial = 0x04C1'1DB7u;
  static constexpr std::uint32_t kInitial = 0xFFFF'FFFFu;

  Crc() { reset(); }

  // The CRC of `word` appended to the running value `crc`: the word is XORed into the
  // remainder and divided by the polynomial one bit at a time, from bit 31 down.
  static std::uint32_t step(std::uint32_t crc, std::uint32_t word);

  std::uint32_t value() const { return dr_; }

  static const RegisterTable<Crc, 3> kRegisters;

 private:
  void write_dr(std::uint32_t word, Picos now);
  void write_cr(std::uint32_t word, Picos now);

  std::uint32_t dr_;
  std::uint32_t idr_;
};

}  // namespace sim
