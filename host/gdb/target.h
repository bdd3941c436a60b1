// The simulated board as a debugger sees it: registers, memory, break- and watchpoints,
// run control forwards and backwards, and the monitor commands. Reverse execution restores
// the latest snapshot of the whole board before the wanted instruction and runs forward to
// it; the run is deterministic, so it lands on exactly the state the board had there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/board.h"

namespace sim::gdb {

// What the session around the board does for the monitor commands.
class SessionHooks {
 public:
  // The remote terminal types `line` (CR LF added) once it is connected and greeted.
  virtual void send_line(const std::string& line) = 0;
  // Lines of counters for `monitor stats`.
  virtual std::string stats() = 0;

 protected:
  ~SessionHooks() = default;
};

struct TargetSettings {
  std::size_t history_bytes = 256u << 20;  // the snapshots' memory
};

enum class WatchKind : std::uint8_t { kWrite, kRead, kAccess };

class BoardTarget {
 public:
  // r0-r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control.
  static constexpr int kRegisters = 23;

  BoardTarget(Board& board, const TargetSettings& settings = {});
  ~BoardTarget();
  BoardTarget(const BoardTarget&) = delete;
  BoardTarget& operator=(const BoardTarget&) = delete;

  Board& board() { return board_; }
  void set_session(SessionHooks* session) { session_ = session; }

  std::uint32_t read_register(int n) const;
  bool write_register(int n, std::uint32_t value);
  // Up to `length` bytes from `address`: fewer when the range runs into unmapped space.
  std::string read_memory(std::uint32_t address, std::uint32_t length) const;
  // RAM, flash (reprogrammed in place) and peripheral registers; false when any byte has no
  // home, and then nothing is written.
  bool write_memory(std::uint32_t address, std::string_view bytes);
  bool erase_flash(std::uint32_t address, std::uint32_t length);

  bool insert_breakpoint(std::uint32_t address, bool hardware);
  bool remove_breakpoint(std::uint32_t address, bool hardware);
  bool insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length);
  bool remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length);
  void clear_debug_points();
  void set_stop_reasons(bool swbreak, bool hwbreak) {
    report_swbreak_ = swbreak;
    report_hwbreak_ = hwbreak;
  }

  // Run control. resume() sets a motion up and run() carries it out, forwards or backwards,
  // a bounded piece at each call, so that an interrupt is seen between any two; every
  // motion ends in run(), which hands over its stop reply.
  enum class Motion : std::uint8_t { kContinue, kStep, kRange, kReverseStep, kReverseContinue };
  void resume(Motion motion, std::uint32_t range_start = 0, std::uint32_t range_end = 0,
              bool deliver_signal = false);
  bool running() const { return running_; }
  // Runs the board no further than `deadline` (virtual time); the stop reply when it stopped.
  std::optional<std::string> run(Picos deadline);
  void interrupt() { interrupted_ = true; }
  // The reply for `?`: why the board stands where it does.
  std::string last_stop() const { return last_stop_; }

  // Power-on reset; the board halts at the reset vector. Break- and watchpoints stay.
  void reset();
  // Whether reset() was called since the last call: the session starts its link again.
  bool take_power_up() { return std::exchange(powered_up_, false); }
  // The session changed what the board sees from outside (the terminal typed, connected).
  void note_external_change();
  // The board stands earlier than the latest instruction it has run (after a reverse move).
  bool in_past() const;

  // A monitor command's output, ending in a newline.
  std::string monitor(std::string_view command);

  struct HistoryStats {
    std::size_t snapshots = 0;
    std::size_t bytes = 0;
    std::size_t limit = 0;
    std::uint64_t oldest_cycle = 0;
  };
  HistoryStats history() const;

 private:
  // monitor pin PIN 0|1|release
  std::string pin_command(const std::string& args);
  class Watcher;
  struct Entry {
    std::uint64_t cycle;
    bool pinned;  // the state right after a change from outside: replays start here
    std::shared_ptr<const Board::Snapshot> state;
    std::size_t bytes;  // what the snapshot holds
  };

  void apply_debug_points();
  std::string stop_reply(const Cpu::DebugStop& stop);
  std::string signal_reply(int signal, const std::string& extra = {});
  // The one way a motion ends: the board halts where it stands and `reply` says why.
  std::string stop(std::string reply);
  std::optional<std::string> finish_stop();
  std::optional<std::string> run_forward(Picos deadline);
  std::optional<std::string> step_instruction();
  std::string reverse_step();
  // One stretch between two snapshots searched at each call, the latest first.
  std::optional<std::string> reverse_continue();
  // Puts the board at exactly `cycle` of its history; false when it lies before the oldest
  // snapshot.
  bool go_to(std::uint64_t cycle);
  bool go_before(std::uint64_t cycle);
  // Runs forward to `cycle` (sooner at a debugger stop), replaying the history first.
  void forward_to(std::uint64_t cycle);
  void take_snapshot(bool pinned);
  void truncate_future();
  void trim_history();

  Board& board_;
  TargetSettings settings_;
  SessionHooks* session_ = nullptr;
  std::unique_ptr<Watcher> watcher_;

  std::vector<std::uint32_t> sw_breakpoints_;
  std::vector<std::uint32_t> hw_breakpoints_;
  struct Watch {
    WatchKind kind;
    std::uint32_t address;
    std::uint32_t length;
  };
  std::vector<Watch> watches_;
  bool report_swbreak_ = false;
  bool report_hwbreak_ = false;
  bool step_irq_ = false;

  bool running_ = false;
  bool interrupted_ = false;
  Motion motion_ = Motion::kContinue;
  bool leaving_handler_ = false;  // a step ran into a handler: it runs out first
  struct Hit {
    std::uint64_t cycle;
    Cpu::DebugStop stop;
  };
  struct Search {
    std::uint64_t from = 0;  // the cycle the search goes back from
    std::size_t next = 0;    // the snapshot whose stretch comes next, plus one
    std::optional<Hit> found;
  };
  std::optional<Search> search_;
  std::string last_stop_ = "S05";
  bool fault_stopped_ = false;
  bool powered_up_ = false;

  std::deque<Entry> history_;
  std::size_t history_bytes_ = 0;
  std::uint64_t end_cycle_ = 0;  // the latest cycle run live
  std::uint64_t snapshot_due_ = 0;
  // Cycles of exception entries in the history, with the exception entered.
  // Those before the oldest snapshot go with it.
  std::deque<std::pair<std::uint64_t, unsigned>> entries_;
  // The snapshots' memory and the entries' log, which --gdb-history bounds together.
  std::size_t held_bytes() const {
    return history_bytes_ + entries_.size() * sizeof(decltype(entries_)::value_type);
  }
};

// Regions the memory map gives GDB beyond flash, SRAM and the peripherals.
inline constexpr std::uint32_t kPrivateBusBase = 0xE000'0000;
inline constexpr std::uint32_t kPrivateBusSize = 0x10'0000;
inline constexpr std::uint32_t kSystemMemoryBase = 0x1FFF'F000;  // its last page, option bytes
inline constexpr std::uint32_t kSystemMemorySize = 0x1000;

// The target description and memory map GDB reads through qXfer.
std::string target_xml();
std::string memory_map_xml();

}  // namespace sim::gdb
