#include "service_board.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace robust {

namespace {

struct Variable {
  const char* name;
  std::uint32_t size;
};

// The link buffers and counters and the status text: the only statics that may change.
constexpr Variable kLinkVariables[] = {{"RxBuffer", 128}, {"RxCounter", 2},
                                       {"TxBuffer", 512}, {"TxLength", 2},
                                       {"TxCounter", 2},  {"TxStatus_Buffer", 119}};

bool guarded(const sim::Board& board, std::uint32_t address) {
  for (const Variable& v : kLinkVariables) {
    const std::uint32_t base = board.image().symbol(v.name).address;
    if (address >= base && address < base + v.size) return false;
  }
  const std::uint32_t stack_top = board.image().symbol("_estack").address;
  return !(address >= board.cpu().lowest_sp() && address < stack_top);
}

}  // namespace

std::vector<std::uint8_t> ram_of(const sim::Board& board) {
  const std::uint8_t* ram = board.cpu().ram();
  return {ram, ram + sim::Cpu::kRamSize};
}

std::string guarded_difference(const sim::Board& board, const std::vector<std::uint8_t>& before,
                               const std::vector<std::uint8_t>& now) {
  for (std::uint32_t i = 0; i < before.size() && i < now.size(); ++i) {
    const std::uint32_t address = sim::Cpu::kRamBase + i;
    if (before[i] == now[i] || !guarded(board, address)) continue;
    char text[128];
    std::snprintf(text, sizeof text, "RAM 0x%08X (%s) changed from 0x%02X to 0x%02X", address,
                  board.image().describe(address).c_str(), before[i], now[i]);
    return text;
  }
  return "";
}

ServiceBoard::ServiceBoard(const sim::BoardConfig& config, const std::string& image)
    : harness_(image, config) {
  if (!harness_.boot_to_service_loop()) {
    throw std::runtime_error("the firmware did not reach its service loop");
  }
  settle();  // the answer to the module's leftovers is out before the terminal connects
  if (!harness_.connect_terminal()) throw std::runtime_error("the module refused the terminal");
  settle();
  if (rx_count() != 0) throw std::runtime_error("the receive buffer is not empty after connecting");
  ready_ = board().snapshot();
}

std::uint16_t ServiceBoard::rx_count() const {
  return harness_.u16("RxCounter");
}
std::uint16_t ServiceBoard::tx_length() const {
  return harness_.u16("TxLength");
}
std::uint16_t ServiceBoard::tx_counter() const {
  return harness_.u16("TxCounter");
}

std::string ServiceBoard::held() const {
  const std::uint16_t n = std::min<std::uint16_t>(rx_count(), 128);
  return n == 0 ? "" : harness_.text("RxBuffer", n);
}

std::string ServiceBoard::received_since(std::size_t from) const {
  const sim::Terminal& terminal = board().terminal();
  const auto& kept = terminal.received();
  const std::uint64_t first = terminal.received_count() - kept.size();
  std::string out;
  for (std::uint64_t i = std::max<std::uint64_t>(from, first); i < terminal.received_count(); ++i)
    out += static_cast<char>(kept[static_cast<std::size_t>(i - first)].data);
  return out;
}

void ServiceBoard::settle(sim::Picos quiet) {
  // Quiet on both sides: nothing leaves the terminal, nothing arrives there or at USART2.
  const sim::Board& b = board();
  const auto activity = [&] {
    return b.terminal().received_count() + b.usart2().bytes_received() + b.usart2().bytes_sent() +
           (b.terminal().sending() ? 1 : 0);
  };
  for (int round = 0; round < 1000; ++round) {
    const auto before = activity();
    harness_.run_for(quiet);
    if (activity() == before && !b.terminal().sending()) return;
  }
  throw std::runtime_error("the link never went quiet");
}

void ServiceBoard::type_and_settle(const std::string& bytes, sim::Picos quiet) {
  harness_.type(bytes);
  settle(quiet);
}

void ServiceBoard::deliver(std::uint8_t byte) {
  sim::Board& b = board();
  b.receive_on_usart2_now(byte);
  // Into the handler, then back out of it.
  for (int i = 0; i < 10'000 && b.cpu().current_exception() == 0; ++i) b.run_instructions(1);
  for (int i = 0; i < 10'000 && b.cpu().current_exception() != 0; ++i) b.run_instructions(1);
  if (b.cpu().current_exception() != 0)
    throw std::runtime_error("the receive interrupt never returned");
}

std::string ServiceBoard::health(bool settled) const {
  const sim::Board& b = board();
  if (!b.faults().empty()) return "board fault: " + b.faults().front().message;
  const unsigned exception = b.cpu().current_exception();
  if (exception != 0 && (settled || exception != sim::Board::kUsart2Exception)) {
    return "core in exception " + std::to_string(b.cpu().current_exception()) + " at " +
           b.image().describe(b.cpu().pc());
  }
  if (rx_count() > 128) return "RxCounter " + std::to_string(rx_count()) + " is past the buffer";
  if (tx_length() > 511 || tx_counter() > tx_length()) {
    return "TxLength " + std::to_string(tx_length()) + ", TxCounter " +
           std::to_string(tx_counter());
  }
  return "";
}

}  // namespace robust
