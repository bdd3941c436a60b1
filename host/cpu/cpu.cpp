#include "cpu/cpu.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include "cpu/thumb.h"
#include "cpu/thumb_step.h"

namespace sim {

namespace {

// An address no code lives at, so that uc_emu_start never stops on its own.
constexpr std::uint64_t kNoUntil = 0xFFFF'FFFE;
constexpr std::uint32_t kPage = 1024;
constexpr std::uint32_t kTrapSize = 2 * kPage;

constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFF'FFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFF'FFFD;
constexpr std::uint32_t kXpsrAlign = 1u << 9;
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrIt = 0x0600'FC00u;  // IT[1:0] in 26:25, IT[7:2] in 15:10

// Unicorn's numbers for the exceptions its ARM core raises (QEMU's EXCP_*).
constexpr std::uint32_t kExcpUdef = 1;
constexpr std::uint32_t kExcpSwi = 2;
constexpr std::uint32_t kExcpPrefetchAbort = 3;
constexpr std::uint32_t kExcpDataAbort = 4;
constexpr std::uint32_t kExcpBkpt = 7;
constexpr std::uint32_t kExcpExceptionExit = 8;
constexpr std::uint32_t kExcpInvstate = 18;

constexpr int kUcRegs[] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,      UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,      UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

std::unique_ptr<std::uint8_t[], void (*)(void*)> page_buffer(std::size_t size) {
  void* memory =
      std::aligned_alloc(1024, size);  // the engine's page size; every buffer is a multiple
  if (memory == nullptr) throw std::bad_alloc();
  std::memset(memory, 0, size);
  return {static_cast<std::uint8_t*>(memory), std::free};
}

std::shared_ptr<uc_context> save_context(uc_engine* uc) {
  uc_context* raw = nullptr;
  check(uc_context_alloc(uc, &raw), "context alloc");
  std::shared_ptr<uc_context> context(raw, [](uc_context* c) { uc_context_free(c); });
  check(uc_context_save(uc, context.get()), "context save");
  return context;
}

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

}  // namespace

const char* to_string(FaultKind kind) {
  switch (kind) {
    case FaultKind::kReadUnmapped:
      return "read of unmapped memory";
    case FaultKind::kWriteUnmapped:
      return "write to unmapped memory";
    case FaultKind::kWriteProtected:
      return "write to flash";
    case FaultKind::kFetchUnmapped:
      return "instruction fetch from unmapped memory";
    case FaultKind::kFetchProtected:
      return "instruction fetch from a never-execute region";
    case FaultKind::kUndefinedInstruction:
      return "undefined instruction";
    case FaultKind::kInvalidState:
      return "branch to an address without the Thumb bit";
    case FaultKind::kInvalidReturn:
      return "invalid exception return";
    case FaultKind::kStackingError:
      return "exception frame outside RAM";
    case FaultKind::kVectorFetch:
      return "vector table unreadable";
    case FaultKind::kBreakpoint:
      return "breakpoint instruction";
    case FaultKind::kUnsupported:
      return "unsupported processor exception";
  }
  return "fault";
}

std::string CpuFault::describe() const {
  std::string text = std::string(to_string(kind)) + " at pc " + hex(pc);
  if (kind == FaultKind::kReadUnmapped || kind == FaultKind::kWriteUnmapped ||
      kind == FaultKind::kWriteProtected || kind == FaultKind::kFetchUnmapped ||
      kind == FaultKind::kFetchProtected || kind == FaultKind::kStackingError) {
    text += ", address " + hex(address);
  }
  text += ", instruction " + hex(instruction);
  if (lockup) text += " (lockup: no fault handler can run)";
  return text;
}

Cpu::Cpu(CpuBus& bus)
    : bus_(bus),
      flash_(page_buffer(kFlashSize)),
      ram_(page_buffer(kRamSize)),
      trap_(page_buffer(kTrapSize)),
      flash_blocks_(kFlashSize / 2),
      ram_blocks_(kRamSize / 2) {
  std::memset(flash_.get(), 0xFF, kFlashSize);
  // `b .` everywhere: a routine started by begin_call() returns here.
  for (std::uint32_t i = 0; i < kTrapSize; i += 2) {
    trap_[i] = 0xFE;
    trap_[i + 1] = 0xE7;
  }
  uc_ = open_engine(true);
  lander_ = open_engine(false);
}

uc_engine* Cpu::open_engine(bool counting) {
  uc_engine* uc = nullptr;
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
  // Must be the first control call: the default model is a later core (see the notes).
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
        "map flash");
  check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
        "map flash alias");
  check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram_.get()), "map ram");
  check(uc_mem_map_ptr(uc, kCallReturn, kTrapSize, UC_PROT_READ | UC_PROT_EXEC, trap_.get()),
        "map call return");
  check(uc_mmio_map(uc, kPeripheralBase, kPeripheralSize, on_bus_read, this, on_bus_write, this),
        "map peripherals");
  check(uc_mmio_map(uc, SystemControl::kBase, SystemControl::kSize, on_scs_read, this, on_scs_write,
                    this),
        "map system control");
  uc_hook hook;
  if (counting) {
    check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0),
          "block hook");
    hooks_.push_back(hook);
  }
  check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_interrupt), this, 1, 0),
        "interrupt hook");
  hooks_.push_back(hook);
  check(
      uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(on_invalid), this, 1, 0),
      "invalid access hook");
  hooks_.push_back(hook);
  return uc;
}

Cpu::~Cpu() {
  if (uc_ != nullptr) uc_close(uc_);
  if (lander_ != nullptr) uc_close(lander_);
}

void Cpu::load(const ElfImage& image) {
  std::memset(flash_.get(), 0xFF, kFlashSize);
  for (const Segment& segment : image.segments) {
    if (!write_memory(segment.address, segment.bytes.data(),
                      static_cast<std::uint32_t>(segment.bytes.size()))) {
      throw ImageError(image.path + ": segment at " + hex(segment.address) +
                       " does not fit the board's memory");
    }
  }
  for (BlockEntry& entry : flash_blocks_) entry = BlockEntry{};
  // Translated code of a previous image is stale (a full flush is far slower than this).
  for (uc_engine* uc : {uc_, lander_}) {
    uc_ctl_remove_cache(uc, std::uint64_t{kFlashBase}, std::uint64_t{kFlashBase} + kFlashSize);
    uc_ctl_remove_cache(uc, std::uint64_t{0}, std::uint64_t{kFlashSize});
    uc_ctl_remove_cache(uc, std::uint64_t{kRamBase}, std::uint64_t{kRamBase} + kRamSize);
  }
}

void Cpu::power_up(std::uint64_t ram_seed) {
  // SRAM powers up holding no particular values; seeded so that runs repeat.
  std::mt19937_64 random(ram_seed);
  for (std::uint32_t i = 0; i < kRamSize; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(ram_.get() + i, &value, 8);
  }
  faults_.clear();
  cycles_ = 0;
  skipped_ = 0;
  reset();
}

void Cpu::reset() {
  system_ = SystemControl{};
  locked_up_ = false;
  stop_requested_ = false;
  poll_masks_ = false;
  sample_sp_ = false;
  landing_ = false;
  defer_until_ = 0;
  call_.reset();
  call_done_ = false;
  idle_.reset();
  for (int id : kUcRegs) {
    if (id == UC_ARM_REG_PC || id == UC_ARM_REG_SP || id == UC_ARM_REG_MSP ||
        id == UC_ARM_REG_PSP || id == UC_ARM_REG_XPSR) {
      continue;
    }
    const std::uint32_t zero = 0;
    uc_reg_write(uc_, id, &zero);
  }
  const std::uint32_t xpsr = kXpsrThumb;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  refresh_handler_mode();
  const std::uint32_t sp = read_word(0).value_or(0) & ~3u;
  const std::uint32_t pc = read_word(4).value_or(0);
  uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  initial_sp_ = sp;
  lowest_sp_ = sp;
  resume_pc_ = pc & ~1u;
  if ((pc & 1u) == 0) raise_fault(FaultKind::kInvalidState, resume_pc_, 0);
}

std::uint32_t Cpu::reg(Reg r) const {
  if (r == Reg::kPc) return resume_pc_;
  std::uint32_t value = 0;
  uc_reg_read(uc_, kUcRegs[static_cast<int>(r)], &value);
  return value;
}

void Cpu::set_reg(Reg r, std::uint32_t value) {
  if (r == Reg::kPc) {
    resume_pc_ = value & ~1u;
    return;
  }
  uc_reg_write(uc_, kUcRegs[static_cast<int>(r)], &value);
  if (r >= Reg::kXpsr) ++mode_epoch_;  // a special register: the lander's copy is stale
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
  ++mode_epoch_;
  // Writing IPSR does not update the engine's cached Handler-mode flag; a write of the
  // flags refreshes it, so that a branch to EXC_RETURN is taken as an exception return.
  std::uint32_t flags = xpsr & 0xF000'0000u;
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &flags);
}

bool Cpu::read_memory(std::uint32_t address, void* out, std::uint32_t size) const {
  // Nothing to copy; an empty buffer's data() may be null, which memcpy must not be given.
  if (size == 0) return true;
  const auto within = [&](std::uint32_t base, std::uint32_t length) {
    return address >= base && address - base <= length && size <= length - (address - base);
  };
  if (within(kFlashBase, kFlashSize)) {
    std::memcpy(out, flash_.get() + (address - kFlashBase), size);
  } else if (within(0, kFlashSize)) {
    std::memcpy(out, flash_.get() + address, size);
  } else if (within(kRamBase, kRamSize)) {
    std::memcpy(out, ram_.get() + (address - kRamBase), size);
  } else {
    return false;
  }
  return true;
}

bool Cpu::write_memory(std::uint32_t address, const void* data, std::uint32_t size) {
  if (size == 0) return true;  // as in read_memory
  const auto within = [&](std::uint32_t base, std::uint32_t length) {
    return address >= base && address - base <= length && size <= length - (address - base);
  };
  if (within(kFlashBase, kFlashSize)) {
    std::memcpy(flash_.get() + (address - kFlashBase), data, size);
  } else if (within(0, kFlashSize)) {
    std::memcpy(flash_.get() + address, data, size);
  } else if (within(kRamBase, kRamSize)) {
    std::memcpy(ram_.get() + (address - kRamBase), data, size);
  } else {
    return false;
  }
  return true;
}

std::optional<std::uint32_t> Cpu::read_word(std::uint32_t address) const {
  std::uint32_t value = 0;
  if (!read_memory(address, &value, 4)) return std::nullopt;
  return value;
}

std::uint32_t Cpu::instruction_at(std::uint32_t pc) const {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  if (!read_memory(pc, &first, 2)) return 0;
  if (!thumb::is_32bit(first)) return first;
  read_memory(pc + 2, &second, 2);
  return std::uint32_t{first} << 16 | second;
}

void Cpu::set_irq_line(unsigned irq, bool level) {
  const unsigned exception = SystemControl::kFirstIrq + irq;
  const bool was_pending = system_.pending(exception);
  system_.set_irq_line(irq, level);
  if (!was_pending && system_.pending(exception)) stop_requested_ = true;
}

// ---------------------------------------------------------------------------------------
// Running

StopReason Cpu::run(std::uint64_t target_cycles) {
  target_ = target_cycles;
  returned_ = false;
  idle_.reset();
  while (cycles_ < target_) {
    if (debug_stop_) return StopReason::kBusRequest;
    if (call_done_) return StopReason::kReturned;
    if (locked_up_) {
      cycles_ = target_;
      return StopReason::kLockup;
    }
    if (cycles_ >= defer_until_) take_pending_exception();
    if (locked_up_) continue;
    poll_masks_ = system_.any_pending() && !masks_allow_pending();
    masks_changed_ = false;
    if (stop_requested_ && cycles_ >= defer_until_) stop_requested_ = false;
    hook_fault_.reset();
    landing_ = false;
    svc_ = false;
    hook_stopped_ = false;

    const uc_err err = uc_emu_start(uc_, resume_pc_ | 1u, kNoUntil, 0, 0);
    if (err != UC_ERR_OK) {
      handle_engine_error(err);
      continue;
    }
    if (hook_fault_) {
      raise_fault(*hook_fault_, hook_fault_pc_, hook_fault_pc_);
      continue;
    }
    if (svc_) {
      // SVC is taken at once; at a priority that forbids it, it escalates to HardFault.
      if (system_.group_priority(system_.priority(SystemControl::kSvCall)) < execution_priority()) {
        enter_exception(SystemControl::kSvCall, resume_pc_, std::nullopt);
      } else {
        raise_fault(FaultKind::kUnsupported, resume_pc_ - 2, 0);
      }
      continue;
    }
    if (!hook_stopped_) {
      // The engine stopped by itself: WFI or WFE puts the core to sleep until something
      // happens, which is never before the target.
      std::uint32_t pc = 0;
      uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
      resume_pc_ = pc & ~1u;
      // An interrupt already waiting wakes it at once.
      if (!stop_requested_ && system_.takeable(execution_priority()) == 0) cycles_ = target_;
      continue;
    }
    if (returned_) return StopReason::kReturned;
    if (landing_) {
      land();
      continue;
    }
    if (stop_requested_ && cycles_ < target_) return StopReason::kBusRequest;
  }
  return locked_up_ ? StopReason::kLockup : StopReason::kTarget;
}

void Cpu::stop_engine() {
  hook_stopped_ = true;
  uc_emu_stop(in_lander_ ? lander_ : uc_);
}

namespace {

// The registers a landing's prefix works on: the core registers and the flags.
constexpr int kCoreIds[Cpu::kCoreRegisters] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
    UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
    UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP,  UC_ARM_REG_APSR_NZCV};

void read_core(uc_engine* uc, Cpu::CoreRegisters& out) {
  void* pointers[Cpu::kCoreRegisters];
  for (int i = 0; i < Cpu::kCoreRegisters; ++i) pointers[i] = &out[static_cast<std::size_t>(i)];
  uc_reg_read_batch(uc, const_cast<int*>(kCoreIds), pointers, Cpu::kCoreRegisters);
}

// Writes those of `values` that differ from what the engine holds (`held`).
void write_changed(uc_engine* uc, const Cpu::CoreRegisters& values,
                   const Cpu::CoreRegisters& held) {
  int ids[Cpu::kCoreRegisters];
  void* pointers[Cpu::kCoreRegisters];
  int count = 0;
  for (int i = 0; i < Cpu::kCoreRegisters; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (values[at] == held[at]) continue;
    ids[count] = kCoreIds[i];
    pointers[count] = const_cast<std::uint32_t*>(&values[at]);
    ++count;
  }
  if (count > 0) uc_reg_write_batch(uc, ids, pointers, count);
}

}  // namespace

namespace {

// Flash (either alias) and SRAM, as the stepper may read them.
class PlainMemory : public thumb::Memory {
 public:
  explicit PlainMemory(const Cpu& cpu) : cpu_(cpu) {}
  bool read(std::uint32_t address, void* out, std::uint32_t size) const override {
    return cpu_.read_memory(address, out, size);
  }

 private:
  const Cpu& cpu_;
};

}  // namespace

bool Cpu::step_prefix(CoreRegisters& core, std::uint64_t count) const {
  // CoreRegisters hold LR before SP; the stepper's core SP before LR.
  thumb::Core stepped;
  for (std::size_t i = 0; i < 13; ++i) stepped.r[i] = core[i];
  stepped.r[13] = core[14];
  stepped.r[14] = core[13];
  stepped.flags = core[15];
  if (!thumb::step_straight(code_at(resume_pc_), resume_pc_, static_cast<std::uint32_t>(count),
                            stepped, PlainMemory(*this))) {
    return false;
  }
  for (std::size_t i = 0; i < 13; ++i) core[i] = stepped.r[i];
  core[14] = stepped.r[13];
  core[13] = stepped.r[14];
  core[15] = stepped.flags;
  return true;
}

void Cpu::copy_special_registers(uc_engine* from, uc_engine* to) {
  // The mode first (IPSR, with the Handler-mode refresh), then the stack pointers it banks.
  static const int ids[] = {UC_ARM_REG_XPSR,      UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,
                            UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
                            UC_ARM_REG_FAULTMASK, UC_ARM_REG_SP};
  constexpr int kCount = static_cast<int>(std::size(ids));
  std::uint32_t values[kCount];
  void* pointers[kCount];
  for (int i = 0; i < kCount; ++i) pointers[i] = &values[i];
  uc_reg_read_batch(from, const_cast<int*>(ids), pointers, kCount);
  uc_reg_write(to, UC_ARM_REG_XPSR, &values[0]);
  std::uint32_t flags = 0;
  uc_reg_read(to, UC_ARM_REG_APSR_NZCV, &flags);
  uc_reg_write(to, UC_ARM_REG_APSR_NZCV, &flags);
  uc_reg_write_batch(to, const_cast<int*>(ids) + 1, pointers + 1, kCount - 1);
}

// Runs the first instructions of the block at resume_pc_, up to landing_at_. Cutting the
// block on the counting engine costs translating it cut short, the rest, and later the whole
// block again; the lander, which never runs without an instruction limit, stops inside its
// cached blocks by the engine's own count. That count slips inside IT blocks, so a prefix
// with one, and code in RAM (which the lander's translations would not follow), are cut on
// the counting engine.
void Cpu::land() {
  landing_ = false;
  const std::uint64_t into = target_ - cycles_;
  const std::uint32_t prefix = landing_at_ - resume_pc_;
  const bool in_flash =
      resume_pc_ < kFlashSize || (resume_pc_ >= kFlashBase && resume_pc_ < kFlashBase + kFlashSize);
  bool it_block = (reg(Reg::kXpsr) & kXpsrIt) != 0;
  if (in_flash) {
    const std::uint16_t* code = code_at(resume_pc_);
    for (std::uint32_t at = 0; 2 * at < prefix && !it_block;) {
      it_block = (code[at] & 0xFF00u) == 0xBF00u && (code[at] & 0x000Fu) != 0;
      at += thumb::is_32bit(code[at]) ? 2 : 1;
    }
  }
  if (!in_flash || it_block) {
    landing_ = true;
    uc_ctl_remove_cache(uc_, std::uint64_t{landing_at_}, std::uint64_t{landing_at_} + 1);
    const uc_err landed = uc_emu_start(uc_, resume_pc_ | 1u, landing_at_, 0, 0);
    uc_ctl_remove_cache(uc_, std::uint64_t{landing_at_}, std::uint64_t{landing_at_} + 1);
    landing_ = false;
    if (landed != UC_ERR_OK) {
      handle_engine_error(landed);
      return;
    }
    if (hook_fault_) {
      raise_fault(*hook_fault_, hook_fault_pc_, hook_fault_pc_);
      return;
    }
    if (cycles_ != target_) throw std::logic_error("cpu: landing inside a block missed its target");
  } else {
    const thumb::BlockFacts facts = thumb::analyse_block(code_at(resume_pc_), prefix);
    // As the block hook does for a whole block.
    if (sample_sp_ || facts.lowest_sp_offset < 0) {
      note_sp(reg(Reg::kSp) + static_cast<std::uint32_t>(facts.lowest_sp_offset));
      sample_sp_ = facts.sp_written_otherwise;
    } else if (facts.sp_written_otherwise) {
      sample_sp_ = true;
    }
    CoreRegisters before;
    read_core(uc_, before);
    // Most prefixes are a few loads and compares of an idle loop: stepped here, on the
    // registers just read, they need no engine at all.
    // Loads stepped here would escape the watchpoints' hooks.
    if (CoreRegisters after = before; !watching_ && step_prefix(after, into)) {
      write_changed(uc_, after, before);
      cycles_ += into;
      if (block_listener_) block_listener_->on_block(resume_pc_, into);
      resume_pc_ = landing_at_;
      if (stop_requested_) defer_until_ = landing_block_end_;
      return;
    }
    // The lander keeps the mode it was given until the core changes it (mode_epoch_), and
    // the core registers it last held; only what differs is written to either engine.
    if (lander_epoch_ != mode_epoch_) {
      copy_special_registers(uc_, lander_);
      lander_epoch_ = mode_epoch_;
      read_core(lander_, lander_core_);
    }
    write_changed(lander_, before, lander_core_);
    block_address_ = resume_pc_;
    block_size_ = prefix;
    block_start_cycles_ = cycles_;
    // Its accesses happen at the time the whole block would have made them.
    block_end_ = landing_block_end_;
    in_lander_ = true;
    const uc_err err = uc_emu_start(lander_, resume_pc_ | 1u, kNoUntil, 0, into);
    in_lander_ = false;
    std::uint32_t pc = 0;
    uc_reg_read(lander_, UC_ARM_REG_PC, &pc);
    pc &= ~1u;
    read_core(lander_, lander_core_);
    write_changed(uc_, lander_core_, before);
    if (facts.masks_may_change) {
      copy_special_registers(lander_, uc_);
      lander_epoch_ = ++mode_epoch_;
    }
    if (err != UC_ERR_OK || hook_fault_) {
      // The instruction at pc did not run; the engine left the registers as before it.
      std::uint64_t done = 0;
      const std::uint16_t* code = code_at(resume_pc_);
      for (std::uint32_t at = 0; resume_pc_ + 2 * at < pc; ++done) {
        at += thumb::is_32bit(code[at]) ? 2 : 1;
      }
      cycles_ += done;
      if (block_listener_ && done > 0) block_listener_->on_block(resume_pc_, done);
      if (hook_fault_) {
        raise_fault(*hook_fault_, hook_fault_pc_, hook_fault_pc_);
        return;
      }
      FaultKind kind = FaultKind::kUnsupported;
      switch (err) {
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_READ_PROT:
          kind = FaultKind::kReadUnmapped;
          break;
        case UC_ERR_WRITE_UNMAPPED:
          kind = FaultKind::kWriteUnmapped;
          break;
        case UC_ERR_WRITE_PROT:
          kind = FaultKind::kWriteProtected;
          break;
        case UC_ERR_INSN_INVALID:
        case UC_ERR_EXCEPTION:
          kind = FaultKind::kUndefinedInstruction;
          break;
        default:
          break;
      }
      const bool data = kind == FaultKind::kReadUnmapped || kind == FaultKind::kWriteUnmapped ||
                        kind == FaultKind::kWriteProtected;
      raise_fault(kind, pc, data ? invalid_address_ : 0);
      return;
    }
    if (pc != landing_at_) throw std::logic_error("cpu: landing inside a block missed its target");
    cycles_ += into;
    if (block_listener_) block_listener_->on_block(resume_pc_, into);
  }
  resume_pc_ = landing_at_;
  // A side effect inside the cut block is acted on at the block's end, where the run
  // without this stop would have acted on it.
  if (stop_requested_) defer_until_ = landing_block_end_;
}

// The block at `address` would cross the target: stop before it, to land inside it.
void Cpu::refuse_block(std::uint32_t address, const BlockEntry& entry) {
  resume_pc_ = address;
  const std::uint64_t into = target_ - cycles_;
  if (into > 0) {
    landing_ = true;
    landing_at_ =
        thumb::instruction_address(code_at(address), address, static_cast<std::uint32_t>(into));
    landing_block_end_ = cycles_ + entry.instructions;
    block_start_cycles_ = cycles_;
  }
  stop_engine();
}

void Cpu::skip_idle_passes() {
  // Whole passes that end before the target: a read in a pass ending at the target itself
  // already sees the event due then.
  const std::uint64_t periods = (target_ - cycles_ - 1) / idle_period_;
  cycles_ += periods * idle_period_;
  skipped_ += periods * idle_period_;
  if (block_listener_ && periods > 0) block_listener_->on_block(idle_.head, periods * idle_period_);
  idle_.reset();
}

void Cpu::on_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
  static_cast<Cpu*>(self)->block(static_cast<std::uint32_t>(address), size);
}

void Cpu::block(std::uint32_t address, std::uint32_t size) {
  if (debug_stop_) {  // a watchpoint hit in the block before
    resume_pc_ = address;
    stop_engine();
    return;
  }
  if (stop_requested_ && cycles_ >= defer_until_) {
    resume_pc_ = address;
    stop_engine();
    return;
  }
  if (poll_masks_ && masks_changed_ && masks_allow_pending()) {
    resume_pc_ = address;
    stop_engine();
    return;
  }
  // After the checks above: an interrupt raised by the routine's last block is taken
  // before the return counts as done.
  if (address >= kCallReturn && address < kCallReturn + kTrapSize && call_) {
    returned_ = true;
    call_done_ = true;
    resume_pc_ = address;
    stop_engine();
    return;
  }
  const BlockEntry& entry = block_entry(address, size);
  if (debugging_ && !landing_ && debug_block(address, size, entry)) return;
  if (cycles_ + entry.instructions > target_) {
    refuse_block(address, entry);
    return;
  }
  if (landing_) {
    // The partial block that lands on the target: its accesses happen at the time the
    // whole block would have made them.
    block_end_ = landing_block_end_;
  } else {
    block_end_ = cycles_ + entry.instructions;
  }
  if (fast_forward_ && !landing_) {
    if (!entry.register_only) {
      idle_.reset();
    } else if (idle_check(address)) {
      // The loop repeats unchanged: skip its passes up to the target and go on with this
      // block, its head, without stopping the engine.
      skip_idle_passes();
      if (cycles_ + entry.instructions > target_) {
        refuse_block(address, entry);
        return;
      }
      block_end_ = cycles_ + entry.instructions;
    }
  }
  block_address_ = address;
  block_size_ = size;
  block_start_cycles_ = cycles_;
  masks_changed_ = entry.masks_may_change;
  if (entry.masks_may_change) ++mode_epoch_;
  cycles_ += entry.instructions;
  if (block_listener_) block_listener_->on_block(address, entry.instructions);
  if (sample_sp_ || entry.lowest_sp_offset < 0) {
    std::uint32_t sp = 0;
    uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
    note_sp(sp + static_cast<std::uint32_t>(entry.lowest_sp_offset));
    sample_sp_ = entry.sp_written_otherwise;
  } else if (entry.sp_written_otherwise) {
    sample_sp_ = true;
  }
}

const std::uint16_t* Cpu::code_at(std::uint32_t address) const {
  if (address >= kFlashBase && address < kFlashBase + kFlashSize) {
    return reinterpret_cast<const std::uint16_t*>(flash_.get() + (address - kFlashBase));
  }
  if (address < kFlashSize) return reinterpret_cast<const std::uint16_t*>(flash_.get() + address);
  if (address >= kRamBase && address < kRamBase + kRamSize) {
    return reinterpret_cast<const std::uint16_t*>(ram_.get() + (address - kRamBase));
  }
  return reinterpret_cast<const std::uint16_t*>(trap_.get() + (address - kCallReturn));
}

const Cpu::BlockEntry& Cpu::block_entry(std::uint32_t address, std::uint32_t size) {
  BlockEntry* entry = &scratch_block_;
  if (address >= kFlashBase && address < kFlashBase + kFlashSize) {
    entry = &flash_blocks_[(address - kFlashBase) / 2];
  } else if (address < kFlashSize) {
    entry = &flash_blocks_[address / 2];
  } else if (address >= kRamBase && address < kRamBase + kRamSize) {
    // Code in RAM can change under us: always decode it afresh.
    entry->size = 0;
  }
  if (entry->size != size || entry->instructions == 0) {
    const thumb::BlockFacts facts = thumb::analyse_block(code_at(address), size);
    entry->size = size;
    entry->instructions = facts.instructions;
    entry->register_only = facts.register_only;
    entry->lowest_sp_offset = facts.lowest_sp_offset;
    entry->sp_written_otherwise = facts.sp_written_otherwise;
    entry->masks_may_change = facts.masks_may_change;
  }
  return *entry;
}

void Cpu::read_core_registers(std::array<std::uint32_t, 16>& out) const {
  static int ids[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                        UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                        UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
  void* pointers[16];
  for (int i = 0; i < 16; ++i) pointers[i] = &out[static_cast<std::size_t>(i)];
  uc_reg_read_batch(uc_, ids, pointers, 16);
}

bool Cpu::idle_check(std::uint32_t address) {
  // A run of register-only blocks that comes back to the same head with the same registers
  // repeats for ever: memory is unchanged (no stores) and reads of the peripherals give the
  // same values until the next event, which is never before the run's target.
  if (!idle_.armed) {
    if (++idle_.quiet < 4) return false;
    idle_.armed = true;
    idle_.head = address;
    idle_.visits = 0;
    idle_.away = 0;
    idle_.interval = 1;
    idle_.head_cycles = cycles_;
    read_core_registers(idle_.regs);
    return false;
  }
  if (address != idle_.head) {
    if (++idle_.away > 256) idle_.reset();  // not a loop after all: pick a new head later
    return false;
  }
  idle_.away = 0;
  // Registers are compared at the first visit, then ever less often while they keep
  // differing (a counting loop), which keeps such loops cheap and finds an idle loop after
  // one pass; equal registers some visits apart still mean the state repeats with that period.
  if (++idle_.visits < idle_.interval) return false;
  idle_.visits = 0;
  std::array<std::uint32_t, 16> now{};
  read_core_registers(now);
  if (now == idle_.regs) {
    idle_period_ = cycles_ - idle_.head_cycles;
    return idle_period_ > 0;
  }
  idle_.regs = now;
  idle_.head_cycles = cycles_;
  if (idle_.interval < 4096) idle_.interval *= 2;
  return false;
}

// ---------------------------------------------------------------------------------------
// Exceptions

int Cpu::execution_priority() const {
  return system_.execution_priority(reg(Reg::kPrimask) & 1, reg(Reg::kBasepri),
                                    reg(Reg::kFaultmask) & 1);
}

bool Cpu::masks_allow_pending() const {
  return system_.takeable(execution_priority()) != 0;
}

bool Cpu::take_pending_exception() {
  if (!system_.any_pending()) return false;  // spares reading the mask registers
  const unsigned exception = system_.takeable(execution_priority());
  if (exception == 0) return false;
  enter_exception(exception, resume_pc_, std::nullopt);
  return true;
}

void Cpu::enter_exception(unsigned exception, std::uint32_t return_address,
                          std::optional<std::uint32_t> tail_chain_exc_return) {
  std::uint32_t exc_return = 0;
  std::uint32_t new_sp = 0;  // when the entry pushed a frame on the current (main) stack
  // One engine call for everything the entry reads.
  static const int kIds[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,
                             UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL,
                             UC_ARM_REG_MSP, UC_ARM_REG_PSP};
  std::uint32_t values[std::size(kIds)];
  void* pointers[std::size(kIds)];
  for (std::size_t i = 0; i < std::size(kIds); ++i) pointers[i] = &values[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kIds), pointers, static_cast<int>(std::size(kIds)));
  const std::uint32_t xpsr = values[6];
  if (tail_chain_exc_return) {
    exc_return = *tail_chain_exc_return;
  } else {
    const bool handler = system_.current() != 0;
    const bool psp = !handler && (values[7] & 2u) != 0;
    const std::uint32_t sp = psp ? values[9] : values[8];
    std::uint32_t frame = sp - 32;
    const bool align = system_.stack_align_8() && (frame & 4u) != 0;
    if (align) frame -= 4;
    const std::uint32_t words[8] = {
        values[0], values[1], values[2],      values[3],
        values[4], values[5], return_address, (xpsr & ~kXpsrAlign) | (align ? kXpsrAlign : 0)};
    if (!write_memory(frame, words, sizeof words)) {
      // A frame that does not fit in RAM: the chip takes the fault with the stack left
      // where it was; a second one while handling a fault locks up.
      if (exception == SystemControl::kHardFault ||
          system_.current() == SystemControl::kHardFault) {
        locked_up_ = true;
        CpuFault fault{FaultKind::kStackingError,      frame,   return_address,
                       instruction_at(return_address), cycles_, true};
        faults_.push_back(fault);
        if (observer_) observer_->on_fault(fault);
        return;
      }
      raise_fault(FaultKind::kStackingError, return_address, frame);
      return;
    }
    note_sp(frame);
    if (psp) {
      set_reg(Reg::kPsp, frame);
      // Handler mode runs on MSP: clearing SPSEL makes the engine switch stacks.
      set_reg(Reg::kControl, reg(Reg::kControl) & ~2u);
    } else {
      new_sp = frame;  // the main stack stays the current one: written with LR below
    }
    exc_return = handler ? kExcReturnHandler : (psp ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  }
  const std::uint32_t new_xpsr = (xpsr & 0xF800'0000u) | kXpsrThumb | exception;
  std::uint32_t raw = new_xpsr;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &raw);
  refresh_handler_mode(new_xpsr);
  static const int kEntryIds[2] = {UC_ARM_REG_LR, UC_ARM_REG_SP};
  void* entry_values[2] = {&exc_return, &new_sp};
  uc_reg_write_batch(uc_, const_cast<int*>(kEntryIds), entry_values, new_sp != 0 ? 2 : 1);
  system_.activate(exception);
  idle_.reset();
  if (observer_)
    observer_->on_exception_entry(exception, tail_chain_exc_return.has_value(), cycles_);

  const auto vector = read_word(system_.vtor() + 4 * exception);
  if (!vector) {
    locked_up_ = true;
    CpuFault fault{
        FaultKind::kVectorFetch, system_.vtor() + 4 * exception, return_address, 0, cycles_, true};
    faults_.push_back(fault);
    if (observer_) observer_->on_fault(fault);
    return;
  }
  resume_pc_ = *vector & ~1u;
  if ((*vector & 1u) == 0) raise_fault(FaultKind::kInvalidState, resume_pc_, *vector);
}

void Cpu::on_interrupt(uc_engine* uc, std::uint32_t intno, void* self_pointer) {
  auto* self = static_cast<Cpu*>(self_pointer);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  switch (intno) {
    case kExcpExceptionExit:
      self->exception_return(pc | 1u);
      return;
    case kExcpSwi:
      self->svc_ = true;
      self->resume_pc_ = pc;
      break;
    case kExcpUdef:
      self->hook_fault_ = FaultKind::kUndefinedInstruction;
      self->hook_fault_pc_ = pc;
      break;
    case kExcpPrefetchAbort:
      self->hook_fault_ = FaultKind::kFetchProtected;
      self->hook_fault_pc_ = pc;
      break;
    case kExcpInvstate:
      self->hook_fault_ = FaultKind::kInvalidState;
      self->hook_fault_pc_ = pc;
      break;
    case kExcpBkpt:
      self->hook_fault_ = FaultKind::kBreakpoint;
      self->hook_fault_pc_ = pc;
      break;
    case kExcpDataAbort:
    default:
      self->hook_fault_ = FaultKind::kUnsupported;
      self->hook_fault_pc_ = pc;
      break;
  }
  self->stop_engine();
}

void Cpu::exception_return(std::uint32_t exc_return) {
  const unsigned returning = system_.current();
  if (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp &&
      exc_return != kExcReturnThreadPsp) {
    hook_fault_ = FaultKind::kInvalidReturn;
    hook_fault_pc_ = exc_return;
    stop_engine();
    return;
  }
  system_.deactivate(returning);
  if (observer_) observer_->on_exception_return(returning, cycles_);
  static const int kReadIds[2] = {UC_ARM_REG_FAULTMASK, UC_ARM_REG_MSP};
  static const int kReadPspIds[2] = {UC_ARM_REG_FAULTMASK, UC_ARM_REG_PSP};
  std::uint32_t read[2] = {0, 0};
  void* read_pointers[2] = {&read[0], &read[1]};
  uc_reg_read_batch(uc_,
                    const_cast<int*>(exc_return == kExcReturnThreadPsp ? kReadPspIds : kReadIds),
                    read_pointers, 2);
  if (returning != SystemControl::kNmi && read[0] != 0) set_reg(Reg::kFaultmask, 0);
  idle_.reset();

  const std::uint32_t sp = read[1];
  std::uint32_t frame[8];
  const bool readable = read_memory(sp, frame, sizeof frame);
  const unsigned resumed = readable ? (frame[7] & 0x1FF) : 0;
  // Tail-chaining: a pending exception that preempts the context being returned to is
  // entered at once, on the frame already stacked.
  system_.set_current(resumed);
  // Mostly nothing waits: then the masks need not be read.
  const unsigned next = system_.any_pending()
                            ? system_.takeable(system_.execution_priority(
                                  reg(Reg::kPrimask) & 1, reg(Reg::kBasepri), false))
                            : 0;
  if (next != 0) {
    system_.set_current(returning);
    enter_exception(next, 0, exc_return);
    std::uint32_t pc = resume_pc_ | 1u;
    uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
    return;
  }
  if (!readable) {
    system_.set_current(returning);
    hook_fault_ = FaultKind::kStackingError;
    hook_fault_pc_ = sp;
    stop_engine();
    return;
  }
  std::uint32_t new_sp = sp + 32 + ((frame[7] & kXpsrAlign) ? 4 : 0);
  std::uint32_t xpsr = frame[7] & ~kXpsrAlign;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  refresh_handler_mode(xpsr);
  // The mode is set; the frame, the stack pointer it banks and PC go in one call.
  std::uint32_t pc = frame[6] | 1u;
  static const int kFrameIds[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                   UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_SP};
  void* frame_values[8] = {&frame[0], &frame[1], &frame[2], &frame[3],
                           &frame[4], &frame[5], &pc,       &new_sp};
  int count = 8;
  if (exc_return == kExcReturnThreadPsp) {
    set_reg(Reg::kControl, reg(Reg::kControl) | 2u);
    set_reg(Reg::kPsp, new_sp);
    count = 7;
  }
  uc_reg_write_batch(uc_, const_cast<int*>(kFrameIds), frame_values, count);
  resume_pc_ = frame[6] & ~1u;
  // Something pending but masked may become takeable as the masks drop.
  poll_masks_ = system_.any_pending();
}

std::uint32_t Cpu::data_fault_pc(bool write, std::uint32_t address) {
  // The engine reports a data fault with PC at the start of the block and the registers as
  // they were just before the faulting instruction. Candidates are the block's accesses of
  // the right direction that, with those registers, touch the faulting address. An earlier
  // candidate is only a look-alike when an instruction before the next candidate changed its
  // address registers (a pointer chase: ldr r0,[r0]; ldr r0,[r0]). Predecessors of the
  // faulting instruction ran; it and its successors did not.
  std::array<std::uint32_t, 16> regs{};
  for (unsigned i = 0; i < 15; ++i) regs[i] = reg(static_cast<Reg>(i));
  const std::uint16_t* code = code_at(block_address_);
  struct Candidate {
    std::uint32_t pc;
    std::uint32_t index;
    std::uint16_t address_registers;
    std::uint16_t written_until_next = 0;
  };
  std::vector<Candidate> candidates;
  std::uint32_t at = 0;
  for (std::uint32_t index = 0; 2 * at < block_size_; ++index) {
    const std::uint32_t pc = block_address_ + 2 * at;
    const std::uint16_t first = code[at];
    const std::uint16_t second = thumb::is_32bit(first) ? code[at + 1] : 0;
    regs[15] = pc;
    const auto access = thumb::memory_access(first, second, regs);
    if (access && access->write == write && address >= access->address &&
        address - access->address < access->size) {
      candidates.push_back({pc, index, access->address_registers});
    }
    if (!candidates.empty()) {
      candidates.back().written_until_next |= thumb::written_registers(first, second);
    }
    at += thumb::is_32bit(first) ? 2 : 1;
  }
  if (candidates.empty()) return block_address_;
  const Candidate* chosen = &candidates.back();
  for (const Candidate& c : candidates) {
    if ((c.written_until_next & c.address_registers) == 0) {
      chosen = &c;
      break;
    }
  }
  cycles_ = block_start_cycles_ + chosen->index;
  return chosen->pc;
}

void Cpu::handle_engine_error(uc_err err) {
  std::uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  switch (err) {
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_READ_PROT:
      raise_fault(FaultKind::kReadUnmapped, data_fault_pc(false, invalid_address_),
                  invalid_address_);
      return;
    case UC_ERR_WRITE_UNMAPPED:
      raise_fault(FaultKind::kWriteUnmapped, data_fault_pc(true, invalid_address_),
                  invalid_address_);
      return;
    case UC_ERR_WRITE_PROT:
      raise_fault(FaultKind::kWriteProtected, data_fault_pc(true, invalid_address_),
                  invalid_address_);
      return;
    case UC_ERR_FETCH_UNMAPPED:
      raise_fault(FaultKind::kFetchUnmapped, invalid_address_, invalid_address_);
      return;
    case UC_ERR_FETCH_PROT:
      raise_fault(FaultKind::kFetchProtected, invalid_address_, invalid_address_);
      return;
    case UC_ERR_INSN_INVALID:
    case UC_ERR_EXCEPTION:
      // The block was counted whole; the undefined instruction and what follows did not run.
      if (pc >= block_address_ && pc < block_address_ + block_size_) {
        std::uint32_t index = 0;
        const std::uint16_t* code = code_at(block_address_);
        for (std::uint32_t at = 0; block_address_ + 2 * at < pc; ++index) {
          at += thumb::is_32bit(code[at]) ? 2 : 1;
        }
        cycles_ = block_start_cycles_ + index;
      }
      raise_fault(FaultKind::kUndefinedInstruction, pc, 0);
      return;
    default:
      raise_fault(FaultKind::kUnsupported, pc, 0);
      return;
  }
}

bool Cpu::on_invalid(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t,
                     void* self) {
  static_cast<Cpu*>(self)->invalid_address_ = static_cast<std::uint32_t>(address);
  return false;
}

void Cpu::raise_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address) {
  const bool in_fault_handler = execution_priority() <= -1;
  CpuFault fault{kind, address, pc, instruction_at(pc), cycles_, in_fault_handler};
  faults_.push_back(fault);
  if (observer_) observer_->on_fault(fault);
  if (in_fault_handler) {
    locked_up_ = true;
    resume_pc_ = 0xFFFF'FFFE;
    return;
  }
  // The firmware enables none of the configurable fault handlers, so every fault escalates
  // to HardFault with FORCED set; an enabled handler of sufficient priority takes its own.
  unsigned handler = SystemControl::kHardFault;
  std::uint32_t cfsr = 0;
  bool bfar_valid = false;
  switch (kind) {
    case FaultKind::kReadUnmapped:
    case FaultKind::kWriteUnmapped:
    case FaultKind::kWriteProtected:
      handler = SystemControl::kBusFault;
      cfsr = SystemControl::kPreciserr;
      bfar_valid = true;
      break;
    case FaultKind::kFetchUnmapped:
      handler = SystemControl::kBusFault;
      cfsr = SystemControl::kIbuserr;
      break;
    case FaultKind::kFetchProtected:
      handler = SystemControl::kMemManage;
      cfsr = SystemControl::kIaccviol;
      break;
    case FaultKind::kStackingError:
      handler = SystemControl::kBusFault;
      cfsr = SystemControl::kStkerr;
      break;
    case FaultKind::kUndefinedInstruction:
      handler = SystemControl::kUsageFault;
      cfsr = SystemControl::kUndefinstr;
      break;
    case FaultKind::kInvalidState:
      handler = SystemControl::kUsageFault;
      cfsr = SystemControl::kInvstate;
      break;
    case FaultKind::kInvalidReturn:
      handler = SystemControl::kUsageFault;
      cfsr = SystemControl::kInvpc;
      break;
    default:
      break;
  }
  std::uint32_t hfsr = 0;
  if (handler != SystemControl::kHardFault &&
      (!system_.enabled(handler) ||
       system_.group_priority(system_.priority(handler)) >= execution_priority())) {
    handler = SystemControl::kHardFault;
    hfsr = SystemControl::kForced;
  }
  system_.record_fault(cfsr, hfsr, address, bfar_valid);
  if (stop_on_fault_) {
    // The fault status is latched; the handler is entered when the debugger lets it.
    debug_stop_ = DebugStop{DebugStop::Kind::kFault, pc, address, false, cycles_};
    resume_pc_ = pc;
    return;
  }
  enter_exception(handler, pc, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Memory-mapped registers

std::uint64_t Cpu::on_bus_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  return cpu->bus_.bus_read(kPeripheralBase + static_cast<std::uint32_t>(offset), size,
                            cpu->block_end_);
}

void Cpu::on_bus_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                       void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  // The bus asks for a stop when the write needs one (request_stop, set_irq_line).
  cpu->bus_.bus_write(kPeripheralBase + static_cast<std::uint32_t>(offset),
                      static_cast<std::uint32_t>(value), size, cpu->block_end_);
}

std::uint64_t Cpu::on_scs_read(uc_engine*, std::uint64_t offset, unsigned size, void* self) {
  return static_cast<Cpu*>(self)->system_.read(static_cast<std::uint32_t>(offset), size);
}

void Cpu::on_scs_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value,
                       void* self) {
  auto* cpu = static_cast<Cpu*>(self);
  cpu->system_.write(static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
  cpu->request_stop();
}

// ---------------------------------------------------------------------------------------
// Calls and snapshots

void Cpu::begin_call(std::uint32_t address, const std::vector<std::uint32_t>& arguments) {
  if (arguments.size() > 4) throw std::invalid_argument("begin_call: at most four arguments");
  call_ = Call{save_context(uc_), resume_pc_, system_.current()};
  call_done_ = false;
  static const Reg kArgs[4] = {Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3};
  for (std::size_t i = 0; i < arguments.size(); ++i) set_reg(kArgs[i], arguments[i]);
  set_reg(Reg::kLr, kCallReturn | 1u);
  resume_pc_ = address & ~1u;
}

std::uint32_t Cpu::end_call() {
  const std::uint32_t result = reg(Reg::kR0);
  if (call_) {
    uc_context_restore(uc_, call_->saved.get());
    refresh_handler_mode();
    resume_pc_ = call_->resume_pc;
    system_.set_current(call_->exception);
    call_.reset();
    call_done_ = false;
  }
  return result;
}

Cpu::Snapshot Cpu::save() const {
  Snapshot s;
  s.context = save_context(uc_);
  s.ram.assign(ram_.get(), ram_.get() + kRamSize);
  s.system = system_;
  s.cycles = cycles_;
  s.skipped = skipped_;
  s.defer_until = defer_until_;
  s.resume_pc = resume_pc_;
  s.lowest_sp = lowest_sp_;
  s.initial_sp = initial_sp_;
  s.stop_requested = stop_requested_;
  s.locked_up = locked_up_;
  s.sample_sp = sample_sp_;
  s.faults = faults_;
  return s;
}

void Cpu::restore(const Snapshot& s) {
  check(uc_context_restore(uc_, s.context.get()), "context restore");
  refresh_handler_mode();
  std::memcpy(ram_.get(), s.ram.data(), kRamSize);
  system_ = s.system;
  cycles_ = s.cycles;
  skipped_ = s.skipped;
  defer_until_ = s.defer_until;
  resume_pc_ = s.resume_pc;
  lowest_sp_ = s.lowest_sp;
  initial_sp_ = s.initial_sp;
  stop_requested_ = s.stop_requested;
  locked_up_ = s.locked_up;
  sample_sp_ = s.sample_sp;
  faults_ = s.faults;
  call_.reset();
  call_done_ = false;
  idle_.reset();
}

}  // namespace sim
