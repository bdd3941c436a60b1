#include "chip/gpio.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sim {
namespace {

// The kit's mode codes: CNF in bits 3:2, bit 4 marks an output whose MODE is the speed code.
constexpr std::uint32_t kModeAin = 0x00;
constexpr std::uint32_t kModeInFloating = 0x04;
constexpr std::uint32_t kModeIpd = 0x28;
constexpr std::uint32_t kModeIpu = 0x48;
constexpr std::uint32_t kModeOutOd = 0x14;
constexpr std::uint32_t kModeOutPp = 0x10;
constexpr std::uint32_t kModeAfOd = 0x1C;
constexpr std::uint32_t kModeAfPp = 0x18;

// The configuration nibble GPIO_Init writes for a mode code and a speed.
std::uint32_t nibble(std::uint32_t mode, std::uint32_t speed) {
  return (mode & 0x0C) | ((mode & 0x10) ? speed : 0);
}

void configure(Gpio& port, unsigned pin, std::uint32_t mode, std::uint32_t speed = 3) {
  const std::uint32_t offset = pin < 8 ? Gpio::kCrl : Gpio::kCrh;
  const unsigned shift = (pin % 8) * 4;
  const std::uint32_t word = port.read(offset, 4, 0);
  port.write(offset, (word & ~(0xFu << shift)) | (nibble(mode, speed) << shift), 4, 0);
  // Pull inputs take their direction from ODR, as GPIO_Init sets it through BSRR/BRR.
  if (mode == kModeIpu) port.write(Gpio::kBsrr, 1u << pin, 4, 0);
  if (mode == kModeIpd) port.write(Gpio::kBrr, 1u << pin, 4, 0);
}

TEST(GpioReset, EveryPinAFloatingInputReadingLow) {
  Gpio port;
  EXPECT_EQ(port.read(Gpio::kCrl, 4, 0), 0x4444'4444u);
  EXPECT_EQ(port.read(Gpio::kCrh, 4, 0), 0x4444'4444u);
  EXPECT_EQ(port.read(Gpio::kOdr, 4, 0), 0u);
  EXPECT_EQ(port.read(Gpio::kIdr, 4, 0), 0u);
  EXPECT_EQ(port.read(Gpio::kLckr, 4, 0), 0u);
  for (unsigned pin = 0; pin < Gpio::kPins; ++pin) {
    EXPECT_EQ(port.pin_mode(pin), (PinMode{PinFunction::kFloatingInput, PinSpeed::kInput}));
  }
}

TEST(GpioModes, KitModeCodesDecodeToPinModes) {
  struct Case {
    std::uint32_t mode;
    std::uint32_t speed;
    PinMode expected;
  };
  const Case cases[] = {
      {kModeAin, 3, {PinFunction::kAnalogInput, PinSpeed::kInput}},
      {kModeInFloating, 3, {PinFunction::kFloatingInput, PinSpeed::kInput}},
      {kModeIpd, 2, {PinFunction::kPullInput, PinSpeed::kInput}},
      {kModeIpu, 1, {PinFunction::kPullInput, PinSpeed::kInput}},
      {kModeOutOd, 3, {PinFunction::kOutputOpenDrain, PinSpeed::k50MHz}},
      {kModeOutPp, 2, {PinFunction::kOutputPushPull, PinSpeed::k2MHz}},
      {kModeAfOd, 1, {PinFunction::kAlternateOpenDrain, PinSpeed::k10MHz}},
      {kModeAfPp, 3, {PinFunction::kAlternatePushPull, PinSpeed::k50MHz}},
  };
  for (const Case& c : cases) {
    for (const unsigned pin : {2u, 7u, 8u, 15u}) {
      Gpio port;
      configure(port, pin, c.mode, c.speed);
      EXPECT_EQ(port.pin_mode(pin), c.expected) << "mode " << c.mode << " pin " << pin;
      // Its neighbours keep the reset configuration.
      EXPECT_EQ(port.pin_mode(pin ^ 1).function, PinFunction::kFloatingInput);
    }
  }
}

TEST(GpioOutputs, BsrrSetsAndResetsWithSetWinningAndReadsZero) {
  struct Case {
    std::uint16_t before;
    std::uint32_t bsrr;
    std::uint16_t after;
  };
  const Case cases[] = {
      {0x0000, 0x0000'0400, 0x0400},  // set PB10
      {0xFF00, 0x0400'0000, 0xFB00},  // reset PB10
      {0x0000, 0x0001'0001, 0x0001},  // both for the same pin: set wins
      {0xFF00, 0xFF00'0000, 0x0000},  // all LEDs off
      {0x1234, 0x0000'0000, 0x1234},  // nothing named, nothing changes
      {0x00F0, 0x00F0'0F00, 0x0F00},
  };
  for (const Case& c : cases) {
    Gpio port;
    port.write(Gpio::kOdr, c.before, 4, 0);
    port.write(Gpio::kBsrr, c.bsrr, 4, 0);
    EXPECT_EQ(port.odr(), c.after) << std::hex << c.bsrr;
    EXPECT_EQ(port.read(Gpio::kBsrr, 4, 0), 0u);
  }
}

TEST(GpioOutputs, ReadModifyWriteOfBsrrActsOnlyOnTheNewBits) {
  Gpio port;
  port.write(Gpio::kBsrr, 0x0000'0100, 4, 0);
  port.write(Gpio::kBsrr, port.read(Gpio::kBsrr, 4, 0) | 0x0000'0200, 4, 0);
  EXPECT_EQ(port.odr(), 0x0300);
}

TEST(GpioOutputs, BrrClearsAndHalfWordBsrrReachesItsHalf) {
  Gpio port;
  port.write(Gpio::kOdr, 0xFFFF, 4, 0);
  port.write(Gpio::kBrr, 0x00FF, 4, 0);
  EXPECT_EQ(port.odr(), 0xFF00);
  EXPECT_EQ(port.read(Gpio::kBrr, 4, 0), 0u);
  port.write(Gpio::kBsrr + 2, 0x0300, 2, 0);  // upper half: reset PB8, PB9
  EXPECT_EQ(port.odr(), 0xFC00);
  port.write(Gpio::kBsrr, 0x0001, 2, 0);  // lower half: set PB0
  EXPECT_EQ(port.odr(), 0xFC01);
}

TEST(GpioLevels, ResolvedFromModeLatchPullAndOutsideDrive) {
  enum Drive { kNone, kOutsideLow, kOutsideHigh };
  struct Case {
    const char* what;
    std::uint32_t mode;
    bool odr;
    bool pull_up;
    Drive outside;
    bool alternate;
    bool level;
    bool idr;
  };
  const Case cases[] = {
      {"push-pull drives 1", kModeOutPp, true, false, kNone, false, true, true},
      {"push-pull drives 0 over a pull-up", kModeOutPp, false, true, kNone, false, false, false},
      {"push-pull ignores the peripheral", kModeOutPp, false, false, kNone, true, false, false},
      {"open-drain 0 pulls low", kModeOutOd, false, true, kNone, false, false, false},
      {"open-drain 1 floats to the pull-up", kModeOutOd, true, true, kNone, false, true, true},
      {"open-drain 1 without pull-up", kModeOutOd, true, false, kNone, false, false, false},
      {"open-drain 1 driven from outside", kModeOutOd, true, false, kOutsideHigh, false, true,
       true},
      {"alternate push-pull follows the peripheral", kModeAfPp, false, false, kNone, true, true,
       true},
      {"alternate push-pull ignores ODR", kModeAfPp, true, false, kNone, false, false, false},
      {"alternate open-drain 1 floats", kModeAfOd, false, true, kNone, true, true, true},
      {"alternate open-drain 0 pulls low", kModeAfOd, true, true, kNone, false, false, false},
      {"floating input drives nothing", kModeInFloating, true, false, kNone, true, false, false},
      {"floating input reads the outside", kModeInFloating, false, false, kOutsideHigh, false, true,
       true},
      {"floating input reads the pull-up", kModeInFloating, false, true, kNone, false, true, true},
      {"outside drive beats the pull-up", kModeInFloating, false, true, kOutsideLow, false, false,
       false},
      {"pull-up input", kModeIpu, true, false, kNone, false, true, true},
      {"pull-down input", kModeIpd, false, false, kNone, false, false, false},
      {"pull-down input driven high", kModeIpd, false, false, kOutsideHigh, false, true, true},
      {"analog input reads 0 in IDR", kModeAin, false, false, kOutsideHigh, false, true, false},
  };
  constexpr unsigned kPin = 3;
  for (const Case& c : cases) {
    Gpio port;
    configure(port, kPin, c.mode);
    if (c.mode != kModeIpu && c.mode != kModeIpd) {
      port.write(Gpio::kBsrr, c.odr ? 1u << kPin : 1u << (kPin + 16), 4, 0);
    }
    port.set_external_pull_up(kPin, c.pull_up);
    if (c.outside != kNone) port.set_input_level(kPin, c.outside == kOutsideHigh);
    port.set_alternate_level(kPin, c.alternate);
    EXPECT_EQ(port.pin_level(kPin), c.level) << c.what;
    EXPECT_EQ((port.read(Gpio::kIdr, 4, 0) >> kPin) & 1u, c.idr ? 1u : 0u) << c.what;
  }
}

// The port pushes its levels when a register write changes one, and only then.
TEST(GpioLevels, AWriteThatChangesAPinPushesTheLevels) {
  Gpio port;
  std::vector<std::pair<std::uint16_t, Picos>> pushed;
  port.levels_changed.connect([&](std::uint16_t levels, Picos at) {
    pushed.push_back({levels, at});
  });
  configure(port, 9, kModeOutPp);  // an output driving its ODR bit, 0: no change
  EXPECT_TRUE(pushed.empty());
  port.write(Gpio::kBsrr, 1u << 9, 4, 500);
  port.write(Gpio::kBsrr, 1u << 9, 4, 600);  // already high
  port.write(Gpio::kBrr, 1u << 9, 2, 700);
  const std::vector<std::pair<std::uint16_t, Picos>> expected{{1u << 9, 500}, {0, 700}};
  EXPECT_EQ(pushed, expected);
  EXPECT_EQ(port.levels(), 0u);
}

TEST(GpioLevels, ReleasedOutsideDriveLeavesThePinUndriven) {
  Gpio port;
  port.set_input_level(3, true);
  EXPECT_TRUE(port.pin_level(3));
  port.release_input(3);
  EXPECT_FALSE(port.pin_level(3));
}

TEST(GpioLevels, ModuleResetLineThroughBringUp) {
  // PA0 with the board's pull-up: released at power-up, low for the moment between becoming an
  // open-drain output and its BSRR write, then pulsed by the reset routine.
  Gpio porta;
  porta.set_external_pull_up(0, true);
  EXPECT_TRUE(porta.pin_level(0));
  configure(porta, 0, kModeOutOd);
  EXPECT_FALSE(porta.pin_level(0));
  porta.write(Gpio::kBsrr, 0x0000'0001, 4, 0);
  EXPECT_TRUE(porta.pin_level(0));
  EXPECT_FALSE(porta.pin_driven(0));
  porta.write(Gpio::kBsrr, 0x0001'0000, 4, 0);
  EXPECT_FALSE(porta.pin_level(0));
  EXPECT_TRUE(porta.pin_driven(0));
}

TEST(GpioLock, KeySequenceFreezesTheChosenPinsConfiguration) {
  Gpio port;
  const std::uint32_t pins = 0x0104;  // pins 2 and 8
  for (const std::uint32_t word : {pins | 0x1'0000u, pins, pins | 0x1'0000u}) {
    port.write(Gpio::kLckr, word, 4, 0);
  }
  EXPECT_EQ(port.read(Gpio::kLckr, 4, 0), pins);  // LCKK still 0 on the first read
  EXPECT_EQ(port.read(Gpio::kLckr, 4, 0), pins | 0x1'0000u);
  port.write(Gpio::kCrl, 0x1111'1111, 4, 0);
  port.write(Gpio::kCrh, 0x1111'1111, 4, 0);
  EXPECT_EQ(port.read(Gpio::kCrl, 4, 0), 0x1111'1411u);
  EXPECT_EQ(port.read(Gpio::kCrh, 4, 0), 0x1111'1114u);
  port.write(Gpio::kLckr, 0, 4, 0);  // no unlocking before reset
  EXPECT_TRUE(port.locked(2));
}

TEST(GpioLock, BrokenSequenceLocksNothing) {
  Gpio port;
  for (const std::uint32_t word : {0x1'0004u, 0x1'0004u, 0x0'0004u}) {
    port.write(Gpio::kLckr, word, 4, 0);
  }
  port.read(Gpio::kLckr, 4, 0);
  port.read(Gpio::kLckr, 4, 0);
  port.write(Gpio::kCrl, 0x1111'1111, 4, 0);
  EXPECT_EQ(port.read(Gpio::kCrl, 4, 0), 0x1111'1111u);
}

}  // namespace
}  // namespace sim
