// Just enough Thumb-2 decoding for the CPU layer: instruction lengths (for exact counting),
// which blocks can change nothing but registers (for idle detection), how far a block may
// lower SP (for the stack high-water mark) and which memory a load or store touches (to find
// the instruction behind a data fault).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sim::thumb {

inline bool is_32bit(std::uint16_t first) {
  return (first >> 11) >= 0x1D;
}

struct BlockFacts {
  std::uint32_t instructions = 0;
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
// raise: LDM, STM, LDRD, STRD and exclusives need a word-aligned address whatever CCR says;
// halfword and word loads and stores a natural one under CCR.UNALIGN_TRP; divides a
// non-zero divisor under CCR.DIV_0_TRP. Stack-pointer and PC-relative forms are left out:
// their addresses are aligned.
enum class Check : std::uint8_t { kNone, kWordAligned, kNaturallyAligned, kDivisor };
Check check_before(std::uint16_t first, std::uint16_t second);

// A hint the engine ends its block after (YIELD, WFE; either width).
enum class Hint : std::uint8_t { kNone, kYield, kWfe };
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

// Core registers an instruction may write (a superset is fine: it only makes the fault
// search prefer later candidates).
std::uint16_t written_registers(std::uint16_t op, std::uint16_t hw2);

}  // namespace sim::thumb
