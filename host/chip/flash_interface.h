// Flash memory interface: wait states and prefetch (ACR), and the programming and erase
// controller (FPEC) with its keys, status, option bytes and protections (RM0008 3.3, PM0075).
#pragma once

#include <array>
#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"
#include "core/time.h"

namespace sim {

// The model holds the FPEC's registers and the operation under way; the memory arrays are the
// core's. The board hands each store to flash or to the option bytes to store() with the
// half-word it overwrites, and carries out what `done` reports when BSY falls. The board
// hands LATENCY and PRFTBE to the core, whose instruction fetches wait them, and checks the
// wait states against SYSCLK.
class FlashInterface final : public RegisterBlock<FlashInterface> {
 public:
  static constexpr std::uint32_t kAcr = 0x00;
  static constexpr std::uint32_t kKeyr = 0x04;
  static constexpr std::uint32_t kOptkeyr = 0x08;
  static constexpr std::uint32_t kSr = 0x0C;
  static constexpr std::uint32_t kCr = 0x10;
  static constexpr std::uint32_t kAr = 0x14;
  static constexpr std::uint32_t kObr = 0x1C;
  static constexpr std::uint32_t kWrpr = 0x20;
  static constexpr std::uint32_t kAcrReset = 0x30;
  static constexpr std::uint32_t kMaxSysclkHz = 72'000'000;

  // SR and CR bits (PM0075 3.4, 3.5).
  static constexpr std::uint32_t kBsy = 1u << 0;
  static constexpr std::uint32_t kPgerr = 1u << 2;
  static constexpr std::uint32_t kWrprterr = 1u << 4;
  static constexpr std::uint32_t kEop = 1u << 5;
  static constexpr std::uint32_t kPg = 1u << 0;
  static constexpr std::uint32_t kPer = 1u << 1;
  static constexpr std::uint32_t kMer = 1u << 2;
  static constexpr std::uint32_t kOptpg = 1u << 4;
  static constexpr std::uint32_t kOpter = 1u << 5;
  static constexpr std::uint32_t kStrt = 1u << 6;
  static constexpr std::uint32_t kLock = 1u << 7;
  static constexpr std::uint32_t kOptwre = 1u << 9;
  static constexpr std::uint32_t kErrie = 1u << 10;
  static constexpr std::uint32_t kEopie = 1u << 12;
  static constexpr std::uint32_t kRdprt = 1u << 1;  // OBR
  static constexpr std::uint32_t kOpterr = 1u << 0;

  static constexpr std::uint32_t kKey1 = 0x4567'0123;  // PM0075 2.3.1
  static constexpr std::uint32_t kKey2 = 0xCDEF'89AB;
  static constexpr std::uint8_t kRdpUnprotected = 0xA5;  // PM0075 2.4.1

  // The medium-density part: 64 pages of 1 KiB, a WRP bit for each 4 pages (PM0075 2.4.2).
  static constexpr std::uint32_t kFlashSize = 64 * 1024;
  static constexpr std::uint32_t kPageSize = 1024;
  static constexpr std::uint32_t kPagesPerWrpBit = 4;
  static constexpr std::uint32_t kOptionBytes = 16;

  // Datasheet, flash memory characteristics: t_prog 40 to 70 us (52.5 typical); t_ERASE and
  // t_ME 20 to 40 ms, no typical given: the longest, which a firmware's timeout must allow.
  static constexpr Picos kProgramTime = 52'500'000;
  static constexpr Picos kPageEraseTime = 40 * kPicosPerMilli;
  static constexpr Picos kMassEraseTime = 40 * kPicosPerMilli;

  using OptionBytes = std::array<std::uint8_t, kOptionBytes>;

  // What changes in the memory arrays when an operation ends.
  struct Operation {
    enum class Kind : std::uint8_t {
      kProgram,
      kPageErase,
      kMassErase,
      kOptionProgram,
      kOptionErase
    };
    Kind kind = Kind::kProgram;
    std::uint32_t offset = 0;     // into main flash or the option bytes
    std::uint16_t value = 0;      // the half-word programmed
    bool mass_erase_too = false;  // an option erase that lifts read protection
  };
  enum class Area : std::uint8_t { kMain, kOptionBytes };

  FlashInterface() { reset(); }

  std::uint32_t acr() const { return acr_; }
  unsigned latency() const { return acr_ & 0x7u; }
  bool prefetch_enabled() const { return (acr_ & 0x10u) != 0; }
  bool half_cycle_enabled() const { return (acr_ & 0x08u) != 0; }
  bool busy() const { return (sr_ & kBsy) != 0; }
  // RDPRT as loaded at the last reset: the debugger may not read flash.
  bool read_protected() const { return (obr_ & kRdprt) != 0; }
  bool page_write_protected(std::uint32_t page) const;

  // Whether `latency` wait states let the core read flash correctly at `sysclk_hz`:
  // 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz; nothing beyond 72 MHz.
  static bool wait_states_allow(unsigned latency, std::uint32_t sysclk_hz);

  // OBR and WRPR from the option bytes, as the chip loads them at each reset (PM0075 2.5).
  void load_option_bytes(const OptionBytes& bytes);

  // A store of `size` bytes to flash or the option bytes at `offset`, over `current`: false
  // when the FPEC answers it with a bus error (no programming mode, not a half-word).
  bool store(Area area, std::uint32_t offset, std::uint32_t value, unsigned size,
             std::uint16_t current, Picos now);

  void reset() override;
  Picos next_event() const override { return busy() ? done_at_ : kNever; }
  void advance(Picos now) override;
  Line<bool>* interrupt(unsigned index) override { return index == 0 ? &irq : nullptr; }
  bool interrupt_level(unsigned index) const override { return index == 0 && irq_level(); }
  bool take_write_error() override;

  // Each ACR write: the wait states and the prefetch buffer the core's fetches see.
  Line<> timing_changed;
  // BSY rising and falling: while it is set the core's accesses to flash wait.
  Line<bool> busy_changed;
  // The change to the arrays, as BSY falls.
  Line<const Operation&> done;
  Line<bool> irq;

  static const RegisterTable<FlashInterface, 8> kRegisters;

 private:
  void write_acr(std::uint32_t word, Picos now);
  void write_keyr(std::uint32_t word, Picos now);
  void write_optkeyr(std::uint32_t word, Picos now);
  void write_sr(std::uint32_t word, Picos now);
  void write_cr(std::uint32_t word, Picos now);
  void write_ar(std::uint32_t word, Picos now);
  void start(const Operation& operation, Picos duration, Picos now);
  // An operation refused before it starts: its error flag, no BSY and no EOP.
  void refuse(std::uint32_t flag);
  bool irq_level() const;
  void update_irq();

  std::uint32_t acr_;
  std::uint32_t sr_;
  std::uint32_t cr_;
  std::uint32_t ar_ = 0;
  std::uint32_t obr_;
  std::uint32_t wrpr_;
  unsigned keys_seen_ = 0;         // KEY1 taken, waiting for KEY2
  unsigned option_keys_seen_ = 0;  // the same for OPTKEYR
  bool key_locked_ = false;        // a wrong key: locked until reset
  bool option_key_locked_ = false;
  bool write_error_ = false;  // the last register write is answered with a bus error
  bool irq_driven_ = false;
  Operation operation_;
  Picos done_at_ = kNever;
};

}  // namespace sim
