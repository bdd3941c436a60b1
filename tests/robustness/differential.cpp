/*
 * Drives the simulated board and the reference model through the same keystrokes and keeps the
 * first difference between them. For each byte, type() picks a send time the model can place,
 * brings both sides to just before the arrival, compares them, and then feeds the byte to the
 * model. Terminal output is compared separately, by check_replies(), which finish() calls once the
 * link is quiet. Once a disagreement is recorded, further calls to these methods return false
 * without touching the board.
 */
#include "differential.h"

#include <cstdio>
#include <memory>

namespace robust {

namespace {

// How long before a byte's arrival the board and the model are compared, so that the comparison
// sees the state without that byte.
constexpr sim::Picos kBeforeArrival = 2 * sim::kPicosPerMicro;

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace

// When each byte from the module completed at USART2, to check the times fed to the model.
struct DifferentialSession::Arrivals : sim::BoardObserver {
  explicit Arrivals(sim::Picos receiver_bit) : bit(receiver_bit) {}
  void on_frame(sim::Direction direction, const sim::Frame& frame) override {
    // Records the stop-bit sample, not the start of the frame, because type() computes its arrival
    // times to that same point.
    if (direction == sim::Direction::kFromModule) at.push_back(sim::stop_bit_sampled(frame, bit));
  }
  sim::Picos bit;
  std::vector<sim::Picos> at;
};

DifferentialSession::DifferentialSession(ServiceBoard& sb, sim::Picos slack)
    : sb_(sb),
      slack_(slack),
      model_({sim::kBitsPerFrame * sb.board().usart2().bit_time(), slack}),
      arrivals_(std::make_unique<Arrivals>(sb.board().usart2().bit_time())) {
  // The restore comes first: the LEDs, the received count and the clock read below must be those
  // of the ready state.
  sb_.restore(sb_.ready());
  sim::Board& board = sb_.board();
  model_.line().set_leds(board.leds());
  board.add_observer(arrivals_.get());
  base_ = sb_.received_size();
  received_checked_ = base_;
  // From the terminal's send to USART2's stop-bit sample: the module passes each byte on at
  // once, and the terminal never sends faster than the module's line.
  const sim::Picos bit = board.usart2().bit_time();
  // A frame starting at time zero turns the sample time into a plain offset from the send.
  delay_ = sim::stop_bit_sampled(sim::Frame{0, bit, 0}, bit);
  byte_time_ = board.terminal().byte_time();
  earliest_ = board.now() + sim::kPicosPerMilli;
}

DifferentialSession::~DifferentialSession() {
  sb_.board().remove_observer(arrivals_.get());
}

sim::Picos DifferentialSession::now() const {
  return sb_.board().now();
}

// Only the first difference is kept, as later ones may merely follow from it.
void DifferentialSession::disagree(std::size_t at, std::string what) {
  if (!disagreement_) disagreement_ = Disagreement{at, std::move(what)};
}

bool DifferentialSession::type(const Keystroke& keystroke) {
  if (disagreement_) return false;
  sim::Board& board = sb_.board();
  const std::size_t i = sent_.size();
  // A byte, and the look just before it, must not fall where the firmware's timing decides;
  // gaps stay whole microseconds, the unit of the regression table.
  sim::Picos gap = keystroke.gap;
  for (bool first = true;; first = false) {
    // Rounds up, so the gap never shrinks: 1.2 microseconds becomes 2.
    gap = (gap + sim::kPicosPerMicro - 1) / sim::kPicosPerMicro * sim::kPicosPerMicro;
    const sim::Picos arrive = earliest_ + gap + delay_;
    // Both the look and the arrival must fall at moments the model is certain of. Moving one can
    // upset the other, and so can the rounding, so the loop repeats until neither moves.
    sim::Picos later = model_.next_certain(arrive - kBeforeArrival) + kBeforeArrival;
    later = std::max(later, model_.next_certain(later));
    if (later == arrive) break;
    gap += later - arrive;
    // Counted on the first pass only, so a byte moved several times counts once.
    if (first) ++moved_;
  }
  sent_.push_back({gap, keystroke.byte});
  board.run_until(earliest_ + gap);
  board.terminal_send(std::string(1, static_cast<char>(keystroke.byte)));
  // Taken from the board's own clock at the send rather than from the planned time.
  const sim::Picos arrive = board.now() + delay_;
  board.run_until(arrive - kBeforeArrival);
  model_.advance(arrive - kBeforeArrival);
  if (board.leds() != model_.line().leds()) {
    disagree(i, "LEDs " + hex(board.leds()) + ", the model's " + hex(model_.line().leds()));
  } else if (sb_.held() != model_.line().held()) {
    disagree(i, "buffer holds \"" + printable(sb_.held()) + "\", the model's \"" +
                    printable(model_.line().held()) + "\"");
  } else if (const std::string bad = sb_.health(false); !bad.empty()) {
    disagree(i, bad);
  }
  // The copy must be made before either model takes the byte, so that the two differ only in how
  // it lands.
  if (model_.racing(arrive, keystroke.byte)) {
    // Where the byte lands within the loop's line test decides; the board shows which way it
    // went once the loop has acted on it, well before the next byte.
    LinkModel between = model_;
    between.receive_between_reads(arrive, keystroke.byte);
    model_.receive(arrive, keystroke.byte);
    // With a slack of 150 microseconds this is 302 microseconds after the arrival.
    const sim::Picos settled = arrive + 2 * slack_ + kBeforeArrival;
    board.run_until(settled);
    model_.advance(settled);
    between.advance(settled);
    const auto shows = [&](const LinkModel& m) {
      return board.leds() == m.line().leds() && sb_.held() == m.line().held();
    };
    // The ordinary outcome wins if the board fits both. If it fits neither, model_ stays as it is
    // and the next comparison reports the difference.
    if (!shows(model_) && shows(between)) {
      model_ = std::move(between);
      ++raced_;
    }
  } else {
    model_.receive(arrive, keystroke.byte);
  }
  fed_.push_back(arrive);
  // arrive - delay_ is the moment of the send, so sends are at least one byte time apart.
  earliest_ = arrive - delay_ + byte_time_;
  // The times fed must be the times the bytes completed; checked as they come, so that a long
  // session keeps no more than a few of them.
  for (const sim::Picos t : arrivals_->at) {
    // checked_arrivals_ is the index in fed_ of the next time to confirm; an arrival with no fed
    // time left is a disagreement too.
    if (checked_arrivals_ >= fed_.size() || t != fed_[checked_arrivals_]) {
      disagree(i, "a byte reached USART2 at another time than the model was told");
      break;
    }
    ++checked_arrivals_;
  }
  arrivals_->at.clear();
  // Dropping the confirmed times in batches avoids shifting the vector for every byte; the index
  // then restarts at the first unconfirmed time.
  if (checked_arrivals_ > 64) {
    fed_.erase(fed_.begin(), fed_.begin() + static_cast<std::ptrdiff_t>(checked_arrivals_));
    checked_arrivals_ = 0;
  }
  return !disagreement_;
}

// What the terminal got since the last call must be a prefix of expected_. If four bytes are
// expected and two have come, those two are erased and the other two wait for the next call.
bool DifferentialSession::check_replies() {
  if (disagreement_) return false;
  const auto& replies = model_.replies();
  for (; replies_taken_ < replies.size(); ++replies_taken_)
    expected_ += replies[replies_taken_].text;
  const std::string got = sb_.received_since(received_checked_);
  std::size_t same = 0;
  while (same < got.size() && same < expected_.size() && got[same] == expected_[same]) ++same;
  // True for a differing byte and also for bytes beyond all the model has sent.
  if (same < got.size()) {
    disagree(sent_.size(), "the terminal got \"" + printable(got.substr(same, 40)) + "\" after " +
                               std::to_string(received_checked_ - base_ + same) +
                               " bytes as expected; the model sent \"" +
                               printable(expected_.substr(same, 40)) + "\"");
    return false;
  }
  expected_.erase(0, got.size());
  received_checked_ += got.size();
  return true;
}

bool DifferentialSession::finish() {
  if (disagreement_) return false;
  sim::Board& board = sb_.board();
  const std::size_t end = sent_.size();
  // The board settles first and the model then catches up to its clock, so both are compared at
  // the same moment.
  sb_.settle(30 * sim::kPicosPerMilli);
  model_.advance(board.now());
  if (!check_replies()) return false;
  // check_replies() has already matched and removed what came, so anything left is a reply that
  // did not arrive.
  if (!expected_.empty()) {
    disagree(end, "the terminal never got \"" + printable(expected_.substr(0, 40)) + "\"");
  } else if (board.leds() != model_.line().leds()) {
    disagree(end,
             "LEDs " + hex(board.leds()) + " at the end, the model's " + hex(model_.line().leds()));
  } else if (sb_.held() != model_.line().held()) {
    disagree(end, "buffer holds \"" + printable(sb_.held()) + "\" at the end, the model's \"" +
                      printable(model_.line().held()) + "\"");
  } else if (const std::string bad = sb_.health(); !bad.empty()) {
    disagree(end, bad);
  } else if (checked_arrivals_ != fed_.size()) {
    disagree(end, "fewer bytes reached USART2 than were typed");
  }
  return !disagreement_;
}

DifferentialResult run_differential(ServiceBoard& sb, const Stream& stream, sim::Picos slack) {
  DifferentialSession session(sb, slack);
  for (const Keystroke& k : stream) {
    if (!session.type(k)) break;
  }
  // After a failed type() this returns at once and leaves the disagreement as it was. The sent
  // stream then ends with the byte at which it showed.
  session.finish();
  DifferentialResult result;
  result.disagreement = session.disagreement();
  result.sent = session.sent();
  result.moved = session.moved();
  result.raced = session.raced();
  const LinkModel& model = session.model();
  result.replies = model.replies().size();
  result.discarded = model.discarded();
  result.waits = model.waits();
  result.clamped = model.line().clamped();
  result.pushed_out = model.line().pushed_out();
  result.backspaces = model.line().backspaces();
  return result;
}

}  // namespace robust
