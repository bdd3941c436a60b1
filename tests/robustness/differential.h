// One differential run: a stream typed on the terminal of the simulated board and fed, with the
// same arrival times, to the reference model. Before every byte arrives the board's LEDs and
// receive buffer must match the model's; at the end, everything the terminal received must be
// the model's replies, byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_stream.h"
#include "protocol_model.h"
#include "service_board.h"

namespace robust {

struct Disagreement {
  std::size_t keystroke;  // the byte about to arrive when it showed (the stream's size: at the end)
  std::string what;
};

struct DifferentialResult {
  std::optional<Disagreement> disagreement;
  // The stream as sent: a byte the model could not place (too close to a moment the firmware
  // acts at) goes a little later, and this records it, so that the run replays exactly.
  Stream sent;
  std::uint64_t moved = 0;       // bytes sent later for that reason
  std::uint64_t replies = 0;     // replies compared
  std::uint64_t discarded = 0;   // bytes the protocol dropped with a line
  std::uint64_t waits = 0;       // replies that waited for an earlier one to leave
  std::uint64_t clamped = 0;     // bytes the length clamp took back or a full buffer pushed out
  std::uint64_t pushed_out = 0;  // of those, bytes that came while the buffer was full
  std::uint64_t backspaces = 0;
};

// The firmware's longest reaction between two bytes at 72 MHz: the line tests, an LED write
// and the copy of a reply into the transmit buffer take well under this.
inline constexpr sim::Picos kFirmwareSlack = 150 * sim::kPicosPerMicro;

// Runs `stream` from the board's ready state.
DifferentialResult run_differential(ServiceBoard& sb, const Stream& stream,
                                    sim::Picos slack = kFirmwareSlack);

}  // namespace robust
