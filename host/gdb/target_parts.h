// What the board target's source files share: GDB's signal numbers, the observer that logs
// exception entries, and the guard that quiets the board's observers during a replay.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "gdb/target.h"

namespace sim::gdb {

// GDB's own signal numbers, as the remote protocol carries them.
inline constexpr int kSigInt = 2;
inline constexpr int kSigIll = 4;
inline constexpr int kSigTrap = 5;
inline constexpr int kSigFpe = 8;
inline constexpr int kSigBus = 10;
inline constexpr int kSigSegv = 11;

inline std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Logs exception entries for reverse steps and stops the board in a handler that has no
// business running (an interrupt without a handler of its own).
class BoardTarget::Watcher : public BoardObserver {
 public:
  explicit Watcher(BoardTarget& target) : target_(target) {}

  void on_exception_entry(const ExceptionEvent& entry) override {
    const unsigned exception = entry.exception;
    ++entries;
    if (replaying) return;
    Board& board = target_.board_;
    target_.entries_.emplace_back(board.cpu().cycles(), exception);
    if (exception == Board::kUsart2Exception || exception < SystemControl::kFirstIrq) return;
    const auto vector = board.cpu().read_word(board.cpu().system_control().vtor() + 4 * exception);
    stray = exception;
    stray_handler = vector ? board.image().describe(*vector & ~1u) : "?";
    board.request_stop();
  }

  bool replaying = false;
  std::uint64_t entries = 0;
  std::optional<unsigned> stray;
  std::string stray_handler;

 private:
  BoardTarget& target_;
};

// The board's observers are swapped out while it re-runs time already seen.
class Quiet {
 public:
  Quiet(Board& board, BoardObserver* counter, bool& replaying)
      : board_(board), replaying_(replaying) {
    observers_.push_back(counter);
    board_.swap_observers(observers_);
    replaying_ = true;
  }
  ~Quiet() {
    board_.swap_observers(observers_);
    replaying_ = false;
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  Board& board_;
  bool& replaying_;
  std::vector<BoardObserver*> observers_;
};

}  // namespace sim::gdb
