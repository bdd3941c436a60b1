// The board as a session sees it: run it, talk through the remote terminal, and collect what
// happened on the wires and pins since the last look. A thin layer over sim::Board.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/service_meter.h"
#include "board/board.h"
#include "cpu/exception_names.h"
#include "core/time.h"
#include "wire/serial.h"

namespace sim {

struct BoardSettings {
  std::string image;
  bool crystal = true;
  bool silent_module = false;
  bool slow_module = false;
};

// Counters for --stats, names as printed.
struct BoardStats {
  std::uint64_t instructions = 0;
  Picos virtual_time = 0;
  std::uint32_t sysclk_hz = 0;
  std::uint64_t isr_entries = 0;
  std::uint64_t isr_max_instructions = 0;
  std::uint64_t isr_max_rx_instructions = 0;
  std::uint64_t isr_max_tx_instructions = 0;
  std::uint64_t stack_high_water_bytes = 0;
  std::uint64_t reply_latency_max_instructions = 0;
  std::uint64_t reply_latency_ok_max_instructions = 0;
  std::uint64_t reply_latency_error_max_instructions = 0;
  std::uint64_t reply_latency_help_max_instructions = 0;
  std::uint64_t reply_latency_status_max_instructions = 0;
  std::uint64_t rx_overruns = 0;
  std::uint64_t faults = 0;
};

struct TimedByte {
  Picos at;
  std::uint8_t data;
};

struct PinChange {
  Picos at;
  unsigned pin;  // of port A: 0, 2 or 3
  bool level;
};

struct LedChange {
  Picos at;
  int led;  // 1 to 8
  bool on;
};

struct InterruptEntry {
  Picos at;
  unsigned exception;  // 16 + IRQ for peripheral interrupts
};

// What happened since the last take_events().
struct BoardEvents {
  std::vector<Frame> to_module;    // PA2, started by USART2
  std::vector<Frame> from_module;  // PA3, started by the module
  std::vector<TimedByte> terminal_sent;
  std::vector<TimedByte> terminal_received;
  std::vector<PinChange> port_a;  // static levels of PA0, PA2 and PA3
  std::vector<LedChange> leds;
  std::vector<InterruptEntry> interrupts;
  std::vector<std::pair<Picos, bool>> connection;  // connected or not, when it changed
};

class BoardLink {
 public:
  // Loads the image; throws ImageError (host/cpu/elf_image.h) for one the board cannot run.
  explicit BoardLink(const BoardSettings& settings);
  ~BoardLink();
  BoardLink(const BoardLink&) = delete;
  BoardLink& operator=(const BoardLink&) = delete;

  Picos now() const;
  // Runs until `until` or a firmware fault, whichever comes first.
  void run_until(Picos until);
  // The fault that stopped the firmware, as a message naming the handler or the faulting
  // address and instruction.
  std::optional<std::string> fault() const;

  // The module has booted and has nothing of its own left to answer or send.
  bool module_ready() const;
  bool connected() const;
  // The remote terminal asks the module for a connection; false when it refuses.
  bool connect();
  void disconnect();
  // Bytes the remote terminal types now; they leave one per byte time.
  void terminal_send(std::string_view bytes);
  Picos byte_time() const;

  BoardEvents take_events();

  std::uint8_t leds() const;  // bit 0: LED 1
  std::uint32_t sysclk_hz() const;
  bool pa0_level() const;
  bool pa2_level() const;
  bool pa3_level() const;
  BoardStats stats() const;
  // The board itself, for a debugger that drives it.
  Board& board() { return board_; }

 private:
  class Watcher;

  void check_handler(unsigned exception);

  Board board_;
  bench::ServiceMeter meter_{board_};
  std::unique_ptr<Watcher> watcher_;
  std::optional<std::string> fault_;
  bool handler_named_ = false;  // the fault message says where the core went
  bool ready_ = false;          // the module, at the last stop
  bool was_connected_ = false;  // to notice the module dropping the link
};

}  // namespace sim
