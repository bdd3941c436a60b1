// A fault the core took or locked up on, as the owner and the debugger are told of it.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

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
  kUnsupported,     // an engine exception this model does not know
  kUnprivileged,    // unprivileged code reached the NVIC, SCB or SysTick
  kUnaligned,       // a multi-word access off a word boundary, or any under CCR.UNALIGN_TRP
  kDivideByZero,    // under CCR.DIV_0_TRP
  kSvcEscalated,    // an SVC at an execution priority that masks SVCall: HardFault, FORCED
  kImpreciseWrite,  // a buffered store to unmapped memory: taken after it, no BFAR
  kWriteRefused,    // an unbuffered store a peripheral answered with a bus error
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

}  // namespace sim
