// A scenario file: the steps a check of the board runs in virtual time, read from YAML.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time.h"

namespace sim {

struct Step {
  enum class Kind : std::uint8_t {
    kSend,           // the terminal types `bytes` (a line: CR LF added)
    kExpect,         // `text` (or a match of `pattern`) arrives within `timeout`
    kExpectBytes,    // exactly `bytes` arrive next, within `timeout`
    kExpectSilence,  // nothing arrives for `duration`
    kExpectLeds,     // `leds` now, LED 1 first
    kExpectPin,      // every pin of `pins` at its level now
    kExpectClock,    // SYSCLK is `hz` now
    kExpectFault,    // the firmware faults within `timeout`, the message holding `text`
    kWait,           // `duration` passes
    kReset,          // the chip resets; SRAM and the module keep their state
    kPowerCycle,     // everything starts again from power-up
    kCrystal,        // `on` for the next start
    kConnect,        // the terminal connects (waiting for the module, within `timeout`)
    kDisconnect,
    kLinkFaults,   // bit errors and lost bytes from now on (`bit_errors`, `drop_bytes`, wire)
    kModuleReset,  // the module resets itself; the link drops
    kModule,       // the module's faults from now on (`at_error`, `baud_offset`)
    kWaitLeds,     // `leds` within `timeout`
    kWaitPin,      // every pin of `pins` at its level within `timeout`
    kSetAnalog,    // each ADC input pin of `analog` at its voltage from now on
  };
  Kind kind = Kind::kWait;
  std::string file;  // the file it is written in (an included one, or the scenario)
  int line = 0;      // in the file, from 1
  std::string what;  // the step as written, for reports: `send "led_3_on"`
  std::string text;
  std::string pattern;  // expect's regular expression (POSIX extended), instead of `text`
  std::string bytes;
  Picos duration = 0;
  Picos timeout = kPicosPerSecond;
  std::string leds;
  std::map<std::string, bool> pins;      // "PA0" -> level
  std::map<std::string, double> analog;  // "PA1" -> volts
  std::uint32_t hz = 0;
  bool on = true;
  double bit_errors = 0;
  bool on_pa2 = true;
  bool on_pa3 = true;
  double drop_bytes = 0;
  bool at_error = false;
  double baud_offset = 0;  // percent
};

struct Scenario {
  std::string path;
  std::string name;
  bool crystal = true;
  Picos crystal_startup = 2 * kPicosPerMilli;  // HSEON to HSERDY
  bool connect = true;     // the terminal connects before the first step, as a phone does
  std::uint64_t seed = 1;  // of the link faults
  // The module as it comes up at every power-up.
  double module_baud_offset = 0;  // percent
  bool module_at_error = false;
  bool module_silent = false;
  bool module_slow = false;
  // An image of its own, instead of the run's (the path relative to the scenario's folder).
  std::string image;
  std::vector<Step> steps;
};

// A file that cannot be read, is not YAML, or holds a step this runner does not know.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(const std::string& path, int line, const std::string& what)
      : std::runtime_error(path + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what),
        line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// Values of `${NAME}` in a file, from the command line (`-D NAME=VALUE`).
using Variables = std::map<std::string, std::string>;

Scenario load_scenario(const std::string& path, const Variables& variables = {});
// `path` names the text in messages; included files are found beside it.
Scenario parse_scenario(const std::string& text, const std::string& path,
                        const Variables& variables = {});

// The longest duration a scenario may give: the run's end stays within 64 bits of picoseconds.
inline constexpr Picos kMaxDuration = 1'000'000 * kPicosPerSecond;

// "200ms", "1.5s", "50us", "2" (seconds), up to kMaxDuration: a duration; nothing for
// another text.
std::optional<Picos> parse_duration(const std::string& text);
// "72MHz", "8 MHz", "36.5MHz", "8000000": a frequency in Hz.
std::optional<std::uint32_t> parse_frequency(const std::string& text);

}  // namespace sim
