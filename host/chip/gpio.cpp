#include "chip/gpio.h"

namespace sim {

namespace {

constexpr std::uint32_t kLckk = 1u << 16;

constexpr bool bit(std::uint32_t word, unsigned pin) {
  return ((word >> pin) & 1u) != 0;
}

void assign_bit(std::uint16_t& word, unsigned pin, bool value) {
  const auto mask = static_cast<std::uint16_t>(1u << pin);
  word = static_cast<std::uint16_t>(value ? word | mask : word & ~mask);
}

}  // namespace

PinMode Gpio::pin_mode(unsigned pin) const {
  const std::uint32_t nibble = (config_word(pin) >> ((pin % 8) * 4)) & 0xFu;
  const std::uint32_t mode = nibble & 0x3u;
  const std::uint32_t cnf = nibble >> 2;
  if (mode == 0) {
    static constexpr PinFunction kInputs[4] = {PinFunction::kAnalogInput,
                                               PinFunction::kFloatingInput, PinFunction::kPullInput,
                                               PinFunction::kReservedInput};
    return {kInputs[cnf], PinSpeed::kInput};
  }
  static constexpr PinFunction kOutputs[4] = {
      PinFunction::kOutputPushPull, PinFunction::kOutputOpenDrain, PinFunction::kAlternatePushPull,
      PinFunction::kAlternateOpenDrain};
  return {kOutputs[cnf], static_cast<PinSpeed>(mode)};
}

bool Gpio::output_bit(unsigned pin) const {
  return pin_mode(pin).is_alternate() ? bit(alternate_levels_, pin) : bit(odr_, pin);
}

bool Gpio::pin_driven(unsigned pin) const {
  const PinMode mode = pin_mode(pin);
  if (!mode.is_output()) return false;  // an input drives nothing, whatever its ODR bit
  const bool open_drain = mode.function == PinFunction::kOutputOpenDrain ||
                          mode.function == PinFunction::kAlternateOpenDrain;
  return !open_drain || !output_bit(pin);
}

bool Gpio::pin_level(unsigned pin) const {
  if (pin_driven(pin)) return output_bit(pin);
  if (bit(input_driven_, pin)) return bit(input_levels_, pin);
  // The board's resistor is stiffer than the internal pull (about 40 kOhm), so it wins.
  if (bit(pull_ups_, pin)) return true;
  if (pin_mode(pin).function == PinFunction::kPullInput) return bit(odr_, pin);
  return false;
}

std::uint16_t Gpio::idr() const {
  std::uint16_t levels = 0;
  for (unsigned pin = 0; pin < kPins; ++pin) {
    // The Schmitt trigger is off on an analog input, so IDR reads 0 there.
    if (pin_mode(pin).function == PinFunction::kAnalogInput) continue;
    assign_bit(levels, pin, pin_level(pin));
  }
  return levels;
}

std::uint16_t Gpio::resolve_levels() const {
  std::uint16_t levels = 0;
  for (unsigned pin = 0; pin < kPins; ++pin) assign_bit(levels, pin, pin_level(pin));
  return levels;
}

void Gpio::set_external_pull_up(unsigned pin, bool present) {
  assign_bit(pull_ups_, pin, present);
  levels_ = resolve_levels();
}

void Gpio::set_alternate_level(unsigned pin, bool level) {
  assign_bit(alternate_levels_, pin, level);
  levels_ = resolve_levels();
}

void Gpio::set_input_level(unsigned pin, bool level) {
  assign_bit(input_driven_, pin, true);
  assign_bit(input_levels_, pin, level);
  levels_ = resolve_levels();
}

void Gpio::release_input(unsigned pin) {
  assign_bit(input_driven_, pin, false);
  levels_ = resolve_levels();
}

constexpr RegisterTable<Gpio, 7> Gpio::kRegisters{{{
    {kCrl, kConfigReset, 0xFFFF'FFFFu, &Gpio::crl_, nullptr, &Gpio::write_crl},
    {kCrh, kConfigReset, 0xFFFF'FFFFu, &Gpio::crh_, nullptr, &Gpio::write_crh},
    {kIdr, 0, 0, nullptr, &Gpio::read_idr},
    {kOdr, 0, 0xFFFFu, &Gpio::odr_},
    // BSRR and BRR are write-only and read 0.
    {kBsrr, 0, 0xFFFF'FFFFu, nullptr, nullptr, &Gpio::write_bsrr},
    {kBrr, 0, 0xFFFFu, nullptr, nullptr, &Gpio::write_brr},
    {kLckr, 0, 0x1'FFFFu, &Gpio::lckr_, &Gpio::read_lckr, &Gpio::write_lckr},
}}};
static_assert(Gpio::kRegisters.well_formed());

void Gpio::reset() {
  kRegisters.reset(*this);
  lock_step_ = 0;
  lock_value_ = 0;
  levels_ = resolve_levels();
}

// A locked pin keeps its CNF and MODE until the next reset.
void Gpio::write_crl(std::uint32_t word, Picos /*now*/) {
  std::uint32_t keep = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if (locked(i)) keep |= 0xFu << (4 * i);
  }
  crl_ = (crl_ & keep) | (word & ~keep);
}

void Gpio::write_crh(std::uint32_t word, Picos /*now*/) {
  std::uint32_t keep = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if (locked(8 + i)) keep |= 0xFu << (4 * i);
  }
  crh_ = (crh_ & keep) | (word & ~keep);
}

std::uint32_t Gpio::read_idr(Picos /*now*/) {
  return idr();
}

// Reset first, so a pin named in both halves ends up set.
void Gpio::write_bsrr(std::uint32_t word, Picos /*now*/) {
  odr_ = (odr_ & ~(word >> 16)) | (word & 0xFFFFu);
}

void Gpio::write_brr(std::uint32_t word, Picos /*now*/) {
  odr_ &= ~word;
}

// LCKK is set by writing 1, 0, 1 to it with the same pin bits, then reading LCKR (which still
// shows LCKK 0); any other access on the way starts the sequence over.
void Gpio::write_lckr(std::uint32_t word, Picos /*now*/) {
  if (lckr_ & kLckk) return;
  const std::uint32_t pins = word & 0xFFFFu;
  const bool key = (word & kLckk) != 0;
  const bool same = pins == lock_value_;
  if (lock_step_ == 1 && !key && same) {
    lock_step_ = 2;
  } else if (lock_step_ == 2 && key && same) {
    lock_step_ = 3;
  } else {
    lock_step_ = key ? 1 : 0;
  }
  lock_value_ = pins;
  lckr_ = pins;
}

std::uint32_t Gpio::read_lckr(Picos /*now*/) {
  const std::uint32_t word = lckr_;
  if (lock_step_ == 3) lckr_ |= kLckk;
  lock_step_ = 0;
  return word;
}

void Gpio::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  RegisterBlock::write(offset, value, size, now);
  const std::uint16_t levels = resolve_levels();
  if (levels != levels_) {
    levels_ = levels;
    levels_changed(levels, now);
  }
}

}  // namespace sim
