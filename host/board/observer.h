// What the board tells those who watch it: the events of a run, each with its virtual time.
// The tools' recorders, the bench's meters and a debugger attach as observers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.h"
#include "cpu/cpu.h"
#include "wire/serial.h"

namespace sim {

enum class Port : std::uint8_t { kA, kB, kC, kD, kE };

struct BoardFault {
  enum class Kind : std::uint8_t {
    kCpu,              // a processor fault (see `cpu`)
    kFlashWaitStates,  // SYSCLK above what FLASH_ACR's latency allows
    kSysclkTooHigh,    // SYSCLK above 72 MHz
    kPclk1TooHigh,     // APB1 above 36 MHz
  };
  Kind kind;
  Picos at;
  std::string message;
  std::optional<CpuFault> cpu;
};

enum class Direction : std::uint8_t { kToModule, kFromModule };

// A load or store of the core on the peripheral bus, after it took effect.
struct RegisterAccess {
  Picos at;
  std::uint64_t cycle;  // the core's cycle count at the end of the block making it
  std::uint32_t address;
  std::uint32_t value;  // written, or read
  unsigned size;        // bytes
  bool write;
  bool ignored;  // no register answers there, or the block's clock gate is off
};

// The first access to a peripheral no model answers (one report per block of the chip), or to
// an address inside a modelled block that no register answers, or outside every block.
struct UnmodelledAccess {
  Picos at;
  std::uint32_t address;
  bool write;
  std::string peripheral;  // "TIM2", or the modelled block with a hole there, or "" for neither
  bool hole = false;       // inside a modelled block

  // "TIM2 (read at 0x40000024)": what the CLI's note and trace say.
  std::string describe() const;
};

struct ExceptionEvent {
  unsigned exception;  // 16 + IRQ for peripheral interrupts
  bool tail_chained;   // entered straight from another handler's return (false on returns)
  std::uint64_t cycle;
  Picos at;
};

// The chip-only resets keep SRAM and the module's state.
enum class ResetKind : std::uint8_t {
  kPowerUp,              // everything: SRAM seeded, the module and the terminal too, time 0
  kSystem,               // SYSRESETREQ (SFTRSTF)
  kIndependentWatchdog,  // the IWDG's counter reached 0 (IWDGRSTF)
  kWindowWatchdog,       // the WWDG's T6 cleared or a reload outside its window (WWDGRSTF)
  kStandbyWakeup,        // the WKUP pin or the RTC alarm ended Standby (PWR_CSR.SBF, WUF)
};
inline constexpr unsigned kResetKinds = 5;

// "software", "iwdg", "wwdg", "standby": the cause as --stats and the trace name it.
const char* reset_cause_name(ResetKind kind);

// What the tools, the bench and a debugger watch. Every callback carries the virtual time of
// the change. A callback may call Board::request_stop() to end the current run early.
class BoardObserver {
 public:
  virtual ~BoardObserver() = default;
  virtual void on_register_access(const RegisterAccess& /*access*/) {}
  virtual void on_exception_entry(const ExceptionEvent& /*event*/) {}
  virtual void on_exception_return(const ExceptionEvent& /*event*/) {}
  virtual void on_reset(ResetKind /*kind*/, Picos /*at*/) {}
  // The pins of ports A and B as static levels (frames are reported separately).
  virtual void on_pin(Port /*port*/, unsigned /*pin*/, bool /*level*/, Picos /*at*/) {}
  // A frame as its transmitter sent it (start and bit time: enough to draw it bit-exact).
  virtual void on_frame(Direction /*direction*/, const Frame& /*frame*/) {}
  virtual void on_terminal_sent(std::uint8_t /*byte*/, Picos /*at*/) {}
  virtual void on_terminal_received(std::uint8_t /*byte*/, Picos /*at*/) {}
  virtual void on_led(int /*led*/, bool /*on*/, Picos /*at*/) {}  // LED 1 to 8
  virtual void on_fault(const BoardFault& /*fault*/) {}
  virtual void on_unmodelled(const UnmodelledAccess& /*access*/) {}
};

}  // namespace sim
