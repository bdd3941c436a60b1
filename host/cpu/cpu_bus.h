// The core's side of the board's bus.
#pragma once

#include <cstdint>

namespace sim {

// The peripheral address space as the core sees it. `cycles` is the cycle count at the data
// phase of the instruction making the access (the last cycle of it): the time at which the
// owner's models see it. An access that changes what the owner must act on asks the core to
// stop at the block's end (Cpu::request_stop, or an interrupt line raised with
// Cpu::set_irq_line). Accesses to the peripheral bit-band alias come with their alias address,
// for the bus to carry out.
class CpuBus {
 public:
  virtual std::uint32_t bus_read(std::uint32_t address, unsigned size, std::uint64_t cycles) = 0;
  virtual void bus_write(std::uint32_t address, std::uint32_t value, unsigned size,
                         std::uint64_t cycles) = 0;
  // A store to flash or to the option bytes, for the flash interface to program: false when
  // it is answered with a bus error (the core then faults on it as on any store to flash).
  virtual bool flash_write(std::uint32_t /*address*/, std::uint32_t /*value*/, unsigned /*size*/,
                           std::uint64_t /*cycles*/) {
    return false;
  }

 protected:
  ~CpuBus() = default;
};

}  // namespace sim
