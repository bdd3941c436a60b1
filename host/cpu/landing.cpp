// Landing inside a block: run() never executes past its target, so a block that would cross
// it is refused and its first instructions are run alone. Most landings fall in an idle loop
// of loads, compares and arithmetic: those prefixes are stepped on the host, on the registers
// as the engine holds them, with no engine run at all. Any other prefix (a store, a branch, an
// IT block, code in RAM) runs on the engine, translated cut short at the landing address.
#include <algorithm>
#include <stdexcept>

#include "cpu/cpu.h"
#include "cpu/registers.h"
#include "cpu/thumb.h"
#include "cpu/thumb_step.h"

namespace sim {

namespace {

constexpr std::uint32_t kXpsrIt = 0x0600'FC00u;  // IT[1:0] in 26:25, IT[7:2] in 15:10

// The core's memory as the stepper reads it while watchpoints are set: a read one of them
// covers is refused, so that the prefix runs on the engine, whose memory hooks see it.
class WatchedMemory : public thumb::Memory {
 public:
  WatchedMemory(const thumb::Memory& memory, const std::vector<Cpu::Watchpoint>& watched)
      : memory_(memory), watched_(watched) {}
  bool read(std::uint32_t address, void* out, std::uint32_t size) const override {
    for (const Cpu::Watchpoint& w : watched_) {
      if (w.read && address < w.address + w.length && w.address < address + size) return false;
    }
    return memory_.read(address, out, size);
  }

 private:
  const thumb::Memory& memory_;
  const std::vector<Cpu::Watchpoint>& watched_;
};

bool opens_it_block(std::uint16_t halfword) {
  return (halfword & 0xFF00u) == 0xBF00u && (halfword & 0x000Fu) != 0;
}

}  // namespace

// The block at `address` would cross the target: stop before it, to land inside it, after
// the instructions that start before the target (or the instruction limit).
void Cpu::refuse_block(std::uint32_t address, const BlockCache::Entry& entry, std::int32_t lead) {
  resume_pc_ = address;
  if (cycles_ >= target_ || instructions_ >= instruction_target_) {
    stop_engine(Halt::kBoundary);
    return;
  }
  const std::uint16_t* code = memory_.code_at(address);
  const bool flash = CoreMemory::flash_offset(address) >= 0;
  const std::int64_t start =
      static_cast<std::int64_t>(cycles_) + lead -
      static_cast<std::int64_t>(body_wait(flash, address, entry.size, entry.literal_loads));
  const std::uint64_t room = instruction_target_ - instructions_;
  thumb::PrefixTiming prefix;
  std::uint32_t at = 0;
  std::uint32_t count = 0;
  std::int64_t ran = 0;  // the cycles of the first `count`, lead included
  for (;;) {
    const std::uint16_t first = code[at];
    prefix.add(first, thumb::is_32bit(first) ? code[at + 1] : 0);
    at += thumb::is_32bit(first) ? 2 : 1;
    ++count;
    ran = start - static_cast<std::int64_t>(cycles_) + prefix.cycles +
          body_wait(flash, address, 2 * at, prefix.literal_loads);
    if (count >= room || count + 1 >= entry.instructions ||
        static_cast<std::int64_t>(cycles_) + ran >= static_cast<std::int64_t>(target_)) {
      break;
    }
  }
  landing_.at = address + 2 * at;
  landing_.count = count;
  landing_.cycles = static_cast<std::uint64_t>(std::max<std::int64_t>(ran, 0));
  landing_.last_memory = prefix.last_memory;
  landing_.last_loaded = prefix.last_loaded;
  landing_.block_end =
      cycles_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(lead) + entry.cycles);
  block_.start = cycles_;
  stop_engine(Halt::kLand);
}

bool Cpu::step_prefix(CoreRegisters& core, std::uint64_t count) const {
  thumb::Core stepped;
  for (std::size_t i = 0; i < stepped.r.size(); ++i) stepped.r[i] = core[i];
  stepped.flags = core[15];
  const WatchedMemory watched(memory_, watchpoints_);
  const thumb::Memory& memory = watching_ ? static_cast<const thumb::Memory&>(watched) : memory_;
  if (!thumb::step_straight(memory_.code_at(resume_pc_), resume_pc_,
                            static_cast<std::uint32_t>(count), stepped, memory)) {
    return false;
  }
  for (std::size_t i = 0; i < stepped.r.size(); ++i) core[i] = stepped.r[i];
  core[15] = stepped.flags;
  return true;
}

void Cpu::land() {
  const std::uint64_t into = landing_.count;
  const std::uint32_t prefix = landing_.at - resume_pc_;
  bool steppable = CoreMemory::flash_offset(resume_pc_) >= 0 && (reg(Reg::kXpsr) & kXpsrIt) == 0;
  if (steppable) {
    const std::uint16_t* code = memory_.code_at(resume_pc_);
    for (std::uint32_t at = 0; 2 * at < prefix && steppable;) {
      steppable = !opens_it_block(code[at]);
      at += thumb::is_32bit(code[at]) ? 2 : 1;
    }
  }
  if (steppable) {
    CoreRegisters before;
    regs::Core::read(uc_, before);
    // Loads stepped here would escape the watchpoints' hooks.
    if (CoreRegisters after = before; step_prefix(after, into)) {
      // As the block hook does for a whole block.
      const thumb::BlockFacts facts = thumb::analyse_block(memory_.code_at(resume_pc_), prefix);
      stack_.account(facts.lowest_sp_offset, facts.sp_written_otherwise,
                     [&before] { return before[13]; });
      regs::Core::write_changed(uc_, after, before);
      cycles_ += landing_.cycles;
      instructions_ += into;
      fetch_ = Fetch{landing_.at, false, landing_.last_memory, landing_.last_loaded};
      if (block_listener_) {
        tell_listener();
        block_listener_->on_block(resume_pc_, into);
      }
      resume_pc_ = landing_.at;
      // A side effect inside the cut block is acted on at the block's end, where the run
      // without this stop would have acted on it.
      if (stop_requested_) defer_until_ = landing_.block_end;
      return;
    }
  }
  cut_on_engine();
}

// The engine translates the block anew, cut short at the landing address, and runs it; the
// block hook counts it. The cut translation is dropped again on both sides.
void Cpu::cut_on_engine() {
  const std::uint64_t at = landing_.at;
  const std::uint64_t landed = instructions_ + landing_.count;
  cutting_ = true;
  halt_ = Halt::kNone;
  store_ends_cut_ = false;
  uc_ctl_remove_cache(uc_, at, at + 1);
  const uc_err err = uc_emu_start(uc_, resume_pc_ | 1u, at, 0, 0);
  if (flash_undo_) undo_flash_store();
  uc_ctl_remove_cache(uc_, at, at + 1);
  cutting_ = false;
  if (err != UC_ERR_OK) {
    handle_engine_error(err);
    return;
  }
  if (halt_ == Halt::kFault) {
    raise_fault(fault_kind_, fault_pc_, fault_pc_);
    return;
  }
  if (halt_ == Halt::kAccess) {
    after_access_stop();
    return;
  }
  if (instructions_ != landed) {
    throw std::logic_error("cpu: landing inside a block missed its target");
  }
  resume_pc_ = landing_.at;
  // A store that asked for a stop right after it, and is the cut block's last instruction,
  // is acted on here, as it would have been inside the whole block.
  if (stop_requested_ && !store_ends_cut_) defer_until_ = landing_.block_end;
}

}  // namespace sim
