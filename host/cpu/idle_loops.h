// Idle-loop skipping: a loop whose head comes back with the same registers, through nothing
// but register-only blocks (no stores) and side-effect-free reads, repeats unchanged until the
// next event of the owner's models, which is never before the run's target. Its passes up to
// the target are skipped instead of run.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>

namespace sim {

class IdleLoops {
 public:
  struct Skip {
    std::uint32_t head;    // the loop's first instruction
    std::uint64_t cycles;  // the passes skipped
    std::uint64_t instructions;
  };

  void set_enabled(bool enabled) { enabled_ = enabled; }
  bool enabled() const { return enabled_; }
  // Something happened that a loop must not be skipped over (a store, a stop, an exception).
  void reset() {
    armed_ = false;
    quiet_ = 0;
  }
  // At the start of a register-only block at `address`, `cycles` and `instructions` into the
  // run, which may write the core registers in `may_write` (R0-R14, one bit each): true once
  // the loop through it is known to repeat.
  bool repeats(std::uint32_t address, std::uint64_t cycles, std::uint64_t instructions,
               std::uint16_t may_write, uc_engine* uc) {
    written_ = static_cast<std::uint16_t>(written_ | may_write);
    // Most calls end here: too few quiet blocks yet, or away from the head.
    if (!armed_ && ++quiet_ < 4) return false;
    if (armed_ && address != head_) {
      if (++away_ > 256) reset();  // not a loop after all: pick a new head later
      return false;
    }
    return repeats_at_head(address, cycles, instructions, may_write, uc);
  }
  // The whole passes of the repeating loop that end before `target`, from `cycles`, and
  // before the instruction count reaches `instruction_target`.
  Skip skip(std::uint64_t cycles, std::uint64_t target, std::uint64_t instructions,
            std::uint64_t instruction_target);

  // Cycles and instructions skipped so far.
  std::uint64_t skipped() const { return skipped_; }
  std::uint64_t skipped_instructions() const { return skipped_instructions_; }
  void set_skipped(std::uint64_t cycles, std::uint64_t instructions) {
    skipped_ = cycles;
    skipped_instructions_ = instructions;
  }

 private:
  // R0-R14 and xPSR.
  using Registers = std::array<std::uint32_t, 16>;
  static void read_registers(uc_engine* uc, Registers& out);
  // xPSR and those of R0-R14 in `mask`, into their places in `out`.
  static void read_registers(uc_engine* uc, std::uint16_t mask, Registers& out);
  bool repeats_at_head(std::uint32_t address, std::uint64_t cycles, std::uint64_t instructions,
                       std::uint16_t may_write, uc_engine* uc);

  bool enabled_ = true;
  bool armed_ = false;
  std::uint32_t quiet_ = 0;  // register-only blocks in a row before arming
  std::uint32_t head_ = 0;
  std::uint32_t visits_ = 0;
  std::uint32_t away_ = 0;
  std::uint32_t interval_ = 16;  // visits between comparisons; doubles while they differ
  std::uint64_t head_cycles_ = 0;
  std::uint64_t head_instructions_ = 0;
  std::uint64_t period_ = 0;
  std::uint64_t period_instructions_ = 0;
  std::uint64_t skipped_ = 0;
  std::uint64_t skipped_instructions_ = 0;
  Registers registers_{};
  // The registers the blocks run since the head's registers were read may have written: the
  // others are as they were read.
  std::uint16_t written_ = 0;
};

}  // namespace sim
