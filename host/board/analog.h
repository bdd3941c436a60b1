// The ADC inputs on the board's pins (datasheet pinout, ADC12_INx): PA0-PA7 are IN0-IN7,
// PB0 and PB1 IN8 and IN9, PC0-PC5 IN10-IN15. Shared by every way of setting a voltage from
// outside (the CLI, scenarios, the debugger).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "board/observer.h"

namespace sim {

struct AnalogPin {
  Port port;
  unsigned pin;
  unsigned channel;  // ADC12_INx
};

// The pin named like "PA1" (either case), if it has an ADC input.
std::optional<AnalogPin> analog_pin(std::string_view name);
// Why `name` is no analog pin, for the error a user sees.
std::string analog_pin_error(std::string_view name);

// The range a voltage set on an input may take: 0 up to V_DDA's maximum (datasheet: 3.6 V);
// what lies above the converter's V_DDA reads as full scale.
inline constexpr double kMaxAnalogVolts = 3.6;
// A voltage as written ("1.65", "1.65V"), or nullopt when it is no number in that range.
std::optional<double> parse_analog_volts(std::string_view text);
std::string analog_volts_error(std::string_view text);

}  // namespace sim
