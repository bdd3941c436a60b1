// The engine, its set-up and the run loop: blocks are counted as they start, refused when they
// would cross the target (landing.cpp stops inside them), and the engine is stopped only at
// block boundaries, where exceptions are taken (exceptions.cpp).
#include "cpu/cpu.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "cpu/registers.h"

namespace sim {

namespace {

// An address no code lives at, so that uc_emu_start never stops on its own.
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;
constexpr std::uint32_t kXpsrThumb = 1u << 24;

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

}  // namespace

Cpu::Cpu(CpuBus& bus) : bus_(bus) {
  open_engine();
}

Cpu::~Cpu() {
  if (uc_ != nullptr) uc_close(uc_);
}

void Cpu::open_engine() {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  // Must be the first control call: the default model is a later core.
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
  memory_.map_into(uc_);
  check(uc_mmio_map(uc_, kPeripheralBase, kPeripheralSize, on_bus_read, this, on_bus_write, this),
        "map peripherals");
  check(uc_mmio_map(uc_, kPeripheralAliasBase, kPeripheralAliasSize,
                    on_debug_read<kPeripheralAliasBase>, this, on_debug_write<kPeripheralAliasBase>,
                    this),
        "map peripheral bit-band alias");
  check(uc_mmio_map(uc_, SystemControl::kBase, SystemControl::kSize, on_scs_read, this,
                    on_scs_write, this),
        "map system control");
  check(uc_mmio_map(uc_, kDwtBase, 0x1000, on_debug_read<kDwtBase>, this, on_debug_write<kDwtBase>,
                    this),
        "map DWT");
  check(uc_mmio_map(uc_, kDbgmcuBase, 0x1000, on_debug_read<kDbgmcuBase>, this,
                    on_debug_write<kDbgmcuBase>, this),
        "map DBGMCU");
  uc_hook hook;
  check(uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0),
        "block hook");
  check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0),
        "interrupt hook");
  check(
      uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid), this, 1, 0),
      "invalid access hook");
}

void Cpu::load(const ElfImage& image) {
  memory_.erase_flash();
  for (const Segment& segment : image.segments) {
    if (!write_memory(segment.address, segment.bytes.data(),
                      static_cast<std::uint32_t>(segment.bytes.size()))) {
      std::ostringstream where;
      where << std::hex << segment.address;
      throw ImageError(image.path + ": segment at 0x" + where.str() +
                       " does not fit the board's memory");
    }
  }
  blocks_.clear();
  block_.entry = nullptr;
  // Translated code of a previous image is stale (a full flush is far slower than this).
  uc_ctl_remove_cache(uc_, std::uint64_t{kFlashBase}, std::uint64_t{kFlashBase} + kFlashSize);
  uc_ctl_remove_cache(uc_, std::uint64_t{0}, std::uint64_t{kFlashSize});
  uc_ctl_remove_cache(uc_, std::uint64_t{kRamBase}, std::uint64_t{kRamBase} + kRamSize);
}

void Cpu::power_up(std::uint64_t ram_seed) {
  // SRAM powers up holding no particular values; seeded so that runs repeat.
  memory_.fill_ram(ram_seed);
  faults_.clear();
  cycles_ = 0;
  instructions_ = 0;
  idle_.set_skipped(0, 0);
  reset();
}

void Cpu::reset() {
  system_ = SystemControl{};
  locked_up_ = false;
  stop_requested_ = false;
  poll_masks_ = false;
  stack_.sample = false;
  cutting_ = false;
  event_ = false;
  sleeping_ = Sleep::kAwake;
  monitor_open_ = false;
  late_write_fault_.reset();
  write_refused_ = false;
  defer_until_ = 0;
  fetch_ = Fetch{};
  call_.reset();
  call_done_ = false;
  idle_.reset();
  for (Reg r : {Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3, Reg::kR4, Reg::kR5, Reg::kR6, Reg::kR7,
                Reg::kR8, Reg::kR9, Reg::kR10, Reg::kR11, Reg::kR12, Reg::kLr, Reg::kPrimask,
                Reg::kBasepri, Reg::kFaultmask, Reg::kControl}) {
    const std::uint32_t zero = 0;
    uc_reg_write(uc_, regs::engine_id(r), &zero);
  }
  const std::uint32_t xpsr = kXpsrThumb;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  refresh_handler_mode();
  const std::uint32_t sp = read_word(0).value_or(0) & ~3u;
  const std::uint32_t pc = read_word(4).value_or(0);
  uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  stack_.initial = sp;
  stack_.lowest = sp;
  resume_pc_ = pc & ~1u;
  // A reset vector without the Thumb bit faults as the first instruction is fetched, that is
  // when the core first runs, with whatever observes it in place.
  reset_vector_fault_ = (pc & 1u) == 0;
}

std::uint32_t Cpu::reg(Reg r) const {
  if (r == Reg::kPc) return resume_pc_;
  std::uint32_t value = 0;
  uc_reg_read(uc_, regs::engine_id(r), &value);
  return value;
}

void Cpu::set_reg(Reg r, std::uint32_t value) {
  if (r == Reg::kPc) {
    resume_pc_ = value & ~1u;
    return;
  }
  uc_reg_write(uc_, regs::engine_id(r), &value);
  if (r == Reg::kXpsr) {
    refresh_handler_mode();
    system_.set_current(value & 0x1FF);
  }
}

void Cpu::refresh_handler_mode() {
  std::uint32_t flags = 0;
  uc_reg_read(uc_, UC_ARM_REG_APSR_NZCV, &flags);
  refresh_handler_mode(flags);
}

void Cpu::refresh_handler_mode(std::uint32_t xpsr) {
  // Writing IPSR does not update the engine's cached Handler-mode flag; a write of the
  // flags refreshes it, so that a branch to EXC_RETURN is taken as an exception return.
  std::uint32_t flags = xpsr & 0xF000'0000u;
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &flags);
}

std::optional<std::uint32_t> Cpu::read_word(std::uint32_t address) const {
  std::uint32_t value = 0;
  if (!read_memory(address, &value, 4)) return std::nullopt;
  return value;
}

void Cpu::set_irq_line(unsigned irq, bool level) {
  const unsigned exception = SystemControl::kFirstIrq + irq;
  const bool was_pending = system_.pending(exception);
  system_.set_irq_line(irq, level);
  if (!was_pending && system_.pending(exception)) {
    stop_requested_ = true;
    if (in_bus_write_) stop_after_store_ = true;
  }
}

// ---------------------------------------------------------------------------------------
// Running

StopReason Cpu::run(std::uint64_t target_cycles, std::uint64_t until_instructions) {
  target_ = target_cycles;
  instruction_target_ = until_instructions;
  idle_.reset();
  const StopReason reason = run_loop();
  if (block_listener_) tell_listener();
  return reason;
}

StopReason Cpu::run_loop() {
  while (cycles_ < target_ && instructions_ < instruction_target_) {
    if (debug_stop_) return StopReason::kBusRequest;
    if (block_listener_) tell_listener();
    if (call_done_) return StopReason::kReturned;
    if (locked_up_) {
      cycles_ = std::max(cycles_, target_);
      return StopReason::kLockup;
    }
    if (late_write_fault_) {
      take_late_fault();
      continue;
    }
    if (reset_vector_fault_) {
      reset_vector_fault_ = false;
      raise_fault(FaultKind::kInvalidState, resume_pc_, resume_pc_);
      continue;
    }
    if (sleeping_ != Sleep::kAwake && !wake_up()) {
      // Asleep: the models' events come and go, and only a wake-up ends the sleep.
      cycles_ = std::max(cycles_, target_);
      continue;
    }
    if (cycles_ >= defer_until_) {
      // The stop asked for is acted on here; one asked for by the entry's observer holds.
      stop_requested_ = false;
      take_pending_exception();
    }
    if (locked_up_) continue;
    poll_masks_ = system_.any_pending() && !masks_allow_pending();
    masks_changed_ = false;
    halt_ = Halt::kNone;

    // A stop a bus access asked for before a fault or a sleep ended the engine's block is
    // still owed to the owner: its target may no longer hold (a timer just started).
    const uc_err err = uc_emu_start(uc_, resume_pc_ | 1u, kNoUntil, 0, 0);
    if (flash_undo_) undo_flash_store();
    if (err != UC_ERR_OK) {
      handle_engine_error(err);
      if (stop_requested_ && cycles_ < target_) return StopReason::kBusRequest;
      continue;
    }
    switch (halt_) {
      case Halt::kFault:
        raise_fault(fault_kind_, fault_pc_, fault_pc_);
        if (stop_requested_ && cycles_ < target_) return StopReason::kBusRequest;
        continue;
      case Halt::kAccess:
        after_access_stop();
        // SYSRESETREQ: the chip resets within a few cycles of the store, before the next
        // instruction; the owner resets the system.
        if (system_.reset_requested()) return StopReason::kBusRequest;
        continue;
      case Halt::kSvc:
        // SVC is taken at once; at a priority that forbids it, it escalates to HardFault.
        if (system_.group_priority(system_.priority(SystemControl::kSvCall)) <
            execution_priority()) {
          enter_exception(SystemControl::kSvCall, resume_pc_, std::nullopt);
        } else {
          raise_fault(FaultKind::kSvcEscalated, resume_pc_ - 2, 0);
        }
        continue;
      case Halt::kNone: {
        // The engine stopped by itself: at WFI.
        std::uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        resume_pc_ = pc & ~1u;
        sleep(Sleep::kWfi);
        if (stop_requested_ && cycles_ < target_) return StopReason::kBusRequest;
        continue;
      }
      case Halt::kReturned:
        return StopReason::kReturned;
      case Halt::kLand:
        land();
        continue;
      case Halt::kBoundary:
        if (stop_requested_ && cycles_ < target_ && instructions_ < instruction_target_) {
          return StopReason::kBusRequest;
        }
        continue;
    }
  }
  return locked_up_ ? StopReason::kLockup : StopReason::kTarget;
}

void Cpu::after_access_stop() {
  // stop_at_access() has placed the core; a faulting access is taken now.
  if (access_fault_) {
    const FaultKind kind = *access_fault_;
    access_fault_.reset();
    raise_fault(kind, resume_pc_, fault_address_);
  }
}

void Cpu::sleep(Sleep kind) {
  sleeping_ = kind;
  // A stop asked for before the sleep is owed to the owner first: its target may be stale.
  if (stop_requested_ || wake_up()) return;
  cycles_ = std::max(cycles_, target_);
}

bool Cpu::wake_up() {
  // WFI: an exception that would preempt were PRIMASK clear (B1.5.19). WFE: an event, which
  // SEVONPEND makes of any exception becoming pending, or an exception that is taken
  // (B1.5.18). A model's event that is neither leaves the core asleep.
  bool woken = false;
  if (sleeping_ == Sleep::kWfi) {
    woken = system_.takeable(system_.execution_priority(false, reg(Reg::kBasepri),
                                                        reg(Reg::kFaultmask) & 1)) != 0;
  } else {
    if (system_.take_pend_event()) event_ = true;
    woken = event_ || masks_allow_pending();
    event_ = false;  // the event that woke it is consumed
  }
  if (woken) sleeping_ = Sleep::kAwake;
  return woken;
}

void Cpu::stop_engine(Halt why) {
  halt_ = why;
  uc_emu_stop(uc_);
}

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

bool Cpu::on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                     std::int64_t value, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  const auto at = static_cast<std::uint32_t>(address);
  // A store to flash that the flash interface takes runs on as a store.
  if (type == UC_MEM_WRITE_PROT &&
      cpu->flash_store(at, static_cast<unsigned>(size), static_cast<std::uint32_t>(value))) {
    return true;
  }
  cpu->invalid_address_ = at;
  return false;
}

// ---------------------------------------------------------------------------------------
// Memory-mapped registers

std::uint64_t Cpu::on_bus_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  const std::uint32_t address = kPeripheralBase + static_cast<std::uint32_t>(offset);
  return cpu->bus_.bus_read(address, size, cpu->access_cycle(false, address));
}

void Cpu::on_bus_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                       void* self) {
  on_bus_write_at(static_cast<Cpu*>(self), kPeripheralBase + static_cast<std::uint32_t>(offset),
                  static_cast<std::uint32_t>(value), size);
}

void Cpu::on_bus_write_at(Cpu* cpu, std::uint32_t address, std::uint32_t value, unsigned size) {
  // The bus asks for a stop when the write needs one (request_stop, set_irq_line), or for
  // one right after this store (stop_after_store).
  cpu->in_bus_write_ = true;
  cpu->bus_.bus_write(address, value, size, cpu->access_cycle(true, address));
  cpu->in_bus_write_ = false;
  if (cpu->write_refused_) {
    cpu->fault_refused_write(address);
    return;
  }
  if (cpu->stop_after_store_) {
    cpu->stop_after_store_ = false;
    cpu->stop_at_access(true, address, std::nullopt);
  }
}

template <std::uint32_t Base>
std::uint64_t Cpu::on_debug_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  const std::uint32_t address = Base + static_cast<std::uint32_t>(offset);
  return cpu->bus_.bus_read(address, size, cpu->access_cycle(false, address));
}

template <std::uint32_t Base>
void Cpu::on_debug_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                         void* self) {
  on_bus_write_at(static_cast<Cpu*>(self), Base + static_cast<std::uint32_t>(offset),
                  static_cast<std::uint32_t>(value), size);
}

namespace {

constexpr std::uint64_t kDemcrOffset = 0xDFC;

// SysTick counts on the board's clock and DEMCR powers the board's DWT: their registers are
// the bus's.
constexpr bool is_board_register(std::uint64_t offset) {
  return (offset >= SystemControl::kSystickCtrl && offset < SystemControl::kSystickCtrl + 0x10) ||
         offset == kDemcrOffset;
}

}  // namespace

bool Cpu::unprivileged() const {
  return system_.current() == 0 && (reg(Reg::kControl) & 1u) != 0;
}

// Unprivileged code that reaches the system control space takes a precise BusFault and
// changes nothing (STIR, which it may write when CCR.USERSETMPEND allows, is not modelled).
std::uint64_t Cpu::on_scs_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  const auto at = static_cast<std::uint32_t>(offset);
  if (cpu->unprivileged()) {
    cpu->stop_at_access(false, SystemControl::kBase + at, FaultKind::kUnprivileged);
    return 0;
  }
  if (is_board_register(offset)) {
    const std::uint32_t address = SystemControl::kBase + at;
    return cpu->bus_.bus_read(address, size, cpu->access_cycle(false, address));
  }
  return cpu->system_.read(at, size);
}

void Cpu::on_scs_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                       void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  const std::uint32_t address = SystemControl::kBase + static_cast<std::uint32_t>(offset);
  if (cpu->unprivileged()) {
    cpu->stop_at_access(true, address, FaultKind::kUnprivileged);
    return;
  }
  if (is_board_register(offset)) {
    // The board's registers: the core stops where the bus asks, as for a peripheral.
    on_bus_write_at(cpu, address, static_cast<std::uint32_t>(value), size);
    return;
  }
  cpu->system_.write(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
  if (cpu->system_.unaligned_trap() && !cpu->unaligned_trap_) {
    // Every halfword and word access needs its check now: blocks are decoded anew.
    cpu->unaligned_trap_ = true;
    cpu->blocks_.clear();
    cpu->block_.entry = nullptr;
  }
  // Whatever it pended or unmasked is taken before the next instruction.
  cpu->request_stop();
  cpu->stop_at_access(true, address, std::nullopt);
}

}  // namespace sim
