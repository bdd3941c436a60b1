#include "chip/flash_interface.h"

namespace sim {

namespace {

constexpr std::uint32_t kAcrWritable = 0x1Fu;  // LATENCY, HLFCYA, PRFTBE
constexpr std::uint32_t kPrftbe = 1u << 4;
constexpr std::uint32_t kPrftbs = 1u << 5;
constexpr std::uint32_t kSrFlags =
    FlashInterface::kEop | FlashInterface::kPgerr | FlashInterface::kWrprterr;
constexpr std::uint32_t kCrWritable =
    0x16F7u;  // PG PER MER OPTPG OPTER STRT LOCK OPTWRE ERRIE EOPIE
constexpr std::uint32_t kCrPlain =
    FlashInterface::kPg | FlashInterface::kPer | FlashInterface::kMer | FlashInterface::kOptpg |
    FlashInterface::kOpter | FlashInterface::kErrie | FlashInterface::kEopie;
constexpr std::uint32_t kFlashBase = 0x0800'0000;
// With read protection the first four pages are write protected whatever WRP says (PM0075
// 2.4.1), so that the protection cannot be lifted by code rewriting the vector table.
constexpr std::uint32_t kPagesProtectedByRdp = 4;

}  // namespace

// ACR, KEYR, OPTKEYR, SR, CR, AR, then a hole at 0x18, then OBR and WRPR. The key and
// address registers read 0; CR resets to LOCK, OBR and WRPR to an erased option area until
// the option bytes are loaded.
constexpr RegisterTable<FlashInterface, 8> FlashInterface::kRegisters{{{
    {kAcr, kAcrReset, kAcrWritable, &FlashInterface::acr_, nullptr, &FlashInterface::write_acr},
    {kKeyr, 0, 0xFFFF'FFFF, nullptr, nullptr, &FlashInterface::write_keyr},
    {kOptkeyr, 0, 0xFFFF'FFFF, nullptr, nullptr, &FlashInterface::write_optkeyr},
    {kSr, 0, kSrFlags, &FlashInterface::sr_, nullptr, &FlashInterface::write_sr},
    {kCr, kLock, kCrWritable, &FlashInterface::cr_, nullptr, &FlashInterface::write_cr},
    {kAr, 0, 0xFFFF'FFFF, nullptr, nullptr, &FlashInterface::write_ar},
    {kObr, 0x03FF'FFFC, 0, &FlashInterface::obr_},
    {kWrpr, 0xFFFF'FFFF, 0, &FlashInterface::wrpr_},
}}};
static_assert(FlashInterface::kRegisters.well_formed());

void FlashInterface::reset() {
  kRegisters.reset(*this);
  ar_ = 0;
  keys_seen_ = 0;
  option_keys_seen_ = 0;
  key_locked_ = false;
  option_key_locked_ = false;
  write_error_ = false;
  irq_driven_ = false;
  operation_ = Operation{};
  done_at_ = kNever;
}

// PRFTBS reports whether the prefetch buffer is on.
void FlashInterface::write_acr(std::uint32_t word, Picos /*now*/) {
  acr_ = (word & ~kPrftbs) | ((word & kPrftbe) ? kPrftbs : 0u);
  timing_changed();
}

bool FlashInterface::wait_states_allow(unsigned latency, std::uint32_t sysclk_hz) {
  if (sysclk_hz > kMaxSysclkHz) return false;
  if (latency >= 2) return true;  // 3 to 7 are reserved codes; they wait at least as long
  return sysclk_hz <= (latency + 1) * 24'000'000u;
}

// Each byte is checked against its complement; a pair that does not match sets OPTERR and
// loads as 0xFF (PM0075 2.5). An RDP other than 0xA5 protects.
void FlashInterface::load_option_bytes(const OptionBytes& bytes) {
  std::array<std::uint32_t, kOptionBytes / 2> loaded{};
  bool error = false;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    const std::uint8_t value = bytes[2 * i];
    const std::uint8_t complement = bytes[2 * i + 1];
    const bool good = static_cast<std::uint8_t>(value ^ complement) == 0xFF;
    error = error || !good;
    loaded[i] = good ? value : 0xFFu;
  }
  const bool protect = loaded[0] != kRdpUnprotected;
  obr_ = (error ? kOpterr : 0u) | (protect ? kRdprt : 0u) | loaded[1] << 2 | loaded[2] << 10 |
         loaded[3] << 18;
  wrpr_ = loaded[4] | loaded[5] << 8 | loaded[6] << 16 | loaded[7] << 24;
}

bool FlashInterface::page_write_protected(std::uint32_t page) const {
  if (read_protected() && page < kPagesProtectedByRdp) return true;
  const std::uint32_t bit = page / kPagesPerWrpBit;
  return bit < 32 && ((wrpr_ >> bit) & 1u) == 0;  // a WRP bit of 0 protects
}

// KEY1 then KEY2 clears LOCK; anything else locks the FPEC and CR until the next reset and
// is answered with a bus error (PM0075 2.3.1). Once locked so, the keys are not looked at.
void FlashInterface::write_keyr(std::uint32_t word, Picos /*now*/) {
  if ((cr_ & kLock) == 0 || key_locked_) return;
  if (keys_seen_ == 0 && word == kKey1) {
    keys_seen_ = 1;
    return;
  }
  if (keys_seen_ == 1 && word == kKey2) {
    keys_seen_ = 0;
    cr_ &= ~kLock;
    return;
  }
  keys_seen_ = 0;
  key_locked_ = true;
  write_error_ = true;
}

// The same sequence on OPTKEYR, with the FPEC unlocked, sets OPTWRE (PM0075 2.3.1, 3.3).
void FlashInterface::write_optkeyr(std::uint32_t word, Picos /*now*/) {
  if ((cr_ & kLock) != 0 || option_key_locked_) return;
  if (option_keys_seen_ == 0 && word == kKey1) {
    option_keys_seen_ = 1;
    return;
  }
  if (option_keys_seen_ == 1 && word == kKey2) {
    option_keys_seen_ = 0;
    cr_ |= kOptwre;
    return;
  }
  option_keys_seen_ = 0;
  option_key_locked_ = true;
  write_error_ = true;
}

bool FlashInterface::take_write_error() {
  const bool error = write_error_;
  write_error_ = false;
  return error;
}

// EOP, PGERR and WRPRTERR clear when written 1.
void FlashInterface::write_sr(std::uint32_t word, Picos /*now*/) {
  sr_ &= ~(word & kSrFlags);
  update_irq();
}

// FAR cannot be written while BSY is set (PM0075 3.6).
void FlashInterface::write_ar(std::uint32_t word, Picos /*now*/) {
  if (!busy()) ar_ = word;
}

// While LOCK is set CR takes no write. LOCK is set by software only, OPTWRE cleared by it
// only; STRT starts the erase PER, MER or OPTER selects and stays set until BSY falls.
void FlashInterface::write_cr(std::uint32_t word, Picos now) {
  const std::uint32_t old = cr_;
  if ((old & kLock) != 0) return;
  cr_ = (word & kCrPlain) | (old & kStrt) | (word & kLock) | (old & word & kOptwre);
  if ((word & kLock) != 0) option_keys_seen_ = 0;
  if ((word & kStrt) == 0 || busy()) {
    update_irq();
    return;
  }
  Operation op;
  if ((word & kMer) != 0) {
    op.kind = Operation::Kind::kMassErase;
    start(op, kMassEraseTime, now);
  } else if ((word & kPer) != 0) {
    const std::uint32_t offset = ar_ >= kFlashBase ? ar_ - kFlashBase : ar_;
    // A page outside the main flash: nothing to erase.
    if (offset >= kFlashSize) return;
    op.kind = Operation::Kind::kPageErase;
    op.offset = offset / kPageSize * kPageSize;
    if (page_write_protected(offset / kPageSize)) {
      refuse(kWrprterr);
      return;
    }
    start(op, kPageEraseTime, now);
  } else if ((word & kOpter) != 0 && (cr_ & kOptwre) != 0) {
    // Erasing the option bytes of a read-protected part erases the main flash with them,
    // so that lifting the protection gives nothing away (PM0075 2.4.1).
    op.kind = Operation::Kind::kOptionErase;
    op.mass_erase_too = read_protected();
    start(op, kPageEraseTime, now);
  }
  update_irq();
}

bool FlashInterface::store(Area area, std::uint32_t offset, std::uint32_t value, unsigned size,
                           std::uint16_t current, Picos now) {
  const bool main = area == Area::kMain;
  const bool armed =
      (cr_ & kLock) == 0 && (main ? (cr_ & kPg) != 0 : (cr_ & kOptpg) != 0 && (cr_ & kOptwre) != 0);
  // Outside programming mode, or anything but a half-word: a bus error (PM0075 2.3.2).
  if (!armed || size != 2 || (!main && offset >= kOptionBytes)) return false;
  // The core waits for BSY before its access reaches the array; nothing else stores here.
  if (busy()) return true;
  Operation op;
  op.offset = offset & ~1u;
  if (main) {
    if (page_write_protected(op.offset / kPageSize)) {
      refuse(kWrprterr);
      return true;
    }
    op.kind = Operation::Kind::kProgram;
    op.value = static_cast<std::uint16_t>(value);
  } else {
    // The FPEC writes the low byte and its complement itself (PM0075 2.3.4).
    const auto byte = static_cast<std::uint8_t>(value);
    op.kind = Operation::Kind::kOptionProgram;
    op.value = static_cast<std::uint16_t>(byte | (~byte & 0xFFu) << 8);
  }
  // A half-word not erased is skipped with PGERR; 0x0000 alone may be written over anything
  // (PM0075 2.3.2).
  if (current != 0xFFFF && !(main && op.value == 0)) {
    refuse(kPgerr);
    return true;
  }
  start(op, kProgramTime, now);
  return true;
}

void FlashInterface::refuse(std::uint32_t flag) {
  sr_ |= flag;
  cr_ &= ~kStrt;
  update_irq();
}

void FlashInterface::start(const Operation& operation, Picos duration, Picos now) {
  operation_ = operation;
  sr_ |= kBsy;
  done_at_ = now + duration;
  busy_changed(true);
}

void FlashInterface::advance(Picos now) {
  if (!busy() || now < done_at_) return;
  sr_ = (sr_ & ~kBsy) | kEop;
  cr_ &= ~kStrt;
  done_at_ = kNever;
  done(operation_);
  busy_changed(false);
  update_irq();
}

bool FlashInterface::irq_level() const {
  return ((cr_ & kEopie) != 0 && (sr_ & kEop) != 0) ||
         ((cr_ & kErrie) != 0 && (sr_ & (kPgerr | kWrprterr)) != 0);
}

void FlashInterface::update_irq() {
  const bool level = irq_level();
  if (level == irq_driven_) return;
  irq_driven_ = level;
  irq(level);
}

}  // namespace sim
