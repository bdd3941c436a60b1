// What the core tells its owner as it runs: exceptions and faults, and the code it runs.
#pragma once

#include <cstdint>

#include "cpu/fault.h"

namespace sim {

class CpuObserver {
 public:
  virtual void on_exception_entry(unsigned /*exception*/, bool /*tail_chained*/,
                                  std::uint64_t /*cycle*/) {}
  virtual void on_exception_return(unsigned /*exception*/, std::uint64_t /*cycle*/) {}
  virtual void on_fault(const CpuFault& /*fault*/) {}

 protected:
  ~CpuObserver() = default;
};

// Sees the code the core runs, for instruction profiles: every block with the instructions
// counted for it, and each skipped stretch of an idle loop as a call for the loop's head.
class BlockListener {
 public:
  virtual void on_block(std::uint32_t address, std::uint64_t instructions) = 0;

 protected:
  ~BlockListener() = default;
};

}  // namespace sim
