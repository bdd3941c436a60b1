// Pins by their names on the package (PA0 ... PE15), and what drives one from outside the chip.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "board/observer.h"

namespace sim {

struct PinName {
  Port port = Port::kA;
  unsigned pin = 0;
  bool operator==(const PinName&) const = default;
  auto operator<=>(const PinName&) const = default;
};

// "PA0" to "PE15", upper or lower case; nothing for another text.
std::optional<PinName> parse_pin_name(std::string_view text);
std::string pin_text(PinName pin);
inline std::string pin_text(Port port, unsigned pin) {
  return pin_text(PinName{port, pin});
}

// A level held on a pin from outside: a button, a signal generator, a test's wire.
struct PinDrive {
  PinName pin;
  bool level = false;
};

// "PA0=1", "pc13=0": a pin and its level; nothing for another text.
std::optional<PinDrive> parse_pin_drive(std::string_view text);

}  // namespace sim
