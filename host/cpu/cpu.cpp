// The core's lifetime and state: loading an image, power-up and reset, the registers as the
// owner sees them, and interrupt lines from the board.
#include <sstream>

#include "cpu/cpu.h"
#include "cpu/registers.h"

namespace sim {

namespace {

constexpr std::uint32_t kXpsrThumb = 1u << 24;

}  // namespace

Cpu::Cpu(CpuBus& bus) : bus_(bus) {
  open_engine();
}

Cpu::~Cpu() {
  if (uc_ != nullptr) uc_close(uc_);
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
  slept_cycles_ = 0;
  idle_.set_skipped(0, 0);
  reset();
}

void Cpu::lose_ram(std::uint64_t ram_seed) {
  memory_.fill_ram(ram_seed);
  uc_ctl_remove_cache(uc_, std::uint64_t{kRamBase}, std::uint64_t{kRamBase} + kRamSize);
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
  hold_asleep_ = false;
  monitor_open_ = false;
  late_write_fault_.reset();
  write_refused_ = false;
  entering_ = Entering{};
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
}  // namespace sim
