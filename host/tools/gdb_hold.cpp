#include "tools/gdb_hold.h"

#include <utility>

namespace sim {

GdbHold::GdbHold(Harness& board, int port, std::size_t history_bytes,
                 std::function<std::string()> stats)
    : target_(board.board(), gdb::TargetSettings{history_bytes}),
      server_(target_, static_cast<std::uint16_t>(port)),
      stats_(std::move(stats)) {
  target_.set_session(this);
}

std::string GdbHold::take_lines() {
  return std::exchange(lines_, {});
}

std::string GdbHold::stats_lines() const {
  const gdb::BoardTarget::HistoryStats h = target_.history();
  return "gdb_snapshots: " + std::to_string(h.snapshots) +
         "\ngdb_snapshot_bytes: " + std::to_string(h.bytes) +
         "\ngdb_snapshot_limit_bytes: " + std::to_string(h.limit) + "\n";
}

}  // namespace sim
