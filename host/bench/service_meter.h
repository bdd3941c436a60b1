// How the firmware serves the link, measured from the board's events: USART2 handler entries
// by what was pending, the longest of them, and the time from a received line to its reply,
// told apart by the reply's first bytes. Each span is counted in instructions (the budgets)
// and in core cycles (the time it takes on the chip).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board/board.h"

namespace bench {

struct ServiceCounts {
  std::uint64_t isr_entries = 0;  // USART2 handler entries, by what was pending on entry
  std::uint64_t isr_rx = 0;
  std::uint64_t isr_tx = 0;
  std::uint64_t isr_both = 0;
  std::uint64_t isr_other = 0;
  std::uint64_t isr_max_instructions = 0;  // most instructions in one USART2 handler entry
  std::uint64_t isr_max_rx_instructions = 0;
  std::uint64_t isr_max_tx_instructions = 0;
  std::uint64_t isr_max_cycles = 0;  // the same three in cycles
  std::uint64_t isr_max_rx_cycles = 0;
  std::uint64_t isr_max_tx_cycles = 0;
  // From the return of the handler entry that read an LF from USART2 DR to the next write of
  // USART2 DR.
  std::uint64_t reply_latency_max_instructions = 0;
  // By the kind of reply that write begins, for lines that found the transmitter free (its TXE
  // interrupt off): from the entry of the handler that read the LF. A reply queued behind an
  // earlier one waits for the link, not for the firmware.
  std::uint64_t reply_latency_ok_max_instructions = 0;      // "OK\r\n"
  std::uint64_t reply_latency_error_max_instructions = 0;   // "ERROR\r\n"
  std::uint64_t reply_latency_help_max_instructions = 0;    // "\r\n\t..."
  std::uint64_t reply_latency_status_max_instructions = 0;  // "\r\nS..."
  std::uint64_t reply_latency_max_cycles = 0;               // the same five in cycles
  std::uint64_t reply_latency_ok_max_cycles = 0;
  std::uint64_t reply_latency_error_max_cycles = 0;
  std::uint64_t reply_latency_help_max_cycles = 0;
  std::uint64_t reply_latency_status_max_cycles = 0;
  // The same four per-kind spans in virtual time, from the entry of the handler that read the
  // LF (the board's clock, whatever the core's): what a user waits for the reply.
  sim::Picos reply_latency_ok_max_picos = 0;
  sim::Picos reply_latency_error_max_picos = 0;
  sim::Picos reply_latency_help_max_picos = 0;
  sim::Picos reply_latency_status_max_picos = 0;
  std::uint64_t replies_timed = 0;  // replies of the four kinds that found the transmitter free

  bool operator==(const ServiceCounts&) const = default;
};

// Watches a board from its construction to its destruction. A power-up of the board starts
// the counts again; a snapshot restored does not roll them back.
class ServiceMeter : public sim::BoardObserver {
 public:
  explicit ServiceMeter(sim::Board& board);
  ~ServiceMeter() override;
  ServiceMeter(const ServiceMeter&) = delete;
  ServiceMeter& operator=(const ServiceMeter&) = delete;

  const ServiceCounts& counts() const { return counts_; }

  void on_register_access(const sim::RegisterAccess& access) override;
  void on_exception_entry(const sim::ExceptionEvent& event) override;
  void on_exception_return(const sim::ExceptionEvent& event) override;
  void on_reset(sim::ResetKind kind, sim::Picos at) override;

 private:
  // A point of the run, as the core counts it.
  struct Mark {
    std::uint64_t instructions = 0;
    std::uint64_t cycles = 0;
    sim::Picos time = 0;
  };
  struct HandlerEntry {
    unsigned exception;
    Mark start;
    bool rx;
    bool tx;
    bool read_lf;
  };
  // Per-kind latency: timed from the entry of the handler that read an LF while the
  // transmitter was free, then classified by the first bytes of the reply.
  struct ReplyTiming {
    bool timing = false;
    Mark from;
    bool classifying = false;
    Mark latency;
    std::string prefix;
  };

  Mark now() const;
  void note_reply_byte(std::uint8_t byte, Mark at);

  sim::Board& board_;
  std::vector<HandlerEntry> handlers_;
  ServiceCounts counts_;
  bool awaiting_reply_ = false;
  Mark reply_from_;
  ReplyTiming reply_timing_;
};

}  // namespace bench
