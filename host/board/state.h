// Everything of the board that a run changes, in one value: a snapshot copies it whole and a
// restore assigns it back. The models' lines are wiring, not state, so they stay connected.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "board/memory_map.h"
#include "board/observer.h"
#include "core/time.h"
#include "module/btm222.h"
#include "terminal/serial_port.h"
#include "terminal/terminal.h"

namespace sim {

struct BoardState {
  ChipModels chip;
  Btm222 module;
  Terminal terminal;
  // The host's serial ports on USART1 and USART3.
  SerialPort usart1_port;
  SerialPort usart3_port;

  // Virtual time = base_time + cycles since base_cycles at hz (rebased on every change).
  Picos base_time = 0;
  std::uint64_t base_cycles = 0;
  std::uint32_t hz = 8'000'000;  // HCLK
  std::uint32_t pclk1_hz = 8'000'000;
  std::uint32_t pclk2_hz = 8'000'000;
  unsigned clock_faults = 0;  // a bit per BoardFault::Kind now out of range

  std::uint16_t pins_a = 0;  // last levels seen, to report changes
  std::uint16_t pins_b = 0;
  std::uint16_t pins_cde[3] = {};  // ports C, D and E

  // The cause of the chip reset a watchdog asked for, taken at the core's next stop.
  ResetKind reset_cause = ResetKind::kSystem;
  std::array<std::uint64_t, kResetKinds> resets{};  // chip resets since power-up, by cause

  // The chip's low-power mode while the core sleeps with SLEEPDEEP (RM0008 5.3).
  enum class LowPower : std::uint8_t { kNone, kStop, kStandby };
  LowPower low_power = LowPower::kNone;
  bool exti_event = false;       // an event from EXTI since Stop began
  bool standby_wake = false;     // the WKUP pin or the RTC alarm, taken at the next stop
  std::array<Picos, 3> slept{};  // time asleep: Sleep, Stop, Standby

  std::vector<BoardFault> faults;  // the first Board::kKeptFaults - 1 and the latest
  std::uint64_t fault_count = 0;
  std::set<std::uint32_t> unmodelled;
  std::set<std::string> unmodelled_reported;  // each unmodelled block's name, or a hole's address
};

}  // namespace sim
