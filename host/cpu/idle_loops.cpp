#include "cpu/idle_loops.h"

#include <algorithm>

#include "cpu/registers.h"

namespace sim {

void IdleLoops::read_registers(uc_engine* uc, Registers& out) {
  using Compared = regs::List<Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3, Reg::kR4, Reg::kR5, Reg::kR6,
                              Reg::kR7, Reg::kR8, Reg::kR9, Reg::kR10, Reg::kR11, Reg::kR12,
                              Reg::kSp, Reg::kLr, Reg::kXpsr>;
  static_assert(Compared::kCount == std::tuple_size_v<Registers>);
  Compared::read(uc, out);
}

void IdleLoops::read_registers(uc_engine* uc, std::uint16_t mask, Registers& out) {
  std::array<int, 16> ids{};
  std::array<void*, 16> values{};
  int count = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    if ((mask >> i & 1u) == 0) continue;
    ids[static_cast<std::size_t>(count)] = regs::engine_id(static_cast<Reg>(i));
    values[static_cast<std::size_t>(count)] = &out[i];
    ++count;
  }
  ids[static_cast<std::size_t>(count)] = regs::engine_id(Reg::kXpsr);
  values[static_cast<std::size_t>(count)] = &out[15];
  ++count;
  uc_reg_read_batch(uc, ids.data(), values.data(), count);
}

bool IdleLoops::repeats_at_head(std::uint32_t address, std::uint64_t cycles,
                                std::uint64_t instructions, std::uint16_t may_write,
                                uc_engine* uc) {
  // Memory is unchanged (no stores) and reads of the peripherals give the same values until
  // the next event: the same registers at the same head mean the same passes again.
  if (!armed_) {
    armed_ = true;
    head_ = address;
    visits_ = 0;
    away_ = 0;
    interval_ = 1;
    head_cycles_ = cycles;
    head_instructions_ = instructions;
    read_registers(uc, registers_);
    written_ = may_write;  // the head's own block runs next
    return false;
  }
  away_ = 0;
  // Registers are compared at the first visit, then ever less often while they keep
  // differing (a counting loop), which keeps such loops cheap and finds an idle loop after
  // one pass; equal registers some visits apart still mean the state repeats with that period.
  if (++visits_ < interval_) return false;
  visits_ = 0;
  // Only what the loop's blocks may have written can differ.
  Registers now = registers_;
  read_registers(uc, written_, now);
  if (now == registers_) {
    period_ = cycles - head_cycles_;
    period_instructions_ = instructions - head_instructions_;
    return period_ > 0 && period_instructions_ > 0;
  }
  registers_ = now;
  head_cycles_ = cycles;
  head_instructions_ = instructions;
  if (interval_ < 4096) interval_ *= 2;
  return false;
}

IdleLoops::Skip IdleLoops::skip(std::uint64_t cycles, std::uint64_t target,
                                std::uint64_t instructions, std::uint64_t instruction_target) {
  // Whole passes that end before the target: a read in a pass ending at the target itself
  // already sees the event due then.
  const std::uint64_t periods =
      cycles >= target || instructions >= instruction_target
          ? 0
          : std::min((target - cycles - 1) / period_,
                     (instruction_target - instructions - 1) / period_instructions_);
  const Skip skipped{head_, periods * period_, periods * period_instructions_};
  skipped_ += skipped.cycles;
  skipped_instructions_ += skipped.instructions;
  reset();
  return skipped;
}

}  // namespace sim
