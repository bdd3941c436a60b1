// Flash programming as the core sees it: a half-word store to flash or to the option bytes
// goes to the flash interface, and while its BSY is set the core's fetches, loads and stores
// from and to flash wait (PM0075 2.3: a read of flash during an operation stalls the bus).
#include <algorithm>

#include "cpu/cpu.h"

namespace sim {

namespace {

bool in_option_bytes(std::uint32_t address) {
  return address - CoreMemory::kOptionBytesBase < CoreMemory::kOptionBytesSize;
}

}  // namespace

bool Cpu::flash_store(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (CoreMemory::flash_offset(address) < 0 && !in_option_bytes(address)) return false;
  // The store waits for the operation under way: the engine reports it, and it runs again.
  if (flash_busy_) return false;
  if (!bus_.flash_write(address, value, size, access_cycle(true, address))) return false;
  // The engine writes the array itself after this; the flash interface decides what the
  // array holds, when BSY falls.
  FlashUndo undo;
  undo.address = address & ~1u;
  memory_.read(undo.address, &undo.old, 2);
  flash_undo_ = undo;
  flash_attention_ = true;
  // The next instruction's fetch may be from flash, which waits: the core stops right after
  // the store (or at the block's end, for a store that writes back its base).
  request_stop();
  stop_at_access(true, address, std::nullopt);
  return true;
}

void Cpu::undo_flash_store() {
  const FlashUndo undo = *flash_undo_;
  flash_undo_.reset();
  if (in_option_bytes(undo.address)) {
    memory_.write_option_bytes(undo.address - CoreMemory::kOptionBytesBase, &undo.old, 2);
  } else {
    memory_.write(undo.address, &undo.old, 2);
  }
}

void Cpu::set_flash_busy(bool busy) {
  flash_busy_ = busy;
  flash_attention_ = true;
}

// While BSY is set the engine's flash refuses loads, so that each one reaches
// flash_access_waits(); fetches are held at the block hook.
void Cpu::apply_flash_protection() {
  const std::uint32_t perms = flash_busy_ ? UC_PROT_EXEC : UC_PROT_READ | UC_PROT_EXEC;
  uc_mem_protect(uc_, kFlashBase, kFlashSize, perms);
  uc_mem_protect(uc_, 0, kFlashSize, perms);
  flash_protected_ = flash_busy_;
}

bool Cpu::flash_block(std::uint32_t address) {
  if (flash_undo_) undo_flash_store();
  if (flash_protected_ != flash_busy_) apply_flash_protection();
  flash_attention_ = flash_busy_;
  if (!flash_busy_ || cutting_ || CoreMemory::flash_offset(address) < 0) return false;
  // The fetch waits: the core stands still up to the models' next event, BSY's fall at the
  // latest.
  resume_pc_ = address;
  cycles_ = std::max(cycles_, target_);
  stop_engine(Halt::kBoundary);
  return true;
}

bool Cpu::flash_access_waits(std::uint32_t address, bool write) {
  if (CoreMemory::flash_offset(address) < 0 && !in_option_bytes(address)) return false;
  // A load refused by a mapping BSY no longer asks for runs again at once.
  const bool stale = !write && flash_protected_ && !flash_busy_;
  if (!flash_busy_ && !stale) return false;
  resume_pc_ = data_fault_pc(write, address);
  if (flash_protected_ != flash_busy_) apply_flash_protection();
  flash_attention_ = flash_busy_;
  if (flash_busy_) cycles_ = std::max(cycles_, target_);
  return true;
}

void Cpu::write_flash_array(std::uint32_t offset, const void* data, std::uint32_t size) {
  if (offset > kFlashSize || size > kFlashSize - offset || size == 0) return;
  memory_.write(kFlashBase + offset, data, size);
  blocks_.forget(offset, size);
  uc_ctl_remove_cache(uc_, std::uint64_t{kFlashBase} + offset,
                      std::uint64_t{kFlashBase} + offset + size);
  uc_ctl_remove_cache(uc_, std::uint64_t{offset}, std::uint64_t{offset} + size);
}

void Cpu::write_option_bytes(std::uint32_t offset, const void* data, std::uint32_t size) {
  memory_.write_option_bytes(offset, data, size);
}

void Cpu::refuse_write() {
  write_refused_ = true;
}

void Cpu::fault_refused_write(std::uint32_t address) {
  write_refused_ = false;
  stop_after_store_ = false;
  // Unbuffered, the store itself faults; buffered, the core has gone on past it.
  const bool buffered = system_.write_buffer() && address < 0xE000'0000u;
  if (!stop_at_access(true, address,
                      buffered ? std::nullopt : std::optional(FaultKind::kWriteRefused))) {
    late_write_fault_ = address;
    request_stop();
  } else if (buffered) {
    access_fault_ = FaultKind::kImpreciseWrite;
    fault_address_ = address;
  }
}

void Cpu::take_late_fault() {
  const std::uint32_t address = *late_write_fault_;
  late_write_fault_.reset();
  raise_fault(FaultKind::kImpreciseWrite, resume_pc_, address);
}

}  // namespace sim
