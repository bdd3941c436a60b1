// Observation: the events of a run, handed to every observer.
#include "board/board.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace sim {

std::string UnmodelledAccess::describe() const {
  char where[48];
  std::snprintf(where, sizeof where, "%s at 0x%08x", write ? "write" : "read", address);
  if (peripheral.empty()) return std::string("no peripheral (") + where + ")";
  if (hole) return "a " + peripheral + " offset with no register (" + where + ")";
  return peripheral + " (" + where + ")";
}

const char* reset_cause_name(ResetKind kind) {
  switch (kind) {
    case ResetKind::kPowerUp:
      return "power-up";
    case ResetKind::kSystem:
      return "software";
    case ResetKind::kIndependentWatchdog:
      return "iwdg";
    case ResetKind::kWindowWatchdog:
      return "wwdg";
    case ResetKind::kStandbyWakeup:
      return "standby";
  }
  return "?";
}

void Board::on_exception_entry(unsigned exception, bool tail_chained, std::uint64_t cycle) {
  const ExceptionEvent event{exception, tail_chained, cycle, time_at(cycle)};
  tell(&BoardObserver::on_exception_entry, event);
}

void Board::on_exception_return(unsigned exception, std::uint64_t cycle) {
  const ExceptionEvent event{exception, false, cycle, time_at(cycle)};
  tell(&BoardObserver::on_exception_return, event);
}

void Board::on_fault(const CpuFault& fault) {
  report({BoardFault::Kind::kCpu, time_at(fault.cycle),
          fault.describe() + " (" + image_.describe(fault.pc) + ")", fault});
}

void Board::report(BoardFault fault) {
  ++state_.fault_count;
  if (state_.faults.size() < kKeptFaults) {
    state_.faults.push_back(std::move(fault));
  } else {
    state_.faults.back() = std::move(fault);
  }
  tell(&BoardObserver::on_fault, state_.faults.back());
}

void Board::request_stop() {
  stop_requested_ = true;
  cpu_.request_stop();
}

void Board::remove_observer(BoardObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

}  // namespace sim
