// The memory the core runs from: flash (at 0x0800_0000 and aliased at 0), SRAM and its
// bit-band alias, and the system memory's last pages: the trap that routines started from the
// host return to, the chip's flash size and unique ID, and the option bytes. Host buffers that
// the engine maps.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "cpu/bit_band.h"
#include "cpu/thumb_step.h"

namespace sim {

class CoreMemory final : public thumb::Memory {
 public:
  static constexpr std::uint32_t kFlashBase = 0x0800'0000;
  static constexpr std::uint32_t kFlashSize = 64 * 1024;
  static constexpr std::uint32_t kRamBase = 0x2000'0000;
  static constexpr std::uint32_t kRamSize = 20 * 1024;
  static constexpr std::uint32_t kTrapBase = 0x1FFF'F000;
  static constexpr std::uint32_t kTrapSize = 2 * 1024;
  static constexpr std::uint32_t kFlashSizeRegister = 0x1FFF'F7E0;  // RM0008 30.1: F_SIZE, KiB
  static constexpr std::uint32_t kUniqueId = 0x1FFF'F7E8;           // RM0008 30.2: 96 bits
  static constexpr std::uint32_t kOptionBytesBase = 0x1FFF'F800;    // RM0008 2.5, PM0075 2.5
  static constexpr std::uint32_t kOptionBytesSize = 2 * 1024;
  // The alias words of the SRAM fitted; past them the alias faults, as the SRAM does.
  static constexpr std::uint32_t kRamAliasSize = kRamSize * 32;

  CoreMemory();

  // Maps every region into `uc` (the engine reads and writes these buffers directly).
  void map_into(uc_engine* uc);
  void erase_flash();
  // Seeded noise, as SRAM holds at power-up.
  void fill_ram(std::uint64_t seed);
  // All of SRAM from `saved` (kRamSize bytes).
  void restore_ram(const std::uint8_t* saved);

  // The engine has translated code at [address, address + size) (a block it runs). The
  // engine sees the core's own stores to code it has translated; the host's writes to SRAM
  // bypass it, so each of them drops the translations of what it changes, where any may be.
  void note_code(std::uint32_t address, std::uint32_t size) {
    if (address - kRamBase < kRamSize) code_pages_ |= ram_pages(address, size);
  }

  // Flash (either alias) or RAM; false for anything else.
  bool read(std::uint32_t address, void* out, std::uint32_t size) const override;
  bool write(std::uint32_t address, const void* data, std::uint32_t size);
  // The option bytes' page, as the flash interface programs it; false outside it.
  bool write_option_bytes(std::uint32_t offset, const void* data, std::uint32_t size);
  const std::uint8_t* option_bytes() const { return option_bytes_.get(); }
  // SRAM only: what the core's own writes (exception frames) may reach.
  bool write_ram(std::uint32_t address, const void* data, std::uint32_t size);
  // Through the SRAM bit-band alias: the bit `alias` stands for (0 or 1), nullopt outside it.
  std::optional<std::uint32_t> read_alias(std::uint32_t alias) const;
  // Sets or clears that bit from bit 0 of `value`; false outside the alias.
  bool write_alias(std::uint32_t alias, std::uint32_t value);

  // The halfwords of code at `address`: flash, RAM or the trap page.
  const std::uint16_t* code_at(std::uint32_t address) const;
  // Offset into flash of an address in either alias, or -1.
  static std::int64_t flash_offset(std::uint32_t address) {
    if (address >= kFlashBase && address < kFlashBase + kFlashSize) return address - kFlashBase;
    if (address < kFlashSize) return address;
    return -1;
  }
  static bool in_trap(std::uint32_t address) {
    return address >= kTrapBase && address < kTrapBase + kTrapSize;
  }

  std::uint8_t* flash() { return flash_.get(); }
  const std::uint8_t* flash() const { return flash_.get(); }
  std::uint8_t* ram() { return ram_.get(); }
  const std::uint8_t* ram() const { return ram_.get(); }

 private:
  using Buffer = std::unique_ptr<std::uint8_t[], void (*)(void*)>;
  // The region holding [address, address + size), or null.
  std::uint8_t* locate(std::uint32_t address, std::uint32_t size) const;
  // The engine's pages of SRAM that [address, address + size) touches, one bit each; the
  // range starts in SRAM.
  static std::uint32_t ram_pages(std::uint32_t address, std::uint32_t size);
  // Drops the engine's translations of [address, address + size) in SRAM, if it may hold any.
  void drop_code(std::uint32_t address, std::uint32_t size);
  static std::uint64_t on_alias_read(uc_engine* uc, std::uint64_t offset, unsigned size,
                                     void* self);
  static void on_alias_write(uc_engine* uc, std::uint64_t offset, unsigned size,
                             std::uint64_t value, void* self);

  Buffer flash_;
  Buffer ram_;
  Buffer trap_;
  Buffer option_bytes_;
  uc_engine* engine_ = nullptr;
  // SRAM pages the engine may hold translated code of; a bit clears when its whole page is
  // dropped.
  std::uint32_t code_pages_ = 0;
};

}  // namespace sim
