// The duty and period a pin shows over a stretch of a run: a dimmed LED, a PWM output.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <deque>
#include <map>
#include <utility>

#include "board/board.h"

namespace sim {

// Each LED's brightness in percent, LED 1 first: 0 dark, 100 lit, 1 to 99 dimmed by a PWM.
using LedBrightness = std::array<std::uint8_t, 8>;

// "~0000000 (LED 1 at 25%)": 1 lit, 0 dark, ~ dimmed, with each dimmed LED's duty after.
std::string led_text(const LedBrightness& leds);

struct PwmShown {
  double duty = 0;     // percent of the stretch the pin was high
  Picos period = 0;    // between rising edges; 0 with fewer than two of them
  bool steady = true;  // no edge in the stretch
  bool level = false;  // the level at the stretch's end
};

// Keeps the latest edges of the pins it watches (a bounded number each, so that a fast PWM
// running for hours keeps no more).
class PinMeter final : public BoardObserver {
 public:
  static constexpr std::size_t kKeptEdges = 4096;

  // Starts watching `pin` at the level it has on `board` now.
  void watch(const Board& board, PinName pin);
  void on_pin(Port port, unsigned pin, bool level, Picos at) override;

  // What `pin` showed from `from` to `to` (the part of it whose edges are still kept).
  PwmShown shown(PinName pin, Picos from, Picos to) const;

 private:
  struct Edges {
    bool first_level = false;  // before the oldest edge kept
    Picos since = 0;           // from when first_level is known
    std::deque<std::pair<Picos, bool>> edges;
  };
  std::map<PinName, Edges> pins_;
};

}  // namespace sim
