// The GDB server as the session's hold on the board (quorel-sim --gdb PORT).
#pragma once

#include <functional>
#include <string>

#include "gdb/server.h"
#include "gdb/target.h"
#include "harness/harness.h"
#include "tools/session.h"

namespace sim {

class GdbHold : public BoardHold, private gdb::SessionHooks {
 public:
  // Throws std::system_error when the port cannot be listened on. `stats` gives the lines
  // `monitor stats` shows.
  GdbHold(Harness& board, int port, std::size_t history_bytes, std::function<std::string()> stats);

  std::uint16_t port() const { return server_.port(); }
  void poll(int timeout_ms) override { server_.poll(timeout_ms); }
  bool board_may_run() const override { return server_.board_may_run(); }
  bool in_past() const override { return target_.in_past(); }
  void run_board(Picos deadline) override { server_.run_board(deadline); }
  void note_external_change() override { target_.note_external_change(); }
  std::string take_lines() override;
  bool ended() const override { return server_.killed(); }
  void finish() override { server_.finish(); }
  bool take_power_up() override { return target_.take_power_up(); }
  // The --stats lines of the snapshots kept.
  std::string stats_lines() const;

 private:
  void send_line(const std::string& line) override { lines_ += line + "\r\n"; }
  std::string stats() override { return stats_() + stats_lines(); }

  gdb::BoardTarget target_;
  gdb::Server server_;
  std::function<std::string()> stats_;
  std::string lines_;
};

}  // namespace sim
