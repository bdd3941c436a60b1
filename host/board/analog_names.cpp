// Analog input names and voltages as the options, scenario steps and monitor commands take them.
#include <cctype>
#include <charconv>
#include <cmath>

#include "board/analog.h"

namespace sim {

namespace {

char upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

std::optional<AnalogPin> analog_pin(std::string_view name) {
  if (name.size() < 3 || name.size() > 4 || upper(name[0]) != 'P') return std::nullopt;
  unsigned pin = 0;
  const char* end = name.data() + name.size();
  const auto [rest, error] = std::from_chars(name.data() + 2, end, pin);
  if (error != std::errc{} || rest != end || (name.size() == 4 && name[2] == '0')) {
    return std::nullopt;
  }
  switch (upper(name[1])) {
    case 'A':
      if (pin <= 7) return AnalogPin{Port::kA, pin, pin};
      break;
    case 'B':
      if (pin <= 1) return AnalogPin{Port::kB, pin, 8 + pin};
      break;
    case 'C':
      if (pin <= 5) return AnalogPin{Port::kC, pin, 10 + pin};
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string analog_pin_error(std::string_view name) {
  return "no analog input on '" + std::string(name) +
         "': the ADC inputs are PA0-PA7, PB0, PB1 and PC0-PC5";
}

std::optional<double> parse_analog_volts(std::string_view text) {
  if (!text.empty() && (text.back() == 'V' || text.back() == 'v')) text.remove_suffix(1);
  double volts = 0;
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, volts);
  if (text.empty() || error != std::errc{} || rest != end || !std::isfinite(volts) || volts < 0 ||
      volts > kMaxAnalogVolts) {
    return std::nullopt;
  }
  return volts;
}

std::string analog_volts_error(std::string_view text) {
  return "'" + std::string(text) + "' is no voltage from 0 to 3.6 V";
}

}  // namespace sim
