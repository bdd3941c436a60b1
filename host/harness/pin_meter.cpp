#include "harness/pin_meter.h"

#include <algorithm>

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

PwmShown PinMeter::shown(PinName pin, Picos from, Picos to) const {
  PwmShown shown;
  const auto found = pins_.find(pin);
  if (found == pins_.end()) return shown;
  const Edges& e = found->second;
  from = std::max(from, e.since);
  if (to <= from) return shown;
  bool level = e.first_level;
  Picos high = 0;
  Picos at = from;
  Picos first_rise = 0;
  Picos last_rise = 0;
  unsigned rises = 0;
  for (const auto& [when, next] : e.edges) {
    if (when > to) break;
    if (when > from) {
      if (level) high += when - at;
      at = when;
      shown.steady = false;
      if (next && !level) {
        if (rises == 0) first_rise = when;
        last_rise = when;
        ++rises;
      }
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
