#include "differential.h"

#include <cstdio>
#include <vector>

namespace robust {

namespace {

constexpr sim::Picos kBeforeArrival = 2 * sim::kPicosPerMicro;

// When each byte from the module completed at USART2, to check the times fed to the model.
struct Arrivals : sim::BoardObserver {
  explicit Arrivals(sim::Picos receiver_bit) : bit(receiver_bit) {}
  void on_frame(sim::Direction direction, const sim::Frame& frame) override {
    if (direction == sim::Direction::kFromModule) at.push_back(sim::stop_bit_sampled(frame, bit));
  }
  sim::Picos bit;
  std::vector<sim::Picos> at;
};

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace

DifferentialResult run_differential(ServiceBoard& sb, const Stream& stream, sim::Picos slack) {
  DifferentialResult result;
  sb.restore(sb.ready());
  sim::Board& board = sb.board();
  const std::size_t base = sb.received_size();
  const sim::Picos bit = board.usart2().bit_time();
  LinkModel model({sim::kBitsPerFrame * bit, slack});
  model.line().set_leds(board.leds());

  Arrivals arrivals(bit);
  board.add_observer(&arrivals);
  // From the terminal's send to USART2's stop-bit sample: the module passes each byte on at
  // once, and the terminal never sends faster than the module's line.
  const sim::Picos delay = sim::stop_bit_sampled(sim::Frame{0, bit, 0}, bit);
  const sim::Picos byte_time = board.terminal().byte_time();
  std::vector<sim::Picos> fed;

  const auto disagree = [&](std::size_t at, std::string what) {
    if (!result.disagreement) result.disagreement = Disagreement{at, std::move(what)};
  };
  sim::Picos earliest = board.now() + sim::kPicosPerMilli;
  for (std::size_t i = 0; i < stream.size() && !result.disagreement; ++i) {
    // A byte, and the look just before it, must not fall where the firmware's timing decides;
    // gaps stay whole microseconds, the unit of the regression table.
    sim::Picos gap = stream[i].gap;
    for (bool first = true;; first = false) {
      gap = (gap + sim::kPicosPerMicro - 1) / sim::kPicosPerMicro * sim::kPicosPerMicro;
      const sim::Picos arrive = earliest + gap + delay;
      sim::Picos later = model.next_certain(arrive - kBeforeArrival) + kBeforeArrival;
      later = std::max(later, model.next_certain(later));
      if (later == arrive) break;
      gap += later - arrive;
      if (first) ++result.moved;
    }
    const sim::Picos send = earliest + gap;
    result.sent.push_back({gap, stream[i].byte});
    board.run_until(send);
    board.terminal_send(std::string(1, static_cast<char>(stream[i].byte)));
    const sim::Picos arrive = board.now() + delay;
    board.run_until(arrive - kBeforeArrival);
    model.advance(arrive - kBeforeArrival);
    if (board.leds() != model.line().leds()) {
      disagree(i, "LEDs " + hex(board.leds()) + ", the model's " + hex(model.line().leds()));
    } else if (sb.held() != model.line().held()) {
      disagree(i, "buffer holds \"" + printable(sb.held()) + "\", the model's \"" +
                      printable(model.line().held()) + "\"");
    }
    model.receive(arrive, stream[i].byte);
    fed.push_back(arrive);
    earliest = arrive - delay + byte_time;
  }
  if (!result.disagreement) {
    sb.settle(30 * sim::kPicosPerMilli);
    model.advance(board.now());
    const std::string got = sb.received_since(base);
    const std::string want = model.sent();
    if (got != want) {
      std::size_t same = 0;
      while (same < got.size() && same < want.size() && got[same] == want[same]) ++same;
      disagree(stream.size(), "the terminal got \"" + printable(got.substr(same, 40)) +
                                  "\" after " + std::to_string(same) +
                                  " bytes in common; the model sent \"" +
                                  printable(want.substr(same, 40)) + "\"");
    } else if (board.leds() != model.line().leds()) {
      disagree(stream.size(), "LEDs " + hex(board.leds()) + " at the end, the model's " +
                                  hex(model.line().leds()));
    } else if (sb.held() != model.line().held()) {
      disagree(stream.size(), "buffer holds \"" + printable(sb.held()) +
                                  "\" at the end, the model's \"" + printable(model.line().held()) +
                                  "\"");
    } else if (const std::string bad = sb.health(); !bad.empty()) {
      disagree(stream.size(), bad);
    } else if (arrivals.at != fed) {
      disagree(stream.size(), "bytes reached USART2 at other times than the model was told");
    }
  }
  board.remove_observer(&arrivals);
  result.replies = model.replies().size();
  result.discarded = model.discarded();
  result.waits = model.waits();
  result.clamped = model.line().clamped();
  result.backspaces = model.line().backspaces();
  result.pushed_out = model.line().pushed_out();
  return result;
}

}  // namespace robust
