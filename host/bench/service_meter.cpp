#include "bench/service_meter.h"

#include <algorithm>

namespace bench {

namespace {

constexpr std::uint32_t kUsart2Dr = sim::kUsart2Base + sim::Usart::kDr;

}  // namespace

ServiceMeter::ServiceMeter(sim::Board& board) : board_(board) {
  board_.add_observer(this);
}

ServiceMeter::~ServiceMeter() {
  board_.remove_observer(this);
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
  if (awaiting_reply_) {
    awaiting_reply_ = false;
    counts_.reply_latency_max_instructions =
        std::max(counts_.reply_latency_max_instructions, board_.cpu().instructions() - reply_from_);
  }
  note_reply_byte(static_cast<std::uint8_t>(access.value), board_.cpu().instructions());
}

void ServiceMeter::on_exception_entry(const sim::ExceptionEvent& event) {
  HandlerEntry entry{event.exception, board_.cpu().instructions(), false, false, false};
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
  const std::uint64_t spent = board_.cpu().instructions() - entry.start;
  counts_.isr_max_instructions = std::max(counts_.isr_max_instructions, spent);
  if (entry.rx) counts_.isr_max_rx_instructions = std::max(counts_.isr_max_rx_instructions, spent);
  if (entry.tx) counts_.isr_max_tx_instructions = std::max(counts_.isr_max_tx_instructions, spent);
  if (entry.read_lf) {
    awaiting_reply_ = true;
    reply_from_ = board_.cpu().instructions();
    if ((board_.usart2().cr1() & sim::Usart::kTxeie) == 0) {
      reply_timing_.timing = true;
      reply_timing_.from = board_.cpu().instructions();
    }
  }
}

void ServiceMeter::note_reply_byte(std::uint8_t byte, std::uint64_t cycle) {
  ReplyTiming& r = reply_timing_;
  if (r.timing) {
    r.timing = false;
    r.classifying = true;
    r.latency = cycle - r.from;
    r.prefix.clear();
  }
  if (!r.classifying) return;
  r.prefix.push_back(static_cast<char>(byte));
  std::uint64_t* slot = nullptr;
  if (r.prefix[0] == 'O') {
    slot = &counts_.reply_latency_ok_max_instructions;
  } else if (r.prefix[0] == 'E') {
    slot = &counts_.reply_latency_error_max_instructions;
  } else if (r.prefix == "\r" || r.prefix == "\r\n") {
    return;  // help and status both begin with CR LF
  } else if (r.prefix == "\r\n\t") {
    slot = &counts_.reply_latency_help_max_instructions;
  } else if (r.prefix == "\r\nS") {
    slot = &counts_.reply_latency_status_max_instructions;
  }
  r.classifying = false;  // decided, or not a reply of the command protocol
  if (slot != nullptr) *slot = std::max(*slot, r.latency);
}

}  // namespace bench
