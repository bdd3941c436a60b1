// The debugger's hold on the core: breakpoints and step ranges checked by the block hook,
// watchpoints by memory hooks that exist only while some are set.
#include <algorithm>
#include <array>

#include "cpu/cpu.h"
#include "cpu/thumb.h"

namespace sim {

void Cpu::set_breakpoints(std::vector<std::uint32_t> addresses) {
  for (std::uint32_t& a : addresses) a &= ~1u;
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  breakpoints_ = std::move(addresses);
  update_debugging();
}

void Cpu::set_step_range(std::uint32_t start, std::uint32_t end, unsigned exception) {
  range_start_ = start;
  range_end_ = end;
  range_exception_ = exception;
  update_debugging();
}

void Cpu::set_debug_enabled(bool enabled) {
  debug_enabled_ = enabled;
  update_debugging();
}

void Cpu::update_debugging() {
  debugging_ = debug_enabled_ && (!breakpoints_.empty() || range_end_ > range_start_);
  watching_ = debug_enabled_ && !watchpoints_.empty();
}

void Cpu::set_watchpoints(std::vector<Watchpoint> watchpoints) {
  watchpoints_ = std::move(watchpoints);
  const bool want_hooks = !watchpoints_.empty();
  if (want_hooks != !watch_hooks_.empty()) {
    if (want_hooks) {
      uc_hook hook;
      if (uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(on_watch), this, 1, 0) == UC_ERR_OK) {
        watch_hooks_.emplace_back(uc_, hook);
      }
    } else {
      for (const auto& [uc, hook] : watch_hooks_) uc_hook_del(uc, hook);
      watch_hooks_.clear();
    }
    // Memory hooks reach only code translated after them (dropping the translations of the
    // regions code runs from is far quicker than a full flush).
    uc_ctl_remove_cache(uc_, std::uint64_t{kFlashBase}, std::uint64_t{kFlashBase} + kFlashSize);
    uc_ctl_remove_cache(uc_, std::uint64_t{0}, std::uint64_t{kFlashSize});
    uc_ctl_remove_cache(uc_, std::uint64_t{kRamBase}, std::uint64_t{kRamBase} + kRamSize);
  }
  update_debugging();
}

void Cpu::on_watch(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                   void* self) {
  static_cast<Cpu*>(self)->watch_access(
      uc, type == UC_MEM_WRITE, static_cast<std::uint32_t>(address), static_cast<unsigned>(size));
}

void Cpu::watch_access(uc_engine* uc, bool write, std::uint32_t address, unsigned size) {
  if (!watching_ || debug_stop_) return;
  // An access through a bit-band alias reads or changes the byte holding its bit: watching
  // memory, the debugger sees it there (the chip's DWT would compare the alias address).
  std::uint32_t touched = address;
  if (in_ram_alias(address) || in_peripheral_alias(address)) {
    touched = bit_band_bit(address).byte;
    size = 1;
  }
  for (const Watchpoint& w : watchpoints_) {
    if (write ? !w.write : !w.read) continue;
    if (touched + size <= w.address || touched >= w.address + w.length) continue;
    // The engine's PC in a memory hook is where it last stored it, at or before the accessing
    // instruction, often the block's start or further back; its registers are those before
    // that instruction. The first instruction of the block from PC on whose access, worked
    // out from them, matches is the one.
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    pc &= ~1u;
    if (pc < block_.address || pc >= block_.address + block_.size) pc = block_.address;
    static const int ids[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    std::array<std::uint32_t, 16> regs{};
    void* pointers[15];
    for (std::size_t i = 0; i < 15; ++i) pointers[i] = &regs[i];
    uc_reg_read_batch(uc, const_cast<int*>(ids), pointers, 15);
    const std::uint16_t* code = memory_.code_at(block_.address);
    std::uint64_t index = 0;
    std::uint32_t at = 0;
    for (; block_.address + 2 * at < pc; ++index) at += thumb::is_32bit(code[at]) ? 2 : 1;
    for (std::uint64_t scan_index = index; 2 * at < block_.size; ++scan_index) {
      const std::uint16_t first = code[at];
      const std::uint16_t second = thumb::is_32bit(first) ? code[at + 1] : 0;
      regs[15] = block_.address + 2 * at;
      const auto access = thumb::memory_access(first, second, regs);
      if (access && access->write == write && address >= access->address &&
          address - access->address < access->size) {
        pc = regs[15];
        index = scan_index;
        break;
      }
      at += thumb::is_32bit(first) ? 2 : 1;
    }
    debug_stop_ = DebugStop{DebugStop::Kind::kWatchpoint, pc, std::max(touched, w.address), write,
                            instruction_start(static_cast<std::uint32_t>(index))};
    return;
  }
}

bool Cpu::debug_block(std::uint32_t address, std::uint32_t size, const BlockCache::Entry& entry) {
  // The first place in this block to stop before: its start, a breakpoint inside it, or the
  // end of the step range when the block runs past it.
  std::uint32_t stop_at = 0xFFFF'FFFF;
  DebugStop::Kind kind = DebugStop::Kind::kBreakpoint;
  const bool ranged = range_end_ > range_start_ &&
                      (range_exception_ == kAnyLevel || system_.current() == range_exception_);
  if (ranged) {
    if (address < range_start_ || address >= range_end_) {
      stop_at = address;
      kind = DebugStop::Kind::kOutOfRange;
    } else if (address + size > range_end_) {
      stop_at = range_end_;
      kind = DebugStop::Kind::kOutOfRange;
    }
  }
  const auto first = std::lower_bound(breakpoints_.begin(), breakpoints_.end(), address);
  if (first != breakpoints_.end() && *first < address + size && *first <= stop_at) {
    stop_at = *first;
    kind = DebugStop::Kind::kBreakpoint;
  }
  if (stop_at == 0xFFFF'FFFF) return false;
  if (stop_at == address) {
    debug_stop_ = DebugStop{kind, address, 0, false, cycles_};
    resume_pc_ = address;
    stop_engine(Halt::kBoundary);
    return true;
  }
  std::uint64_t index = 0;
  const std::uint16_t* code = memory_.code_at(address);
  for (std::uint32_t at = 0; address + 2 * at < stop_at; ++index) {
    at += thumb::is_32bit(code[at]) ? 2 : 1;
  }
  // The run ends before it anyway.
  if (instructions_ + index > instruction_target_) return false;
  const std::int32_t lead = lead_cycles(address, entry);
  const thumb::PrefixTiming prefix = thumb::prefix_timing(code, static_cast<std::uint32_t>(index));
  const std::int64_t start =
      static_cast<std::int64_t>(cycles_) + lead -
      body_wait(entry.in_flash, address, entry.size, entry.literal_loads) +
      body_wait(entry.in_flash, address, stop_at - address, prefix.literal_loads) + prefix.cycles;
  if (start >= static_cast<std::int64_t>(target_)) return false;
  instruction_target_ = instructions_ + index;
  debug_stop_ = DebugStop{kind, stop_at, 0, false, static_cast<std::uint64_t>(start)};
  refuse_block(address, entry, lead);
  return true;
}

void Cpu::program_flash(std::uint32_t address, const void* data, std::uint32_t size) {
  if (!write_memory(address, data, size)) return;
  // A block that starts before the bytes written can hold them: every block is decoded anew.
  blocks_.clear();
  block_.entry = nullptr;
  uc_ctl_remove_cache(uc_, std::uint64_t{kFlashBase}, std::uint64_t{kFlashBase} + kFlashSize);
  uc_ctl_remove_cache(uc_, std::uint64_t{0}, std::uint64_t{kFlashSize});
}

}  // namespace sim
