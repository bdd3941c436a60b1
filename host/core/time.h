// Virtual time of the simulated board.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace sim {

// Picoseconds since power-up. One hour is 3.6e15 ps, far inside 64 bits, and every clock of
// the board (8 MHz, 36 MHz, 72 MHz, 19200 baud) is fine-grained enough at this resolution.
using Picos = std::uint64_t;

inline constexpr Picos kNever = std::numeric_limits<Picos>::max();
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;
inline constexpr Picos kPicosPerMilli = 1'000'000'000ULL;
inline constexpr Picos kPicosPerMicro = 1'000'000ULL;

// Duration of `cycles` periods of a clock of `hz`, rounded down. Exact integer arithmetic,
// so the same run gives the same times on any machine.
inline constexpr Picos cycles_to_picos(std::uint64_t cycles, std::uint64_t hz) {
  return static_cast<Picos>(static_cast<unsigned __int128>(cycles) * kPicosPerSecond / hz);
}

// Smallest number of whole cycles of `hz` that lasts at least `span`.
inline constexpr std::uint64_t picos_to_cycles_ceil(Picos span, std::uint64_t hz) {
  const auto num = static_cast<unsigned __int128>(span) * hz;
  return static_cast<std::uint64_t>((num + kPicosPerSecond - 1) / kPicosPerSecond);
}

// Picoseconds as seconds in plain decimal, without trailing zeros: "0.01", "2.5", "3".
inline std::string picos_as_seconds(Picos time) {
  std::string fraction = std::to_string(time % kPicosPerSecond);
  fraction.insert(0, 12 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string text = std::to_string(time / kPicosPerSecond);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace sim
