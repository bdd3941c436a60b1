// The firmware on the simulated board, brought to the point where every robustness run
// starts: bring-up over, terminal connected, the help text that the CONNECT line draws sent,
// the receive buffer empty. Plus what the runs look at: the link variables by symbol, the
// bytes the terminal got, and the RAM that nothing but the link and the stack may change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"
#include "harness/harness.h"

namespace robust {

// One frame at 19200 baud, the pace of every byte on the link.
inline constexpr sim::Picos kFrame = 520'833'333;

// The board's RAM, to compare before and after a run.
std::vector<std::uint8_t> ram_of(const sim::Board& board);
// The first byte where `now` differs from `before` outside the link buffers and counters, the
// status text and the stack in use, as "RAM 0x20000300 (...) changed from ... to ..."; empty
// when there is none. The service loop and the interrupt store nowhere else.
std::string guarded_difference(const sim::Board& board, const std::vector<std::uint8_t>& before,
                               const std::vector<std::uint8_t>& now);

class ServiceBoard {
 public:
  explicit ServiceBoard(const sim::BoardConfig& config = {},
                        const std::string& image = sim::Harness::firmware_image());

  sim::Harness& harness() { return harness_; }
  sim::Board& board() { return harness_.board(); }
  const sim::Board& board() const { return harness_.board(); }

  // The state every run starts from (taken by the constructor) and going back to it.
  const sim::Board::Snapshot& ready() const { return ready_; }
  void restore(const sim::Board::Snapshot& snapshot) { board().restore(snapshot); }

  std::uint16_t rx_count() const;
  std::string held() const;  // RxBuffer[0, RxCounter), at most the whole buffer
  std::uint16_t tx_length() const;
  std::uint16_t tx_counter() const;

  // Bytes the terminal has received in all.
  std::size_t received_size() const { return board().terminal().received_count(); }
  std::string received_since(std::size_t from) const;

  // Types `bytes` from the terminal at line rate and runs until they have arrived and the
  // firmware has answered whatever they complete (`quiet` without a byte on the link).
  void type_and_settle(const std::string& bytes, sim::Picos quiet = 30 * sim::kPicosPerMilli);
  // One byte through USART2 now; runs until its interrupt has returned to the thread.
  void deliver(std::uint8_t byte);
  // Runs until neither side of the link has carried a byte for `quiet`.
  void settle(sim::Picos quiet = 30 * sim::kPicosPerMilli);

  std::vector<std::uint8_t> guarded_ram() const { return ram_of(board()); }
  std::string guarded_difference(const std::vector<std::uint8_t>& before,
                                 const std::vector<std::uint8_t>& now) const {
    return robust::guarded_difference(board(), before, now);
  }

  // What went wrong with the board itself: faults, a core stopped in a handler (when `settled`:
  // otherwise it may be in the middle of USART2's), a count past the buffer. Empty when all is
  // well.
  std::string health(bool settled = true) const;

  std::uint32_t symbol(const std::string& name) const { return harness_.address(name); }

 private:
  sim::Harness harness_;
  sim::Board::Snapshot ready_;
};

}  // namespace robust
