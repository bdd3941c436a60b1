#include "harness/pin_meter.h"

#include <algorithm>
#include <iterator>

namespace sim {

void PinMeter::watch(const Board& board, PinName pin) {
  Edges& edges = pins_[pin];
  edges.first_level = board.pin_level(pin.port, pin.pin);
  edges.since = board.now();
  edges.edges.clear();
}

void PinMeter::on_pin(Port port, unsigned pin, bool level, Picos at) {
  const auto found = pins_.find(PinName{port, pin});
  if (found == pins_.end()) return;
  Edges& e = found->second;
  e.edges.emplace_back(at, level);
  if (e.edges.size() > kKeptEdges) {
    e.first_level = e.edges.front().second;
    e.since = e.edges.front().first;
    e.edges.pop_front();
  }
}

std::string led_text(const LedBrightness& leds) {
  std::string lamps;
  std::string duties;
  for (std::size_t i = 0; i < leds.size(); ++i) {
    const std::uint8_t b = leds[i];
    lamps += b == 0 ? '0' : b == 100 ? '1' : '~';
    if (b == 0 || b == 100) continue;
    duties += (duties.empty() ? " (" : ", ") + std::string("LED ") + std::to_string(i + 1) +
              " at " + std::to_string(b) + "%";
  }
  return lamps + (duties.empty() ? "" : duties + ")");
}

PwmShown PinMeter::shown(PinName pin, Picos from, Picos to) const {
  PwmShown shown;
  const auto found = pins_.find(pin);
  if (found == pins_.end()) return shown;
  const Edges& e = found->second;
  from = std::max(from, e.since);
  if (to <= from) return shown;
  // The first edge inside the stretch, and the level before it.
  const auto first = std::partition_point(e.edges.begin(), e.edges.end(),
                                          [from](const auto& edge) { return edge.first <= from; });
  bool level = first == e.edges.begin() ? e.first_level : std::prev(first)->second;
  Picos high = 0;
  Picos at = from;
  Picos first_rise = 0;
  Picos last_rise = 0;
  unsigned rises = 0;
  for (auto it = first; it != e.edges.end() && it->first <= to; ++it) {
    const auto& [when, next] = *it;
    if (level) high += when - at;
    at = when;
    shown.steady = false;
    if (next && !level) {
      if (rises == 0) first_rise = when;
      last_rise = when;
      ++rises;
    }
    level = next;
  }
  if (level) high += to - at;
  shown.level = level;
  shown.duty = 100.0 * static_cast<double>(high) / static_cast<double>(to - from);
  if (rises >= 2) shown.period = (last_rise - first_rise) / (rises - 1);
  return shown;
}

}  // namespace sim
