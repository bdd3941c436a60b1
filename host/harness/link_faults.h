// A misbehaving Bluetooth link on demand: bit errors and lost bytes on the serial wires
// between USART2 and the module, drawn from a seeded generator so that a seed gives the same
// faults on every run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board/board.h"

namespace sim {

struct LinkFaultSettings {
  double bit_error_rate = 0;  // chance that a data bit arrives flipped
  bool on_pa2 = true;         // towards the module
  bool on_pa3 = true;         // from the module
  double drop_rate = 0;       // chance that a byte is lost whole (on both wires)

  bool any() const { return bit_error_rate > 0 || drop_rate > 0; }
};

class LinkFaults : public Board::WireTap {
 public:
  explicit LinkFaults(std::uint64_t seed) : state_(seed) {}

  void set(const LinkFaultSettings& settings) { settings_ = settings; }
  const LinkFaultSettings& settings() const { return settings_; }

  bool pass(Direction direction, Frame& frame) override;

  std::uint64_t flipped_bits() const { return flipped_bits_; }
  std::uint64_t dropped_bytes() const { return dropped_bytes_; }

 private:
  double next_unit();  // uniform in [0, 1)

  LinkFaultSettings settings_;
  std::uint64_t state_;
  std::uint64_t flipped_bits_ = 0;
  std::uint64_t dropped_bytes_ = 0;
};

// A seed as written on the command line or in a scenario: decimal digits for a number from 0
// to 2^64-1, nothing else (no sign, no exponent, nothing that would saturate).
std::optional<std::uint64_t> parse_seed(const std::string& text);
// The one-line error for a text parse_seed() refuses.
std::string seed_error(const std::string& text);

}  // namespace sim
