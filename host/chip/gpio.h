// General-purpose I/O port and the levels on its pins.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

// What CNF and MODE of a pin select.
enum class PinFunction : std::uint8_t {
  kAnalogInput,
  kFloatingInput,
  kPullInput,      // pull-up when the ODR bit is 1, pull-down when 0
  kReservedInput,  // CNF 11 with MODE 00; behaves as a floating input here
  kOutputPushPull,
  kOutputOpenDrain,
  kAlternatePushPull,
  kAlternateOpenDrain,
};

// MODE bits: 00 input, 01 10 MHz, 10 2 MHz, 11 50 MHz.
enum class PinSpeed : std::uint8_t { kInput = 0, k10MHz = 1, k2MHz = 2, k50MHz = 3 };

struct PinMode {
  PinFunction function = PinFunction::kFloatingInput;
  PinSpeed speed = PinSpeed::kInput;

  bool is_output() const { return speed != PinSpeed::kInput; }
  bool is_alternate() const {
    return function == PinFunction::kAlternatePushPull ||
           function == PinFunction::kAlternateOpenDrain;
  }
  bool operator==(const PinMode&) const = default;
};

class Gpio final : public RegisterBlock<Gpio> {
 public:
  static constexpr std::uint32_t kCrl = 0x00;
  static constexpr std::uint32_t kCrh = 0x04;
  static constexpr std::uint32_t kIdr = 0x08;
  static constexpr std::uint32_t kOdr = 0x0C;
  static constexpr std::uint32_t kBsrr = 0x10;
  static constexpr std::uint32_t kBrr = 0x14;
  static constexpr std::uint32_t kLckr = 0x18;
  static constexpr std::uint32_t kConfigReset = 0x4444'4444;  // every pin a floating input

  static constexpr unsigned kPins = 16;

  Gpio() { kRegisters.reset(*this); }

  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  // The registers and the lock sequence; what the board drives into the pins stays.
  void reset() override;

  std::uint32_t crl() const { return crl_; }
  std::uint32_t crh() const { return crh_; }
  std::uint16_t odr() const { return static_cast<std::uint16_t>(odr_); }
  // IDR as the core reads it: the resolved level of every pin, 0 for analog inputs.
  std::uint16_t idr() const;
  PinMode pin_mode(unsigned pin) const;
  bool locked(unsigned pin) const { return (lckr_ >> 16) & 1u && (lckr_ >> pin) & 1u; }

  // Board side. A resistor from the pin to the supply (the pull-up on the module's reset line).
  void set_external_pull_up(unsigned pin, bool present);
  // The level the pin's peripheral drives while the pin is an alternate-function output.
  void set_alternate_level(unsigned pin, bool level);
  // Something outside drives the pin (the module's TX on PA3), until released.
  void set_input_level(unsigned pin, bool level);
  void release_input(unsigned pin);

  // The electrical level on the pin. Strong drivers first: a push-pull output drives its bit
  // (ODR, or the peripheral's level for an alternate function), an open-drain output drives
  // 0 low and lets 1 float; then the outside's drive; then a pull-up (the board's, or the
  // internal one of a pull input), a pull-down; a pin nothing holds reads 0.
  bool pin_level(unsigned pin) const;
  // Whether the chip itself drives the pin (push-pull, or open-drain at 0).
  bool pin_driven(unsigned pin) const;
  // pin_level() of every pin, bit n for pin n.
  std::uint16_t levels() const { return levels_; }

  // The levels of all pins, each time a register write changes any of them. The board-side
  // setters change them without a call: the board sets them up before it looks.
  Line<std::uint16_t, Picos> levels_changed;

  static const RegisterTable<Gpio, 7> kRegisters;

 private:
  std::uint32_t config_word(unsigned pin) const { return pin < 8 ? crl_ : crh_; }
  void write_crl(std::uint32_t word, Picos now);
  void write_crh(std::uint32_t word, Picos now);
  std::uint32_t read_idr(Picos now);
  void write_bsrr(std::uint32_t word, Picos now);
  void write_brr(std::uint32_t word, Picos now);
  std::uint32_t read_lckr(Picos now);
  void write_lckr(std::uint32_t word, Picos now);
  bool output_bit(unsigned pin) const;
  std::uint16_t resolve_levels() const;

  std::uint32_t crl_;
  std::uint32_t crh_;
  std::uint32_t odr_;
  std::uint32_t lckr_;
  unsigned lock_step_ = 0;  // progress of the LCKK write/write/write/read/read sequence
  std::uint32_t lock_value_ = 0;
  std::uint16_t pull_ups_ = 0;
  std::uint16_t alternate_levels_ = 0;
  std::uint16_t input_driven_ = 0;
  std::uint16_t input_levels_ = 0;
  std::uint16_t levels_ = 0;
};

}  // namespace sim
