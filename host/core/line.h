// A line a model drives: an interrupt request, the levels of a port's pins, a serial
// transmitter. The model calls it when what it drives changes; whoever wired the model decides
// where that goes.
#pragma once

#include <functional>
#include <utility>

namespace sim {

// A line is wiring, not state: copying a model copies its registers but not its connections,
// and assigning a model into a wired place (a reset, a snapshot restored) keeps the wiring that
// place already has. An unconnected line goes nowhere.
template <typename... Args>
class Line {
 public:
  using Sink = std::function<void(Args...)>;

  Line() = default;
  Line(const Line&) {}
  Line& operator=(const Line&) { return *this; }

  void connect(Sink sink) { sink_ = std::move(sink); }
  void operator()(Args... args) const {
    if (sink_) sink_(args...);
  }

 private:
  Sink sink_;
};

}  // namespace sim
