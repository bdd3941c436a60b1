// A few straight Thumb instructions stepped on the host, for landings inside a block: most
// land in an idle loop of loads, compares and arithmetic, which is cheaper to step here than
// to hand to an engine. Anything else is left to the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim::thumb {

// R0-R12, SP (13) and LR (14), and the flags N Z C V in bits 31:28 (as APSR holds them).
struct Core {
  std::array<std::uint32_t, 15> r{};
  std::uint32_t flags = 0;
  bool operator==(const Core&) const = default;
};

// Plain memory the loads may read (flash, SRAM); false for any other address.
class Memory {
 public:
  virtual bool read(std::uint32_t address, void* out, std::uint32_t size) const = 0;
  // Whether a store may go to [address, address + size) with no effect but the bytes
  // written (SRAM); none may by default.
  virtual bool writable(std::uint32_t /*address*/, std::uint32_t /*size*/) const { return false; }

 protected:
  ~Memory() = default;
};

// The stores of a stepped prefix, oldest first, for the caller to make once it has them all.
struct Stores {
  struct Store {
    std::uint32_t address;
    std::uint32_t value;  // the low `size` bytes go, least significant first
    std::uint32_t size;
  };
  std::array<Store, 4> list{};
  std::size_t count = 0;
};

// Steps the `count` instructions at `address` (`code` points at the first halfword) outside
// an IT block: 16-bit data processing, moves, loads of naturally aligned data from plain
// memory and, given `stores`, single stores of naturally aligned data to writable memory.
// Returns false, with `core` unchanged, when one of them is anything else (a branch, a 32-bit
// instruction, a shift by register, an access elsewhere, a load of what a store before it
// wrote...).
bool step_straight(const std::uint16_t* code, std::uint32_t address, std::uint32_t count,
                   Core& core, const Memory& memory, Stores* stores = nullptr);

}  // namespace sim::thumb
