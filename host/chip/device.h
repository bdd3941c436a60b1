// The interface every memory-mapped peripheral model offers to the bus.
#pragma once

#include <cstdint>

#include "core/time.h"

namespace sim {

// A register block. Where it sits on the bus is the board's business: offsets are from the block's
// base; `size` is the access width in bytes (1, 2 or 4). Every call carries the virtual time at
// which the access happens, so a model needs no clock of its own and stays a plain copyable value
// (snapshots copy it).
class Device {
 public:
  virtual ~Device() = default;

  virtual std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) = 0;
  // Whether a register answers at `offset`; the bus reports the others as unmodelled.
  virtual bool has_register(std::uint32_t offset) const = 0;

  // Time of the model's next internal change (a flag rising, a frame ending), or kNever.
  // The board runs the CPU no further than the earliest of these before calling advance().
  virtual Picos next_event() const { return kNever; }
  // Carry out every internal change due at or before `now`.
  virtual void advance(Picos /*now*/) {}
};

}  // namespace sim
