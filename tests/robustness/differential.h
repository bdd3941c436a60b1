// Differential runs: bytes typed on the terminal of the simulated board and fed, with the same
// arrival times, to the reference model. Before every byte arrives the board's LEDs and
// receive buffer must match the model's; at the end, everything the terminal received must be
// the model's replies, byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_stream.h"
#include "protocol_model.h"
#include "service_board.h"

namespace robust {

struct Disagreement {
  std::size_t keystroke;  // the byte about to arrive when it showed (the count sent: at the end)
  std::string what;
};

// The firmware's longest reaction between two bytes at 72 MHz: the line tests, an LED write
// and the copy of a reply into the transmit buffer take well under this.
inline constexpr sim::Picos kFirmwareSlack = 150 * sim::kPicosPerMicro;

// One session from the board's ready state, fed byte by byte.
class DifferentialSession {
 public:
  explicit DifferentialSession(ServiceBoard& sb, sim::Picos slack = kFirmwareSlack);
  ~DifferentialSession();
  DifferentialSession(const DifferentialSession&) = delete;
  DifferentialSession& operator=(const DifferentialSession&) = delete;

  // Types one byte `gap` after it could go at the earliest (later if the model could not place
  // it: too close to a moment the firmware acts at). False once the two disagree.
  bool type(const Keystroke& keystroke);
  // Compares what the terminal has received so far with the model's replies (a reply may be
  // on its way: what came must begin what the model sent).
  bool check_replies();
  // Lets the link go quiet and compares everything sent, the LEDs and the buffer.
  bool finish();

  const std::optional<Disagreement>& disagreement() const { return disagreement_; }
  const Stream& sent() const { return sent_; }  // as typed, to replay the run exactly
  const LinkModel& model() const { return model_; }
  std::uint64_t moved() const { return moved_; }  // bytes sent later than asked
  // Bytes that landed between the loop's two reads of the count as the clamp took them back,
  // so that it took an unended line for a complete one (LineModel::clamp_races).
  std::uint64_t raced() const { return raced_; }
  sim::Picos now() const;

 private:
  void disagree(std::size_t at, std::string what);

  ServiceBoard& sb_;
  sim::Picos slack_;
  LinkModel model_;
  struct Arrivals;
  std::unique_ptr<Arrivals> arrivals_;
  std::size_t base_;
  sim::Picos delay_;
  sim::Picos byte_time_;
  sim::Picos earliest_;
  std::vector<sim::Picos> fed_;
  std::uint64_t checked_arrivals_ = 0;
  std::size_t replies_taken_ = 0;  // model replies moved into `expected_`
  std::string expected_;           // model reply bytes the terminal has not yet shown
  std::size_t received_checked_;   // terminal bytes already compared
  Stream sent_;
  std::uint64_t moved_ = 0;
  std::uint64_t raced_ = 0;
  std::optional<Disagreement> disagreement_;
};

struct DifferentialResult {
  std::optional<Disagreement> disagreement;
  Stream sent;
  std::uint64_t moved = 0;
  std::uint64_t raced = 0;
  std::uint64_t replies = 0;     // replies compared
  std::uint64_t discarded = 0;   // bytes the protocol dropped with a line
  std::uint64_t waits = 0;       // replies that waited for an earlier one to leave
  std::uint64_t clamped = 0;     // bytes the length clamp took back or a full buffer pushed out
  std::uint64_t pushed_out = 0;  // of those, bytes that came while the buffer was full
  std::uint64_t backspaces = 0;
};

// A whole stream from the board's ready state.
DifferentialResult run_differential(ServiceBoard& sb, const Stream& stream,
                                    sim::Picos slack = kFirmwareSlack);

}  // namespace robust
