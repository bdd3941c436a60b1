// Just enough Thumb-2 decoding for the CPU layer: instruction lengths (for exact counting),
// cycle costs (for the core's timing), which blocks can change nothing but registers (for idle
// detection), how far a block may lower SP (for the stack high-water mark) and which memory a load
// or store touches (to find the instruction behind a data fault).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sim::thumb {

inline bool is_32bit(std::uint16_t first) {
  return (first >> 11) >= 0x1D;
}

// An instruction's cycles on the Cortex-M3 with zero wait states (TRM r1p1 18.2), without
// the pipeline refill after a taken branch: that one is charged where the core fetches
// out of sequence. Loads and stores single take 2, and 1 after a neighbouring one.
struct Timing {
  std::uint32_t cycles = 1;
  bool memory_single = false;  // a load or store single (pipelines with its neighbour)
  bool literal = false;        // a PC-relative load: a data read from the code's memory
  bool divide = false;         // UDIV or SDIV: 2 here, the rest from the operands
  std::uint16_t address_registers = 0;
  std::uint16_t loaded = 0;  // registers a load writes
};
Timing timing(std::uint16_t first, std::uint16_t second);

// The first `count` instructions of a block as it runs them straight.
struct PrefixTiming {
  std::uint32_t cycles = 0;
  bool last_memory = false;  // the last of them is a load or store single
  std::uint16_t last_loaded = 0;
  std::uint32_t literal_loads = 0;
  // The next instruction runs.
  void add(std::uint16_t first, std::uint16_t second);
};
PrefixTiming prefix_timing(const std::uint16_t* code, std::uint32_t count);

// The cycles UDIV or SDIV takes: 2 to 12 by the quotient's significant bits (the divider
// ends early on small quotients; TRM r1p1 18.2).
std::uint32_t divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed);

struct BlockFacts {
  std::uint32_t instructions = 0;
  // Zero-wait-state cycles run straight through, the first instruction not pipelined.
  std::uint32_t cycles = 0;
  std::uint32_t last_cycles = 0;  // of its last instruction
  std::uint32_t last_offset = 0;  // where it starts, in bytes into the block
  bool last_literal = false;
  std::uint32_t literal_loads = 0;
  // The first instruction pipelines with a load or store single just before the block,
  // unless that one loaded a register it takes its address from.
  bool first_memory = false;
  std::uint16_t first_address_registers = 0;
  bool last_memory = false;
  std::uint16_t last_loaded = 0;
  bool first_wide = false;  // a 32-bit first instruction (a refill of two fetches when unaligned)
  // Loads and stores that may reach a device (their address is not from SP or PC): how many
  // (at most 255), and the first few with what their time needs.
  struct DeviceAccess {
    std::uint16_t index = 0;
    std::uint16_t at = 0;            // halfwords into the block
    std::uint16_t end = 0;           // halfwords into the block after it
    std::uint8_t literal_loads = 0;  // up to and including it
    bool write = false;
    bool multiple = false;  // LDM, STM, LDRD, STRD: more than one access
    // Its address comes from the registers of the one before, unchanged since: both reach
    // the same device, or neither does.
    bool same_base = false;
    // Its address is built inside the block from immediates (MOV, MOVW, MOVT).
    bool address_known = false;
    std::uint8_t size = 0;     // bytes, with a known address
    std::uint32_t cycles = 0;  // zero-wait-state cycles through it
    std::uint32_t address = 0;
  };
  static constexpr std::size_t kDeviceAccessesKept = 4;
  std::uint8_t device_accesses = 0;
  std::array<DeviceAccess, kDeviceAccessesKept> device_access{};
  // No store, no special-register write, no SVC/BKPT/WFI: the block changes only core
  // registers (and reads memory).
  bool register_only = true;
  // Lowest SP reached inside the block relative to SP at its start (<= 0), counting pushes
  // and immediate SP decrements.
  std::int32_t lowest_sp_offset = 0;
  // SP is written in a way the decoder does not follow (MOV SP, Rn; LDR SP, ...).
  bool sp_written_otherwise = false;
  // A CPS or MSR may change PRIMASK, BASEPRI or FAULTMASK.
  bool masks_may_change = false;
  // An SEV sets the event register.
  bool signals_event = false;
  // A register an access takes its address from is written before a later access: a data
  // fault's registers alone cannot tell which of the two faulted.
  bool fault_ambiguous = false;
  // Some instruction needs a check before it runs (check_before), always or only under
  // CCR.UNALIGN_TRP.
  bool checks = false;
  bool unaligned_checks = false;
};

// What an instruction needs checked before it runs, for the usage faults the engine does not
// raise: LDM, STM, LDRD, STRD and exclusives need an address aligned to their size (a word;
// a halfword for LDREXH and STREXH) whatever CCR says; halfword and word loads and stores a natural
// one under CCR.UNALIGN_TRP; divides a non-zero divisor under CCR.DIV_0_TRP. Stack-pointer and
// PC-relative forms are left out: their addresses are aligned.
enum class Check : std::uint8_t {
  kNone,
  kWordAligned,
  kHalfwordAligned,
  kExclusive,  // LDREXB, STREXB: no alignment, but the local monitor
  kNaturallyAligned,
  kDivisor
};
Check check_before(std::uint16_t first, std::uint16_t second);

// A hint the engine ends its block after (YIELD, WFE; either width).
enum class Hint : std::uint8_t { kNone, kYield, kWfe };

// LDREX, LDREXB, LDREXH (a load) and STREX, STREXB, STREXH (a store, with the register its
// status goes to).
struct Exclusive {
  enum class Kind : std::uint8_t { kNone, kLoad, kStore };
  Kind kind = Kind::kNone;
  unsigned status = 0;
};
Exclusive exclusive(std::uint16_t first, std::uint16_t second);
Hint hint(std::uint16_t first, std::uint16_t second);

// `code` points at the block's first halfword; `size` is its length in bytes.
BlockFacts analyse_block(const std::uint16_t* code, std::uint32_t size);

// Address of the `index`-th instruction of a block (0 = the first).
std::uint32_t instruction_address(const std::uint16_t* code, std::uint32_t address,
                                  std::uint32_t index);

struct Access {
  std::uint32_t address;
  std::uint32_t size;  // bytes
  bool write;
  std::uint16_t address_registers = 0;  // registers the address is computed from
};

// The memory range a load or store touches, computed from the register values `regs`
// (R0-R15, with R15 the instruction's own address); nullopt for other instructions.
std::optional<Access> memory_access(std::uint16_t first, std::uint16_t second,
                                    const std::array<std::uint32_t, 16>& regs);

// The registers a load or store computes its address from (0 for other instructions).
std::uint16_t address_registers(std::uint16_t op, std::uint16_t hw2);

// Core registers an instruction may write (a superset is fine: it only makes the fault
// search prefer later candidates).
std::uint16_t written_registers(std::uint16_t op, std::uint16_t hw2);

}  // namespace sim::thumb
