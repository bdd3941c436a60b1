#include "bench/service_meter.h"

#include <algorithm>

namespace bench {

namespace {

constexpr std::uint32_t kUsart2Dr = sim::kUsart2Base + sim::Usart::kDr;

void raise(std::uint64_t& most, std::uint64_t value) {
  most = std::max(most, value);
}

}  // namespace

ServiceMeter::ServiceMeter(sim::Board& board) : board_(board) {
  board_.add_observer(this);
}

ServiceMeter::~ServiceMeter() {
  board_.remove_observer(this);
}

ServiceMeter::Mark ServiceMeter::now() const {
  return Mark{board_.cpu().instructions(), board_.cpu().cycles(), board_.now()};
}

void ServiceMeter::on_reset(sim::ResetKind kind, sim::Picos) {
  handlers_.clear();
  if (kind != sim::ResetKind::kPowerUp) return;
  counts_ = ServiceCounts{};
  awaiting_reply_ = false;
  reply_timing_ = ReplyTiming{};
}

void ServiceMeter::on_register_access(const sim::RegisterAccess& access) {
  if (access.address != kUsart2Dr || access.ignored) return;
  if (!access.write) {
    if ((access.value & 0x7Fu) == '\n' && !handlers_.empty() &&
        handlers_.back().exception == sim::Board::kUsart2Exception) {
      handlers_.back().read_lf = true;
    }
    return;
  }
  const Mark at = now();
  if (awaiting_reply_) {
    awaiting_reply_ = false;
    raise(counts_.reply_latency_max_instructions, at.instructions - reply_from_.instructions);
    raise(counts_.reply_latency_max_cycles, at.cycles - reply_from_.cycles);
  }
  note_reply_byte(static_cast<std::uint8_t>(access.value), at);
}

void ServiceMeter::on_exception_entry(const sim::ExceptionEvent& event) {
  HandlerEntry entry{event.exception, now(), false, false, false};
  if (event.exception == sim::Board::kUsart2Exception) {
    using sim::Usart;
    const std::uint32_t sr = board_.usart2().sr();
    const std::uint32_t cr1 = board_.usart2().cr1();
    entry.rx = (cr1 & Usart::kRxneie) && (sr & (Usart::kRxne | Usart::kOre));
    entry.tx = ((cr1 & Usart::kTxeie) && (sr & Usart::kTxe)) ||
               ((cr1 & Usart::kTcie) && (sr & Usart::kTc));
    ++counts_.isr_entries;
    if (entry.rx && entry.tx) {
      ++counts_.isr_both;
    } else if (entry.rx) {
      ++counts_.isr_rx;
    } else if (entry.tx) {
      ++counts_.isr_tx;
    } else {
      ++counts_.isr_other;
    }
  }
  handlers_.push_back(entry);
}

void ServiceMeter::on_exception_return(const sim::ExceptionEvent& event) {
  if (handlers_.empty() || handlers_.back().exception != event.exception) return;
  const HandlerEntry entry = handlers_.back();
  handlers_.pop_back();
  if (event.exception != sim::Board::kUsart2Exception) return;
  const Mark at = now();
  const std::uint64_t spent = at.instructions - entry.start.instructions;
  const std::uint64_t spent_cycles = at.cycles - entry.start.cycles;
  raise(counts_.isr_max_instructions, spent);
  raise(counts_.isr_max_cycles, spent_cycles);
  if (entry.rx) {
    raise(counts_.isr_max_rx_instructions, spent);
    raise(counts_.isr_max_rx_cycles, spent_cycles);
  }
  if (entry.tx) {
    raise(counts_.isr_max_tx_instructions, spent);
    raise(counts_.isr_max_tx_cycles, spent_cycles);
  }
  if (entry.read_lf) {
    awaiting_reply_ = true;
    reply_from_ = at;
    if ((board_.usart2().cr1() & sim::Usart::kTxeie) == 0) {
      reply_timing_.timing = true;
      reply_timing_.from = entry.start;
    }
  }
}

void ServiceMeter::note_reply_byte(std::uint8_t byte, Mark at) {
  ReplyTiming& r = reply_timing_;
  if (r.timing) {
    r.timing = false;
    r.classifying = true;
    r.latency = Mark{at.instructions - r.from.instructions, at.cycles - r.from.cycles,
                     at.time - r.from.time};
    r.prefix.clear();
  }
  if (!r.classifying) return;
  r.prefix.push_back(static_cast<char>(byte));
  std::uint64_t* slot = nullptr;
  std::uint64_t* cycles_slot = nullptr;
  sim::Picos* time_slot = nullptr;
  if (r.prefix[0] == 'O') {
    slot = &counts_.reply_latency_ok_max_instructions;
    cycles_slot = &counts_.reply_latency_ok_max_cycles;
    time_slot = &counts_.reply_latency_ok_max_picos;
  } else if (r.prefix[0] == 'E') {
    slot = &counts_.reply_latency_error_max_instructions;
    cycles_slot = &counts_.reply_latency_error_max_cycles;
    time_slot = &counts_.reply_latency_error_max_picos;
  } else if (r.prefix == "\r" || r.prefix == "\r\n") {
    return;  // help and status both begin with CR LF
  } else if (r.prefix == "\r\n\t") {
    slot = &counts_.reply_latency_help_max_instructions;
    cycles_slot = &counts_.reply_latency_help_max_cycles;
    time_slot = &counts_.reply_latency_help_max_picos;
  } else if (r.prefix == "\r\nS") {
    slot = &counts_.reply_latency_status_max_instructions;
    cycles_slot = &counts_.reply_latency_status_max_cycles;
    time_slot = &counts_.reply_latency_status_max_picos;
  }
  r.classifying = false;  // decided, or not a reply of the command protocol
  if (slot == nullptr) return;
  ++counts_.replies_timed;
  raise(*slot, r.latency.instructions);
  raise(*cycles_slot, r.latency.cycles);
  raise(*time_slot, r.latency.time);
}

}  // namespace bench
