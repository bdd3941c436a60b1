#include "gdb/target.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "gdb/packet.h"
#include "gdb/target_parts.h"
namespace sim::gdb {
namespace {

// Live runs go in steps of this much virtual time, so a snapshot can be taken between them
// and an interrupt is seen soon.
constexpr Picos kChunk = kPicosPerMilli;
// Forward moves inside the history go in steps of this many cycles.
constexpr std::uint64_t kPastChunk = 4'000'000;

// Flash answers in two windows of the same size, one at kFlashBase and one at address 0.
bool is_flash(std::uint32_t address) {
  return (address >= Cpu::kFlashBase && address - Cpu::kFlashBase < Cpu::kFlashSize) ||
         address < Cpu::kFlashSize;
}

bool is_ram(std::uint32_t address) {
  return address >= Cpu::kRamBase && address - Cpu::kRamBase < Cpu::kRamSize;
}

// The bit-band aliases, as a debugger sees them: words of 0 or 1, the bit in byte 0.
bool is_ram_alias(std::uint32_t address) {
  // One unsigned comparison checks both ends: an address just below the base wraps to 0xFFFFFFFF
  // and fails.
  return address - Cpu::kRamAliasBase < Cpu::kRamAliasSize;
}

bool is_peripheral_alias(std::uint32_t address) {
  return address - Cpu::kPeripheralAliasBase < Cpu::kPeripheralAliasSize;
}

// The private peripheral bus: the ITM, DWT, FPB and system control space, and the external
// part with the DBGMCU.
bool is_private_bus(std::uint32_t address) {
  return address - kPrivateBusBase < kPrivateBusSize;
}

bool is_register_space(std::uint32_t address) {
  return (address >= Cpu::kPeripheralBase &&
          address - Cpu::kPeripheralBase < Cpu::kPeripheralSize) ||
         is_peripheral_alias(address) || is_private_bus(address);
}

// The system memory's factory words (the flash size, the unique ID) and the option bytes.
bool is_system_memory(std::uint32_t address) {
  return address - kSystemMemoryBase < kSystemMemorySize;
}

int fault_signal(const CpuFault& fault) {
  switch (fault.kind) {
    case FaultKind::kReadUnmapped:
    case FaultKind::kWriteUnmapped:
    case FaultKind::kFetchUnmapped:
    case FaultKind::kFetchProtected:
    case FaultKind::kUnprivileged:
    case FaultKind::kImpreciseWrite:
      return kSigSegv;
    case FaultKind::kUndefinedInstruction:
    case FaultKind::kInvalidState:
    case FaultKind::kInvalidReturn:
    case FaultKind::kBreakpoint:
    case FaultKind::kUnsupported:
    case FaultKind::kSvcEscalated:
      return kSigIll;
    case FaultKind::kDivideByZero:
      return kSigFpe;
    case FaultKind::kUnaligned:
    case FaultKind::kWriteProtected:
    case FaultKind::kWriteRefused:
    case FaultKind::kStackingError:
    case FaultKind::kVectorFetch:
      return kSigBus;
  }
  return kSigBus;
}

}  // namespace

BoardTarget::BoardTarget(Board& board, const TargetSettings& settings)
    : board_(board), settings_(settings), watcher_(std::make_unique<Watcher>(*this)) {
  board_.add_observer(watcher_.get());
  board_.cpu().set_stop_on_fault(true);
  end_cycle_ = board_.cpu().cycles();
  take_snapshot(true);
}

// Leaves the board as an undebugged one. The observer goes first, because the board was given a
// raw pointer to the watcher that dies with this object.
BoardTarget::~BoardTarget() {
  board_.remove_observer(watcher_.get());
  Cpu& cpu = board_.cpu();
  cpu.set_stop_on_fault(false);
  cpu.set_breakpoints({});
  cpu.set_watchpoints({});
  cpu.set_step_range(0, 0, 0);
  cpu.clear_debug_stop();
}

// ---------------------------------------------------------------------------------------
// Registers and memory

std::uint32_t BoardTarget::read_register(int n) const {
  // A bad number reads as 0, which the caller can't tell from a register that holds 0.
  if (n < 0 || n >= kRegisters) return 0;
  return board_.cpu().reg(static_cast<Reg>(n));
}

bool BoardTarget::write_register(int n, std::uint32_t value) {
  if (n < 0 || n >= kRegisters) return false;
  board_.cpu().set_reg(static_cast<Reg>(n), value);
  // A replay from an earlier snapshot could not reproduce this write, so the history has to be
  // told of it.
  note_external_change();
  return true;
}

std::string BoardTarget::read_memory(std::uint32_t address, std::uint32_t length) const {
  std::string out;
  out.reserve(length);
  const Cpu& cpu = board_.cpu();
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t at = address + i;
    if (at < address) break;  // wrapped round the address space
    std::uint8_t byte = 0;
    // Read protection (RDP) shuts the debug port out of the main flash (PM0075 2.4.1).
    if (is_flash(at) && board_.flash_interface().read_protected()) break;
    if (is_flash(at) || is_ram(at) || is_system_memory(at)) {
      cpu.read_memory(at, &byte, 1);
    } else if (is_ram_alias(at)) {
      if ((at & 3u) == 0) byte = static_cast<std::uint8_t>(cpu.read_alias(at).value_or(0));
    } else if (is_register_space(at)) {
      // A reserved offset, or a block the board does not model, reads 0 as on the chip.
      const std::uint32_t word = board_.peek_register(at & ~3u, 4).value_or(0);
      byte = static_cast<std::uint8_t>(word >> (8 * (at & 3u)));
    } else {
      break;
    }
    out += static_cast<char>(byte);
  }
  return out;
}

bool BoardTarget::write_memory(std::uint32_t address, std::string_view bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (size == 0) return true;
  // Catches a range that wraps: 4 bytes at 0xFFFFFFFE would end at 1. Size 0 has already returned,
  // so size - 1 can't underflow.
  if (address + size - 1 < address) return false;
  const std::uint32_t last = address + size - 1;
  Cpu& cpu = board_.cpu();
  // Checking the first and last byte is enough, since RAM is one unbroken window.
  if (is_ram(address) && is_ram(last)) {
    cpu.write_memory(address, bytes.data(), size);
    note_external_change();
    return true;
  }
  const bool ram_alias = is_ram_alias(address) && is_ram_alias(last);
  if (ram_alias || (is_peripheral_alias(address) && is_peripheral_alias(last))) {
    // Byte 0 of each alias word carries its bit; the bytes above it hold nothing. A word of
    // the peripherals' alias is written as the core writes it (a read-modify-write).
    for (std::uint32_t at = address; at - address < size; ++at) {
      // With 6 bytes from an address ending in 2, only the word at 4 is written, from bytes[2].
      if ((at & 3u) != 0) continue;
      const auto bit = static_cast<std::uint8_t>(bytes[at - address]);
      if (ram_alias ? !cpu.write_alias(at, bit) : !board_.poke_register(at, bit, 4)) return false;
    }
    note_external_change();
    return true;
  }
  // Both ends can be flash yet lie in different windows; the second test refuses a range that
  // spans the gap between them.
  if (is_flash(address) && is_flash(last) &&
      (address < Cpu::kFlashSize) == (last < Cpu::kFlashSize)) {
    board_.program_flash(address, bytes.data(), size);
    // The code changed under the history: it starts again here.
    history_.clear();
    history_bytes_ = 0;
    entries_.clear();
    // If the board stood in its past, the cycles ahead belonged to the old code, so the live end
    // moves back to here.
    end_cycle_ = cpu.cycles();
    take_snapshot(true);
    return true;
  }
  if (is_register_space(address) && is_register_space(last)) {
    // Registers are written as the core writes them: whole words, halfwords or bytes.
    if ((size == 4 && address % 4 == 0) || (size == 2 && address % 2 == 0) || size == 1) {
      // Starts at 0 so that copying 1 or 2 bytes leaves the upper ones clear.
      std::uint32_t value = 0;
      std::memcpy(&value, bytes.data(), size);
      if (!board_.poke_register(address, value, size)) return false;
      note_external_change();
      return true;
    }
    // Any other shape goes byte by byte, even 8 aligned bytes.
    for (std::uint32_t i = 0; i < size; ++i) {
      if (!board_.poke_register(address + i, static_cast<std::uint8_t>(bytes[i]), 1)) return false;
    }
    note_external_change();
    return true;
  }
  return false;
}

bool BoardTarget::erase_flash(std::uint32_t address, std::uint32_t length) {
  if (length == 0) return true;
  if (!is_flash(address) || !is_flash(address + length - 1)) return false;
  // Erased flash reads as 0xff. Going through write_memory() also restarts the history.
  return write_memory(address, std::string(length, '\xff'));
}

// ---------------------------------------------------------------------------------------
// Break- and watchpoints

bool BoardTarget::insert_breakpoint(std::uint32_t address, bool hardware) {
  // Bit 0 is dropped here and in remove_breakpoint(), so 0x101 and 0x100 name the same breakpoint.
  address &= ~1u;
  if (!is_flash(address) && !is_ram(address)) return false;
  auto& list = hardware ? hw_breakpoints_ : sw_breakpoints_;
  // Kept once however often it is set, so one removal is enough. No instruction is patched into
  // memory; the core learns of the address in apply_debug_points().
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  return true;
}

bool BoardTarget::remove_breakpoint(std::uint32_t address, bool hardware) {
  address &= ~1u;
  auto& list = hardware ? hw_breakpoints_ : sw_breakpoints_;
  // Removing a breakpoint that isn't there succeeds too.
  list.erase(std::remove(list.begin(), list.end(), address), list.end());
  return true;
}

bool BoardTarget::insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  if (length == 0 || address + length - 1 < address) return false;
  // Unlike breakpoints, duplicates are kept, and each removal takes away one.
  watches_.push_back({kind, address, length});
  return true;
}

bool BoardTarget::remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
    return w.kind == kind && w.address == address && w.length == length;
  });
  if (it != watches_.end()) watches_.erase(it);
  return true;
}

void BoardTarget::clear_debug_points() {
  sw_breakpoints_.clear();
  hw_breakpoints_.clear();
  watches_.clear();
  apply_debug_points();
}

// Replaces the core's whole set. Inserts and removals only edit the lists, so they take effect
// when resume() calls this.
void BoardTarget::apply_debug_points() {
  // The core gets both kinds merged, which is why stop_reply() has to look up which kind was hit.
  std::vector<std::uint32_t> all = sw_breakpoints_;
  all.insert(all.end(), hw_breakpoints_.begin(), hw_breakpoints_.end());
  board_.cpu().set_breakpoints(std::move(all));
  std::vector<Cpu::Watchpoint> watchpoints;
  for (const Watch& w : watches_) {
    // The two flags are read and write: kRead gives true, false; kWrite gives false, true; kAccess
    // gives true, true.
    watchpoints.push_back(
        {w.address, w.length, w.kind != WatchKind::kWrite, w.kind != WatchKind::kRead});
  }
  board_.cpu().set_watchpoints(std::move(watchpoints));
}

// ---------------------------------------------------------------------------------------
// Stop replies

std::string BoardTarget::signal_reply(int signal, const std::string& extra) {
  char head[8];
  std::snprintf(head, sizeof head, "T%02x", signal);
  std::string reply = head + extra;
  const std::uint32_t pc = board_.cpu().pc();
  // 0f is register 15, the pc, so the board must already stand at its final place when the reply
  // is built.
  reply += "0f:" + to_hex(&pc, 4) + ";";
  return reply;
}

std::string BoardTarget::stop_reply(const Cpu::DebugStop& stop) {
  switch (stop.kind) {
    case Cpu::DebugStop::Kind::kBreakpoint: {
      // An address in both lists counts as hardware. The reason is added only if
      // set_stop_reasons() turned it on.
      const bool hardware = std::find(hw_breakpoints_.begin(), hw_breakpoints_.end(), stop.pc) !=
                            hw_breakpoints_.end();
      std::string reason;
      if (hardware && report_hwbreak_) reason = "hwbreak:;";
      if (!hardware && report_swbreak_) reason = "swbreak:;";
      return signal_reply(kSigTrap, reason);
    }
    case Cpu::DebugStop::Kind::kWatchpoint: {
      // Named as GDB set it: a write hit of a write watchpoint, a read of a read one,
      // anything else as an access.
      const char* name = "awatch";
      // An access watchpoint never ends the search, so an overlapping write or read one that fits
      // the hit wins whatever their order.
      for (const Watch& w : watches_) {
        if (stop.address < w.address || stop.address - w.address >= w.length) continue;
        if (w.kind == WatchKind::kWrite && stop.write) {
          name = "watch";
          break;
        }
        if (w.kind == WatchKind::kRead && !stop.write) {
          name = "rwatch";
          break;
        }
      }
      return signal_reply(kSigTrap, std::string(name) + ":" + hex32(stop.address) + ";");
    }
    case Cpu::DebugStop::Kind::kOutOfRange:
      return signal_reply(kSigTrap);
    case Cpu::DebugStop::Kind::kFault: {
      // Remembered so that resume() can deliver the fault to the board's own handler.
      fault_stopped_ = true;
      const auto& faults = board_.cpu().faults();
      return signal_reply(faults.empty() ? kSigBus : fault_signal(faults.back()));
    }
  }
  return signal_reply(kSigTrap);
}

std::string BoardTarget::stop(std::string reply) {
  running_ = false;
  leaving_handler_ = false;
  search_.reset();
  board_.cpu().set_step_range(0, 0, 0);
  apply_debug_points();  // a step out of a handler ran without breakpoints
  last_stop_ = reply;
  return reply;
}

std::optional<std::string> BoardTarget::finish_stop() {
  Cpu& cpu = board_.cpu();
  cpu.set_step_range(0, 0, 0);
  if (watcher_->stray) {
    watcher_->stray.reset();
    fault_stopped_ = true;
    cpu.clear_debug_stop();
    return stop(signal_reply(kSigBus));
  }
  const Cpu::DebugStop debug_stop = *cpu.debug_stop();
  cpu.clear_debug_stop();
  // A watchpoint's block ran to its end: back to the accessing instruction.
  if (debug_stop.kind == Cpu::DebugStop::Kind::kWatchpoint && cpu.cycles() > debug_stop.cycle) {
    go_to(debug_stop.cycle);
  }
  return stop(stop_reply(debug_stop));
}

// ---------------------------------------------------------------------------------------
// Run control

void BoardTarget::resume(Motion motion, std::uint32_t range_start, std::uint32_t range_end,
                         bool deliver_signal) {
  Cpu& cpu = board_.cpu();
  cpu.clear_debug_stop();
  watcher_->stray.reset();
  interrupted_ = false;
  leaving_handler_ = false;
  search_.reset();
  // A range from a motion that never ran does not outlive it.
  cpu.set_step_range(0, 0, 0);
  apply_debug_points();
  const bool reverse = motion == Motion::kReverseStep || motion == Motion::kReverseContinue;
  if (fault_stopped_ && deliver_signal && !reverse) {
    // The fault the board stopped at is taken: its handler is entered.
    cpu.set_stop_on_fault(false);
    cpu.set_debug_enabled(false);
    forward_to(cpu.cycles() + 1);
    cpu.set_debug_enabled(true);
    cpu.set_stop_on_fault(true);
    end_cycle_ = std::max(end_cycle_, cpu.cycles());
  }
  fault_stopped_ = false;
  motion_ = motion;
  running_ = true;
  if (motion == Motion::kRange) {
    cpu.set_step_range(range_start, range_end,
                       step_irq_ ? Cpu::kAnyLevel : cpu.current_exception());
  }
}

std::optional<std::string> BoardTarget::run(Picos deadline) {
  if (!running_) return std::nullopt;
  if (interrupted_) {
    interrupted_ = false;
    // A search interrupted leaves the board at the stretch it had reached, a state of the
    // history like any other.
    return stop(signal_reply(kSigInt));
  }
  switch (motion_) {
    case Motion::kStep:
      if (!leaving_handler_) return step_instruction();
      break;
    case Motion::kReverseStep:
      return stop(reverse_step());
    case Motion::kReverseContinue:
      return reverse_continue();
    case Motion::kContinue:
    case Motion::kRange:
      break;
  }
  return run_forward(deadline);
}

std::optional<std::string> BoardTarget::run_forward(Picos deadline) {
  Cpu& cpu = board_.cpu();
  while (!interrupted_ && board_.now() < deadline) {
    if (in_past()) {
      forward_to(std::min(end_cycle_, cpu.cycles() + kPastChunk));
      if (cpu.debug_stop()) return finish_stop();
      continue;
    }
    const Picos until = std::min(deadline, board_.now() + kChunk);
    board_.run_until([&] { return cpu.debug_stop().has_value() || watcher_->stray.has_value(); },
                     until);
    end_cycle_ = std::max(end_cycle_, cpu.cycles());
    if (cpu.debug_stop() || watcher_->stray) return finish_stop();
    if (cpu.cycles() - cpu.skipped_cycles() >= snapshot_due_) take_snapshot(false);
  }
  return std::nullopt;
}

std::optional<std::string> BoardTarget::step_instruction() {
  Cpu& cpu = board_.cpu();
  const unsigned level = cpu.current_exception();
  const std::uint64_t entries = watcher_->entries;
  cpu.set_debug_enabled(false);
  forward_to(cpu.cycles() + 1);
  // The core stands where the next instruction runs: in a handler when one is due.
  if (!cpu.debug_stop()) cpu.take_pending_now();
  cpu.set_debug_enabled(true);
  if (!in_past() && cpu.cycles() - cpu.skipped_cycles() >= snapshot_due_) take_snapshot(false);
  if (!cpu.debug_stop() && !step_irq_ && watcher_->entries != entries) {
    // An interrupt came: its handler runs out, as a range step that ends where it returns to
    // (the return address lies outside any range), and the step ends there.
    cpu.set_breakpoints({});
    cpu.set_step_range(0xFFFF'FFFE, 0xFFFF'FFFF, level);
    leaving_handler_ = true;
    return std::nullopt;
  }
  if (!cpu.debug_stop()) return stop(signal_reply(kSigTrap));
  const Cpu::DebugStop debug_stop = *cpu.debug_stop();
  cpu.clear_debug_stop();
  return stop(stop_reply(debug_stop));
}

}  // namespace sim::gdb
