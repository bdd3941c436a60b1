// Each block as the engine starts it: counted with its cycles (fetch, refill, wait states and
// pipelining), refused when it would cross the target (landing.cpp stops inside it), skipped
// through as an idle loop, and told to the block listener.
#include <algorithm>

#include "cpu/cpu.h"
#include "cpu/registers.h"
#include "cpu/thumb.h"

namespace sim {

void Cpu::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->block(static_cast<std::uint32_t>(address), size);
}

void Cpu::block(std::uint32_t address, std::uint32_t size) {
  // First: the engine has translated this block, whatever the hook decides below.
  memory_.note_code(address, size);
  if (debug_stop_ && !cutting_) {  // a watchpoint hit in the block before
    resume_pc_ = address;
    stop_engine(Halt::kBoundary);
    return;
  }
  if (flash_attention_ && flash_block(address)) return;
  // The engine keeps all eight bits of BASEPRI; this part implements the top four. An MSR
  // ends the engine's block, so the next block reads what the chip would.
  if (masks_changed_) {
    std::uint32_t basepri = 0;
    uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &basepri);
    if ((basepri & 0x0F) != 0) {
      basepri &= 0xF0;
      uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &basepri);
    }
  }
  if ((stop_requested_ && cycles_ >= defer_until_) ||
      (poll_masks_ && masks_changed_ && masks_allow_pending())) {
    resume_pc_ = address;
    stop_engine(Halt::kBoundary);
    return;
  }
  // After the checks above: an interrupt raised by the routine's last block is taken
  // before the return counts as done.
  if (call_ && CoreMemory::in_trap(address)) {
    call_done_ = true;
    resume_pc_ = address;
    stop_engine(Halt::kReturned);
    return;
  }
  BlockCache::Entry& entry = blocks_.entry(address, size, memory_);
  if ((entry.checks || (unaligned_trap_ && entry.unaligned_checks)) && !entry.checks_hooked &&
      !cutting_ && !hook_checks(address, entry)) {
    return;
  }
  if (debugging_ && !cutting_ && debug_block(address, size, entry)) return;
  const std::int32_t lead = lead_cycles(address, entry);
  // The whole block runs when its last instruction starts before the target.
  const auto crosses = [&] {
    if (cycles_ >= target_ || instructions_ + entry.instructions > instruction_target_) {
      return true;
    }
    if (entry.instructions == 1) return false;
    const std::int64_t last_start =
        static_cast<std::int64_t>(cycles_) + lead -
        body_wait(entry.in_flash, address, entry.size, entry.literal_loads) +
        body_wait(entry.in_flash, address, entry.last_offset,
                  entry.literal_loads - (entry.last_literal ? 1 : 0)) +
        (entry.cycles - entry.last_cycles);
    return last_start >= static_cast<std::int64_t>(target_);
  };
  if (!cutting_ && crosses()) {
    refuse_block(address, entry, lead);
    return;
  }
  const std::uint64_t cost =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(lead) + entry.cycles);
  // The time of a device access that cannot be placed on its instruction.
  block_.end = cutting_ ? landing_.block_end : cycles_ + cost;
  if (idle_.enabled() && !cutting_) {
    if (!entry.register_only) {
      idle_.reset();
    } else if (idle_.repeats(address, cycles_, instructions_, uc_)) {
      // The loop repeats unchanged: skip its passes up to the target and go on with this
      // block, its head, without stopping the engine.
      skip_idle_passes();
      if (crosses()) {
        refuse_block(address, entry, lead);
        return;
      }
      block_.end = cycles_ + cost;
    }
  }
  block_.lead = lead;
  block_.body_wait = body_wait(entry.in_flash, address, entry.size, entry.literal_loads);
  block_.extra = 0;
  block_.instructions = instructions_;
  block_.address = address;
  block_.size = size;
  block_.start = cycles_;
  block_.start_known = entry.fault_ambiguous;
  block_.entry = &entry;
  block_.next_device_access = 0;
  block_.last_access = cycles_;
  if (entry.fault_ambiguous) regs::Core::read(uc_, block_.start_registers);
  masks_changed_ = entry.masks_may_change;
  if (entry.signals_event) event_ = true;
  cycles_ += cost;
  instructions_ += entry.instructions;
  block_.fetch_before = fetch_;
  fetch_ = Fetch{address + size, false, entry.last_memory, entry.last_loaded};
  if (block_listener_) {
    tell_listener();
    untold_ = entry.instructions;
  }
  stack_.account(entry.lowest_sp_offset, entry.sp_written_otherwise, [this] {
    std::uint32_t sp = 0;
    uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
    return sp;
  });
}

std::int32_t Cpu::lead_cycles(std::uint32_t address, const BlockCache::Entry& entry) const {
  const auto wait = static_cast<std::int32_t>(entry.in_flash ? flash_wait_states_ : 0);
  // The waits inside the block: each literal load, and each line after the first without
  // the prefetch buffer.
  std::int32_t lead = static_cast<std::int32_t>(
      body_wait(entry.in_flash, address, entry.size, entry.literal_loads));
  if (address != fetch_.next) {
    // Out of sequence: the pipeline refills (unless an exception did), the first line waits.
    if (!fetch_.refilled) lead += static_cast<std::int32_t>(entry.refill);
    return lead + wait;
  }
  if (!prefetch_ && entry.starts_line) lead += wait;
  if (entry.first_memory && fetch_.last_memory &&
      (fetch_.last_loaded & entry.first_address_registers) == 0) {
    --lead;  // pipelined with the load or store that ended the block before
  }
  return lead;
}

std::uint32_t Cpu::body_wait(bool in_flash, std::uint32_t address, std::uint32_t bytes,
                             std::uint32_t literal_loads) const {
  if (!in_flash || bytes == 0) return 0;
  const std::uint32_t lines = prefetch_ ? 0 : (address + bytes - 1) / 8 - address / 8;
  return flash_wait_states_ * (literal_loads + lines);
}

std::uint64_t Cpu::instruction_start(std::uint32_t index) const {
  // The fetch and refill before the first instruction are its own.
  if (index == 0) return block_.start;
  const std::uint16_t* code = memory_.code_at(block_.address);
  const thumb::PrefixTiming prefix = thumb::prefix_timing(code, index);
  const std::uint32_t bytes =
      thumb::instruction_address(code, block_.address, index) - block_.address;
  return prefix_end(bytes, prefix.literal_loads, prefix.cycles);
}

std::uint64_t Cpu::prefix_end(std::uint32_t bytes, std::uint32_t literal_loads,
                              std::uint32_t cycles) const {
  // The lead holds the whole block's waits; the prefix's own replace them.
  const std::int64_t ran = block_.lead - static_cast<std::int64_t>(block_.body_wait) +
                           body_wait(CoreMemory::flash_offset(block_.address) >= 0, block_.address,
                                     bytes, literal_loads) +
                           static_cast<std::int64_t>(cycles);
  return block_.start + static_cast<std::uint64_t>(std::max<std::int64_t>(ran, 0)) + block_.extra;
}

void Cpu::rewind_block(std::uint32_t done) {
  const std::uint16_t* code = memory_.code_at(block_.address);
  const thumb::PrefixTiming prefix = thumb::prefix_timing(code, done);
  cycles_ = instruction_start(done);
  instructions_ = block_.instructions + done;
  fetch_ = done == 0 ? block_.fetch_before
                     : Fetch{thumb::instruction_address(code, block_.address, done), false,
                             prefix.last_memory, prefix.last_loaded};
  untold_ = done;
}

void Cpu::tell_listener() {
  if (untold_ == 0) return;
  block_listener_->on_block(block_.address, untold_);
  untold_ = 0;
}

void Cpu::skip_idle_passes() {
  const IdleLoops::Skip skipped = idle_.skip(cycles_, target_, instructions_, instruction_target_);
  cycles_ += skipped.cycles;
  instructions_ += skipped.instructions;
  if (block_listener_ && skipped.instructions > 0) {
    tell_listener();
    block_listener_->on_block(skipped.head, skipped.instructions);
  }
}

}  // namespace sim
