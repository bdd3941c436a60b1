// The GDB remote server: one client at a time on 127.0.0.1, its packets answered from a
// BoardTarget. It never blocks: whoever runs the board calls poll() and run_board() in turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "gdb/packet.h"
#include "gdb/target.h"

namespace sim::gdb {

class Server {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port the system picks); throws std::system_error.
  Server(BoardTarget& target, std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Takes a new client, reads and answers what has come; waits at most `timeout_ms` (0: not
  // at all) for something to arrive.
  void poll(int timeout_ms);
  bool connected() const { return client_ >= 0; }
  // The board may run: a client let it, or nobody is connected after one left. Before the
  // first client it waits at the reset vector.
  bool board_may_run() const;
  // Runs the board as the client asked, no further than `deadline`; sends the stop reply.
  void run_board(Picos deadline);
  // The client killed the board: the run ends.
  bool killed() const { return killed_; }
  // The run ends on the session's account: a client waiting for the board to stop hears
  // that it exited (W00), and the connection closes.
  void finish();
  // Where the server says what happens (a client came, left, was refused); stderr by default.
  void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

 private:
  void accept_clients();
  void serve_refused();
  void read_client();
  void drop_client(const std::string& why);
  void handle(const Incoming& item);
  std::optional<std::string> answer(const std::string& packet);
  void send_packet(const std::string& payload);
  void send_raw(const std::string& bytes);
  // The packets' handlers (packets.cpp): the reply, or nothing when it comes later.
  std::optional<std::string> on_last_stop(const std::string& packet);
  std::optional<std::string> on_read_registers(const std::string& packet);
  std::optional<std::string> on_write_registers(const std::string& packet);
  std::optional<std::string> on_read_register(const std::string& packet);
  std::optional<std::string> on_write_register(const std::string& packet);
  std::optional<std::string> on_read_memory(const std::string& packet);
  std::optional<std::string> on_write_memory(const std::string& packet);
  std::optional<std::string> on_resume(const std::string& packet);
  std::optional<std::string> on_reverse(const std::string& packet);
  std::optional<std::string> on_vcont(const std::string& packet);
  std::optional<std::string> on_breakpoint(const std::string& packet);
  std::optional<std::string> on_detach(const std::string& packet);
  std::optional<std::string> on_kill(const std::string& packet);
  std::optional<std::string> on_vkill(const std::string& packet);
  std::optional<std::string> on_vrun(const std::string& packet);
  std::optional<std::string> on_flash_erase(const std::string& packet);
  std::optional<std::string> on_flash_write(const std::string& packet);
  std::optional<std::string> on_supported(const std::string& packet);
  std::optional<std::string> on_monitor(const std::string& packet);
  std::optional<std::string> on_xfer(const std::string& packet);
  void free_running();

  BoardTarget& target_;
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  PacketReader reader_;
  bool no_ack_ = false;
  std::string last_reply_;
  bool had_client_ = false;
  bool killed_ = false;
  bool kill_pending_ = false;  // vKill: the board is gone for the debugger until vRun
  std::function<void(const std::string&)> log_;
  // Debuggers turned away: each is answered once, as GDB reads a reply, and let go when it
  // hangs up or after a while.
  struct Refused {
    int fd;
    PacketReader reader;
    bool answered;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Refused> refused_;
};

}  // namespace sim::gdb
