// The ADCs on the board: their inputs from the pins, ADC2 following ADC1 in the dual modes.
#include "board/analog.h"

#include "board/board.h"

namespace sim {

// In the simultaneous dual modes ADC1 starts ADC2's group with its own, and ADC1's DR carries
// ADC2's regular result in its upper half (RM0008 11.9).
void Board::connect_adcs() {
  state_.chip.adc1.master_started.connect(
      [this](bool injected, Picos t) { state_.chip.adc2.start_by_master(injected, t); });
  state_.chip.adc2.regular_converted.connect(
      [this](std::uint16_t data, Picos /*t*/) { state_.chip.adc1.set_slave_data(data); });
}

void Board::set_analog_input(const AnalogPin& pin, double volts) {
  state_.chip.adc1.set_input(pin.channel, volts);
  state_.chip.adc2.set_input(pin.channel, volts);
}

}  // namespace sim
