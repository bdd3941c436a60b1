#include "board/pins.h"

#include <cctype>

namespace sim {

std::optional<PinName> parse_pin_name(std::string_view text) {
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  if (std::toupper(static_cast<unsigned char>(text[0])) != 'P') return std::nullopt;
  const int port = std::toupper(static_cast<unsigned char>(text[1])) - 'A';
  if (port < 0 || port > static_cast<int>(Port::kE)) return std::nullopt;
  unsigned pin = 0;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    pin = pin * 10 + static_cast<unsigned>(c - '0');
  }
  if (pin > 15 || (text.size() == 4 && text[2] == '0')) return std::nullopt;
  return PinName{static_cast<Port>(port), pin};
}

std::string pin_text(PinName pin) {
  std::string text = "PA" + std::to_string(pin.pin);
  text[1] = static_cast<char>('A' + static_cast<int>(pin.port));
  return text;
}

std::optional<PinDrive> parse_pin_drive(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const auto pin = parse_pin_name(text.substr(0, equals));
  const std::string_view level = text.substr(equals + 1);
  if (!pin || (level != "0" && level != "1")) return std::nullopt;
  return PinDrive{*pin, level == "1"};
}

}  // namespace sim
