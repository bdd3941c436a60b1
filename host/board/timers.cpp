// TIM1-TIM4 on the board: their channels on the pins AFIO's remap selects (their clocks, lines
// and resets come from their memory-map rows).
#include <array>
#include <initializer_list>
#include <iterator>

#include "board/board.h"

namespace sim {

namespace {

// A pin of a port (0: A, 1: B, ...), or none.
struct PinAt {
  std::uint8_t port = 0xFF;
  std::uint8_t pin = 0;
};
constexpr std::uint8_t kA = 0;
constexpr std::uint8_t kB = 1;
constexpr std::uint8_t kC = 2;
constexpr std::uint8_t kD = 3;
constexpr std::uint8_t kE = 4;

// The timers in the order timer_pins() knows them.
constexpr Timer ChipModels::*kTimers[] = {&ChipModels::tim2, &ChipModels::tim3, &ChipModels::tim4,
                                          &ChipModels::tim1};
enum TimerIndex : unsigned { kTim2, kTim3, kTim4, kTim1 };

// CH1-CH4 and, on TIM1, CH1N-CH3N: the bits of Timer::outputs().
using TimerPins = std::array<PinAt, 7>;

// RM0008 9.3.7, the timers' remap tables, by the MAPR field of each timer.
TimerPins timer_pins(unsigned timer, std::uint32_t mapr) {
  switch (timer) {
    case kTim1:  // TIM1_REMAP, bits 7:6 (10 is not used: as 00)
      if (((mapr >> 6) & 3u) == 1) {
        return {{{kA, 8}, {kA, 9}, {kA, 10}, {kA, 11}, {kA, 7}, {kB, 0}, {kB, 1}}};
      }
      if (((mapr >> 6) & 3u) == 3) {
        return {{{kE, 9}, {kE, 11}, {kE, 13}, {kE, 14}, {kE, 8}, {kE, 10}, {kE, 12}}};
      }
      return {{{kA, 8}, {kA, 9}, {kA, 10}, {kA, 11}, {kB, 13}, {kB, 14}, {kB, 15}}};
    case kTim2: {  // TIM2_REMAP, bits 9:8: CH1/CH2 and CH3/CH4 move separately
      const std::uint32_t remap = (mapr >> 8) & 3u;
      const PinAt ch1 = remap & 1u ? PinAt{kA, 15} : PinAt{kA, 0};
      const PinAt ch2 = remap & 1u ? PinAt{kB, 3} : PinAt{kA, 1};
      const PinAt ch3 = remap & 2u ? PinAt{kB, 10} : PinAt{kA, 2};
      const PinAt ch4 = remap & 2u ? PinAt{kB, 11} : PinAt{kA, 3};
      return {{ch1, ch2, ch3, ch4}};
    }
    case kTim3:  // TIM3_REMAP, bits 11:10 (01 is not used: as 00)
      if (((mapr >> 10) & 3u) == 2) return {{{kB, 4}, {kB, 5}, {kB, 0}, {kB, 1}}};
      if (((mapr >> 10) & 3u) == 3) return {{{kC, 6}, {kC, 7}, {kC, 8}, {kC, 9}}};
      return {{{kA, 6}, {kA, 7}, {kB, 0}, {kB, 1}}};
    case kTim4:  // TIM4_REMAP, bit 12
      if ((mapr >> 12) & 1u) return {{{kD, 12}, {kD, 13}, {kD, 14}, {kD, 15}}};
      return {{{kB, 6}, {kB, 7}, {kB, 8}, {kB, 9}}};
    default:
      return {};
  }
}

}  // namespace

void Board::connect_timer_outputs() {
  for (Timer ChipModels::*timer : kTimers) {
    (state_.chip.*timer).outputs_changed.connect([this](std::uint8_t, Picos t) {
      route_timer_pins(t);
    });
  }
  // A pin's function or a timer's remap decides which timer outputs reach which pins.
  for (Gpio* port : {&state_.chip.gpioa, &state_.chip.gpiob, &state_.chip.gpioc, &state_.chip.gpiod,
                     &state_.chip.gpioe}) {
    port->functions_changed.connect([this](Picos t) { route_timer_pins(t); });
  }
}

// An enabled channel output reaches its pin as the pin's alternate-function level (RM0008
// 9.1.4); its changes are events of their own only where the pin is an alternate-function
// output, so that an output no pin shows costs nothing.
void Board::route_timer_pins(Picos t) {
  Gpio* const ports[] = {&state_.chip.gpioa, &state_.chip.gpiob, &state_.chip.gpioc,
                         &state_.chip.gpiod, &state_.chip.gpioe};
  for (unsigned index = 0; index < std::size(kTimers); ++index) {
    Timer& model = state_.chip.*kTimers[index];
    const TimerPins pins = timer_pins(index, state_.chip.afio.mapr());
    const std::uint8_t levels = model.outputs();
    const std::uint8_t driven = model.driven_outputs();
    std::uint8_t watched = 0;
    for (unsigned bit = 0; bit < pins.size(); ++bit) {
      if (pins[bit].port >= std::size(ports)) continue;
      Gpio& gpio = *ports[pins[bit].port];
      const PinMode mode = gpio.pin_mode(pins[bit].pin);
      if (mode.is_output() && mode.is_alternate())
        watched = static_cast<std::uint8_t>(watched | 1u << bit);
      if ((driven >> bit) & 1u) gpio.set_alternate_level(pins[bit].pin, (levels >> bit) & 1u);
    }
    model.set_watched_outputs(watched);
  }
  port_a_changed(state_.chip.gpioa.levels(), t);
  port_b_changed(state_.chip.gpiob.levels(), t);
  for (unsigned port = 2; port < std::size(ports); ++port) {
    port_changed(port, ports[port]->levels(), t);
  }
}

// A pin's level reaches the timer inputs on it, whatever the pin's mode: the input path
// samples an output pin too (RM0008 9.1.8).
void Board::feed_timer_inputs(unsigned port, std::uint16_t changed, std::uint16_t levels, Picos t) {
  if (changed == 0) return;
  for (unsigned index = 0; index < std::size(kTimers); ++index) {
    const TimerPins pins = timer_pins(index, state_.chip.afio.mapr());
    for (unsigned ch = 0; ch < Timer::kChannels; ++ch) {
      if (pins[ch].port != port || !((changed >> pins[ch].pin) & 1u)) continue;
      (state_.chip.*kTimers[index]).set_input(ch, (levels >> pins[ch].pin) & 1u, t);
    }
  }
}

}  // namespace sim
