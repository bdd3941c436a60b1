// What the core shows those around it beyond the Cpu class: the bus it makes its peripheral
// accesses on, its faults, why a run stops, the registers by name, and a listener to the code
// it runs.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The peripheral address space as the core sees it. `cycles` is the cycle count at the data
// phase of the instruction making the access (the last cycle of it): the time at which the
// owner's models see it. An access that
// changes what the owner must act on asks the core to stop at the block's end
// (Cpu::request_stop, or an interrupt line raised with Cpu::set_irq_line). Accesses to the
// peripheral bit-band alias come with their alias address, for the bus to carry out.
class CpuBus {
 public:
  virtual std::uint32_t bus_read(std::uint32_t address, unsigned size, std::uint64_t cycles) = 0;
  virtual void bus_write(std::uint32_t address, std::uint32_t value, unsigned size,
                         std::uint64_t cycles) = 0;

 protected:
  ~CpuBus() = default;
};

enum class FaultKind : std::uint8_t {
  kReadUnmapped,
  kWriteUnmapped,
  kWriteProtected,  // a store to flash
  kFetchUnmapped,
  kFetchProtected,
  kUndefinedInstruction,
  kInvalidState,   // a branch without the Thumb bit, a vector without it
  kInvalidReturn,  // a bad EXC_RETURN value
  kStackingError,  // an exception frame outside RAM
  kVectorFetch,    // the vector table cannot be read
  kBreakpoint,
  kUnsupported,   // an engine exception this model does not know
  kUnprivileged,  // unprivileged code reached the NVIC, SCB or SysTick
  kUnaligned,     // a multi-word access off a word boundary, or any under CCR.UNALIGN_TRP
  kDivideByZero,  // under CCR.DIV_0_TRP
};

const char* to_string(FaultKind kind);

struct CpuFault {
  FaultKind kind;
  std::uint32_t address;      // data or fetch address (0 when there is none)
  std::uint32_t pc;           // the instruction that faulted
  std::uint32_t instruction;  // its encoding: a 32-bit one as first << 16 | second halfword
  std::uint64_t cycle;
  bool lockup;  // raised where no fault handler can run: the core has stopped
  std::string describe() const;
};

// Sees the code the core runs, for instruction profiles: every block with the instructions
// counted for it, and each skipped stretch of an idle loop as a call for the loop's head.
class BlockListener {
 public:
  virtual void on_block(std::uint32_t address, std::uint64_t instructions) = 0;

 protected:
  ~BlockListener() = default;
};

enum class StopReason : std::uint8_t {
  kTarget,      // the cycle count reached the target
  kBusRequest,  // a bus access asked to stop (request_stop) before the target
  kReturned,    // a call started with begin_call() returned
  kLockup,      // the core locked up; cycles still advanced to the target
};

enum class Reg : std::uint8_t {
  kR0,
  kR1,
  kR2,
  kR3,
  kR4,
  kR5,
  kR6,
  kR7,
  kR8,
  kR9,
  kR10,
  kR11,
  kR12,
  kSp,
  kLr,
  kPc,
  kXpsr,
  kMsp,
  kPsp,
  kPrimask,
  kBasepri,
  kFaultmask,
  kControl,
  kApsr,  // the flags alone (N Z C V Q in bits 31:27)
};

}  // namespace sim
