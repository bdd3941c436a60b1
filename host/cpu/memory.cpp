#include "cpu/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// The engine's page size: every buffer is a multiple of it and aligned to it.
constexpr std::uint32_t kPage = 1024;

std::unique_ptr<std::uint8_t[], void (*)(void*)> page_buffer(std::size_t size) {
  void* memory = std::aligned_alloc(kPage, size);
  if (memory == nullptr) throw std::bad_alloc();
  std::memset(memory, 0, size);
  return {static_cast<std::uint8_t*>(memory), std::free};
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

}  // namespace

CoreMemory::CoreMemory()
    : flash_(page_buffer(kFlashSize)),
      ram_(page_buffer(kRamSize)),
      trap_(page_buffer(kTrapSize)),
      option_bytes_(page_buffer(kOptionBytesSize)) {
  erase_flash();
  // `b .` everywhere: a routine started from the host returns here.
  for (std::uint32_t i = 0; i < kTrapSize; i += 2) {
    trap_[i] = 0xFE;
    trap_[i + 1] = 0xE7;
  }
  // The factory's values at the top of that page: 64 KiB of flash, this board's unique ID.
  const std::uint16_t flash_kib = kFlashSize / 1024;
  std::memcpy(trap_.get() + (kFlashSizeRegister - kTrapBase), &flash_kib, sizeof flash_kib);
  constexpr std::uint32_t kId[3] = {0x0670'FF49, 0x5155'4852, 0x8712'3145};
  std::memcpy(trap_.get() + (kUniqueId - kTrapBase), kId, sizeof kId);
  // Option bytes as shipped: RDP 0xA5 (no read protection), USER, Data and WRP erased, each
  // byte followed by its complement; the rest of the page erased.
  std::memset(option_bytes_.get(), 0xFF, kOptionBytesSize);
  constexpr std::uint8_t kOptions[16] = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                         0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
  std::memcpy(option_bytes_.get(), kOptions, sizeof kOptions);
}

static_assert(CoreMemory::kRamSize / kPage <= 32, "one bit per SRAM page in code_pages_");

void CoreMemory::map_into(uc_engine* uc) {
  engine_ = uc;
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
        "map flash");
  check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
        "map flash alias");
  check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram_.get()), "map ram");
  // Callbacks cost only the accesses made there; the rest of the memory keeps its speed.
  check(uc_mmio_map(uc, kRamAliasBase, kRamAliasSize, on_alias_read, this, on_alias_write, this),
        "map ram bit-band alias");
  check(uc_mem_map_ptr(uc, kTrapBase, kTrapSize, UC_PROT_READ | UC_PROT_EXEC, trap_.get()),
        "map call return");
  check(uc_mem_map_ptr(uc, kOptionBytesBase, kOptionBytesSize, UC_PROT_READ, option_bytes_.get()),
        "map option bytes");
}

void CoreMemory::erase_flash() {
  std::memset(flash_.get(), 0xFF, kFlashSize);
}

void CoreMemory::fill_ram(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (std::uint32_t i = 0; i < kRamSize; i += 8) {
    const std::uint64_t value = random();
    std::memcpy(ram_.get() + i, &value, 8);
  }
  drop_code(kRamBase, kRamSize);
}

// Restores happen at every step of reverse execution: only the pages that hold translated
// code and change are dropped.
void CoreMemory::restore_ram(const std::uint8_t* saved) {
  for (std::uint32_t page = 0; page < kRamSize / kPage; ++page) {
    const std::uint32_t offset = page * kPage;
    if ((code_pages_ & (1u << page)) != 0 &&
        std::memcmp(ram_.get() + offset, saved + offset, kPage) != 0) {
      drop_code(kRamBase + offset, kPage);
    }
  }
  std::memcpy(ram_.get(), saved, kRamSize);
}

std::uint32_t CoreMemory::ram_pages(std::uint32_t address, std::uint32_t size) {
  const std::uint32_t first = (address - kRamBase) / kPage;
  const std::uint32_t last = std::min(address - kRamBase + size - 1, kRamSize - 1) / kPage;
  return static_cast<std::uint32_t>((std::uint64_t{2} << last) - (std::uint64_t{1} << first));
}

void CoreMemory::drop_code(std::uint32_t address, std::uint32_t size) {
  if (size == 0 || (code_pages_ & ram_pages(address, size)) == 0) return;
  uc_ctl_remove_cache(engine_, std::uint64_t{address}, std::uint64_t{address} + size);
  // The engine drops every translation overlapping the range, so a page wholly inside it
  // holds none; one it only touches may still hold some.
  const std::uint32_t offset = address - kRamBase;
  const std::uint32_t first_whole = (offset + kPage - 1) / kPage;
  const std::uint32_t end_whole = (offset + size) / kPage;
  for (std::uint32_t page = first_whole; page < end_whole; ++page) code_pages_ &= ~(1u << page);
}

std::uint8_t* CoreMemory::locate(std::uint32_t address, std::uint32_t size) const {
  const auto within = [&](std::uint32_t base, std::uint32_t length) {
    return address >= base && address - base <= length && size <= length - (address - base);
  };
  if (within(kFlashBase, kFlashSize)) return flash_.get() + (address - kFlashBase);
  if (within(0, kFlashSize)) return flash_.get() + address;
  if (within(kRamBase, kRamSize)) return ram_.get() + (address - kRamBase);
  return nullptr;
}

bool CoreMemory::read(std::uint32_t address, void* out, std::uint32_t size) const {
  // Nothing to copy; an empty buffer's data() may be null, which memcpy must not be given.
  if (size == 0) return true;
  const std::uint8_t* at = locate(address, size);
  // The system memory's pages read as the core reads them; nothing writes them.
  const auto within = [&](std::uint32_t base, std::uint32_t length) {
    return address >= base && address - base <= length && size <= length - (address - base);
  };
  if (at == nullptr && within(kTrapBase, kTrapSize)) at = trap_.get() + (address - kTrapBase);
  if (at == nullptr && within(kOptionBytesBase, kOptionBytesSize)) {
    at = option_bytes_.get() + (address - kOptionBytesBase);
  }
  if (at == nullptr) return false;
  std::memcpy(out, at, size);
  return true;
}

bool CoreMemory::write(std::uint32_t address, const void* data, std::uint32_t size) {
  if (size == 0) return true;
  std::uint8_t* at = locate(address, size);
  if (at == nullptr) return false;
  std::memcpy(at, data, size);
  if (address - kRamBase < kRamSize) drop_code(address, size);
  return true;
}

bool CoreMemory::write_option_bytes(std::uint32_t offset, const void* data, std::uint32_t size) {
  if (offset > kOptionBytesSize || size > kOptionBytesSize - offset) return false;
  if (size != 0) std::memcpy(option_bytes_.get() + offset, data, size);
  return true;
}

bool CoreMemory::write_ram(std::uint32_t address, const void* data, std::uint32_t size) {
  if (address < kRamBase || address - kRamBase > kRamSize ||
      size > kRamSize - (address - kRamBase)) {
    return false;
  }
  std::memcpy(ram_.get() + (address - kRamBase), data, size);
  drop_code(address, size);
  return true;
}

std::optional<std::uint32_t> CoreMemory::read_alias(std::uint32_t alias) const {
  if (alias - kRamAliasBase >= kRamAliasSize) return std::nullopt;
  const BitBandBit target = bit_band_bit(alias);
  return (ram_[target.byte - kRamBase] >> target.bit) & 1u;
}

// One store, so the change is atomic as the chip's locked read-modify-write is: nothing runs
// between its read and its write. From the core, the block making the store runs on as
// translated, as a prefetched instruction would without an ISB.
bool CoreMemory::write_alias(std::uint32_t alias, std::uint32_t value) {
  if (alias - kRamAliasBase >= kRamAliasSize) return false;
  const BitBandBit target = bit_band_bit(alias);
  std::uint8_t& byte = ram_[target.byte - kRamBase];
  const auto mask = static_cast<std::uint8_t>(1u << target.bit);
  byte = (value & 1u) != 0 ? static_cast<std::uint8_t>(byte | mask)
                           : static_cast<std::uint8_t>(byte & ~mask);
  drop_code(target.byte, 1);
  return true;
}

// Whatever the access size, a read gives 0 or 1 and a write takes bit 0 of the value.
std::uint64_t CoreMemory::on_alias_read(uc_engine*, std::uint64_t offset, unsigned, void* self) {
  return static_cast<CoreMemory*>(self)
      ->read_alias(kRamAliasBase + static_cast<std::uint32_t>(offset))
      .value_or(0);
}

void CoreMemory::on_alias_write(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value,
                                void* self) {
  static_cast<CoreMemory*>(self)->write_alias(kRamAliasBase + static_cast<std::uint32_t>(offset),
                                              static_cast<std::uint32_t>(value));
}

const std::uint16_t* CoreMemory::code_at(std::uint32_t address) const {
  if (const std::int64_t offset = flash_offset(address); offset >= 0) {
    return reinterpret_cast<const std::uint16_t*>(flash_.get() + offset);
  }
  if (address >= kRamBase && address < kRamBase + kRamSize) {
    return reinterpret_cast<const std::uint16_t*>(ram_.get() + (address - kRamBase));
  }
  return reinterpret_cast<const std::uint16_t*>(trap_.get() + (address - kTrapBase));
}

}  // namespace sim
