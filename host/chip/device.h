// The interface every memory-mapped peripheral model offers to the bus.
#pragma once

#include <cstdint>

#include "core/line.h"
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
  // What a read at `offset` would return now, with none of its side effects (a debugger's
  // look at a register); 0 where no register answers.
  virtual std::uint32_t peek(std::uint32_t offset, unsigned size, Picos now) const = 0;

  // Time of the model's next internal change (a flag rising, a frame ending), or kNever.
  // The board runs the CPU no further than the earliest of these before calling advance().
  virtual Picos next_event() const { return kNever; }
  // Carry out every internal change due at or before `now`.
  virtual void advance(Picos /*now*/) {}

  // Inputs from the reset and clock controller. The clock the block runs on, each time its
  // frequency changes (the block keeps its state across the change).
  virtual void set_clock(std::uint32_t /*hz*/, Picos /*now*/) {}
  // The block's reset: registers and internal state to their reset values, the clock it was
  // last given and what the board drives into it kept. What it drives is not pushed: whoever
  // resets it drives its lines anew from the reset state.
  virtual void reset() = 0;
  // A system reset of a block in the backup domain: its bus interface alone.
  virtual void reset_interface(Picos /*now*/) {}

  // The interrupt requests the block drives, in the order of its memory-map row's lines.
  virtual Line<bool>* interrupt(unsigned /*index*/) { return nullptr; }
  virtual bool interrupt_level(unsigned /*index*/) const { return false; }

  // Whether the block answered the last register write with a bus error (a wrong flash key);
  // asking clears it.
  virtual bool take_write_error() { return false; }

  // The DMA requests the block raises, by the index its rows of the request map give
  // (board/memory_map.h): each a level with the time it changes.
  virtual Line<bool, Picos>* dma_request(unsigned /*index*/) { return nullptr; }
  virtual bool dma_request_level(unsigned /*index*/) const { return false; }
};

}  // namespace sim
