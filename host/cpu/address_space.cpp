// The address space as the engine sees it: memory, the bus's blocks, the system control space
// and the debug blocks, each mapped with its callbacks, and the block, interrupt and invalid
// access hooks.
#include <stdexcept>

#include "cpu/cpu.h"

namespace sim {

namespace {

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

}  // namespace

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
