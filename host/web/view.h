// The board in a browser: an observer that gathers the board's events for the page, and the
// server that shows them. The session hands them over and takes the page's commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "web/exchange.h"
#include "web/server.h"
#include "web/source_lines.h"

namespace web {

// The view's files as the build found them (host/web/view and its installed node_modules).
std::string default_view_dir();

class View : private sim::BoardObserver {
 public:
  // Watches `board` and serves on 127.0.0.1:`port` (0: a free port); `vcd` is the session's
  // waveform file, offered for download. Throws as Server does.
  View(sim::Board& board, std::uint16_t port, const std::string& vcd,
       const std::string& view_dir = default_view_dir());
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  std::uint16_t port() const { return server_->port(); }

  // The session's time at the board's power-up: the board counts from 0 again after a power
  // cycle, the page from the session's start.
  void set_epoch(sim::Picos epoch) { epoch_ = epoch; }
  // Hands the events since the last call and the board's state to the page.
  void publish(const Status& status);
  std::vector<Command> take_commands() { return exchange_.take_commands(); }
  void wait_for_command(int timeout_ms) { exchange_.wait_for_command(timeout_ms); }
  void set_vcd_size(std::uint64_t bytes) { exchange_.set_vcd_size(bytes); }

 private:
  void on_reset(sim::ResetKind kind, sim::Picos at) override;
  void on_pin(sim::Port port, unsigned pin, bool level, sim::Picos at) override;
  void on_frame(sim::Direction direction, const sim::Frame& frame) override;
  void on_terminal_received(std::uint8_t byte, sim::Picos at) override;
  void on_fault(const sim::BoardFault& fault) override;

  sim::Board& board_;
  sim::Picos epoch_ = 0;
  Batch batch_;
  Exchange exchange_;
  SourceLines lines_;
  std::unique_ptr<Server> server_;
};

}  // namespace web
