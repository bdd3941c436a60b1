#include "harness/link_faults.h"

#include <limits>

namespace sim {

// splitmix64: small, fast, and the same sequence on every platform and library.
double LinkFaults::next_unit() {
  std::uint64_t z = (state_ += 0x9E37'79B9'7F4A'7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

bool LinkFaults::pass(Direction direction, Frame& frame) {
  const bool wire = direction == Direction::kToModule ? settings_.on_pa2 : settings_.on_pa3;
  if (settings_.drop_rate > 0 && next_unit() < settings_.drop_rate) {
    ++dropped_bytes_;
    return false;
  }
  if (wire && settings_.bit_error_rate > 0) {
    for (unsigned bit = 0; bit < frame.format.data_bits; ++bit) {
      if (next_unit() < settings_.bit_error_rate) {
        frame.data = static_cast<std::uint16_t>(frame.data ^ (1u << bit));
        ++flipped_bits_;
      }
    }
  }
  return true;
}

std::optional<std::uint64_t> parse_seed(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string seed_error(const std::string& text) {
  return "expected a seed from 0 to 18446744073709551615, got '" + text + "'";
}

}  // namespace sim
