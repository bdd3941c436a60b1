// Wiring: where each model's lines go, as the board's traces and pins connect them.
#include "board/board.h"

namespace sim {

namespace {

bool drives_alternate_output(const Gpio& gpio, unsigned pin) {
  const PinMode mode = gpio.pin_mode(pin);
  return mode.is_output() && mode.is_alternate();
}

}  // namespace

// Each block's interrupt lines go to the NVIC inputs its row names; the RCC's clocks and
// resets reach every block through the board's table; the other lines are the board's traces.
void Board::connect_lines() {
  for (const BlockWiring& row : kMemoryMap) {
    for (std::size_t i = 0; i < row.irqs.count; ++i) {
      const unsigned irq = row.irqs.line[i];
      device(row).interrupt(static_cast<unsigned>(i))->connect([this, irq](bool) {
        cpu_.set_irq_line(irq, irq_level(irq));
      });
    }
  }
  connect_timer_outputs();
  connect_adcs();
  connect_dma();
  state_.chip.exti.event.connect([this] {
    state_.exti_event = true;
    cpu_.send_event();
  });
  state_.chip.iwdg.reset_request.connect(
      [this] { request_reset(ResetKind::kIndependentWatchdog); });
  state_.chip.wwdg.reset_request.connect([this] { request_reset(ResetKind::kWindowWatchdog); });
  state_.chip.pwr.backup_access_changed.connect(
      [this](bool allowed) { set_backup_access(allowed); });
  // The RTC's alarm is EXTI line 17 (RM0008 10.2.5).
  // It also ends Standby (5.3.5).
  state_.chip.rtc.alarm.connect([this](Picos t) {
    state_.chip.exti.set_line(17, true, t);
    state_.chip.exti.set_line(17, false, t);
    if (state_.low_power == BoardState::LowPower::kStandby) {
      state_.standby_wake = true;
      cpu_.request_stop();
    }
  });
  state_.chip.rcc.clocks_changed.connect([this] { clocks_changed_ = true; });
  state_.chip.flash.timing_changed.connect([this] { clocks_changed_ = true; });
  state_.chip.flash.busy_changed.connect([this](bool busy) { cpu_.set_flash_busy(busy); });
  state_.chip.flash.done.connect(
      [this](const FlashInterface::Operation& operation) { apply_flash_operation(operation); });
  state_.chip.rcc.resets_changed.connect([this](Picos t) { reset_held_blocks(t); });
  // AFIO's remaps decide which pins the timers' channels reach, its EXTICRs which pins the
  // EXTI lines watch.
  state_.chip.afio.selection_changed.connect([this](Picos t) {
    route_timer_pins(t);
    select_exti_pins(t);
  });
  state_.chip.demcr.trace_enable.connect(
      [this](bool enabled, Picos t) { state_.chip.dwt.set_trace_enabled(enabled, t); });
  state_.chip.systick.exception.connect([this] {
    cpu_.system_control().set_pending(SystemControl::kSysTick);
    cpu_.request_stop();
  });
  state_.chip.usart2.tx.connect([this](const Frame& frame) { usart_sent(frame); });
  state_.module.tx.connect([this](const Frame& frame) { module_sent(frame); });
  for (const UartPort port : {UartPort::kUsart1, UartPort::kUsart3}) {
    usart(port).tx.connect([this, port](const Frame& frame) { uart_sent(port, frame); });
    port_model(port).tx.connect(
        [this, port](const Frame& frame) { serial_port_sent(port, frame); });
  }
  state_.chip.gpioa.levels_changed.connect(
      [this](std::uint16_t levels, Picos t) { port_a_changed(levels, t); });
  state_.chip.gpiob.levels_changed.connect(
      [this](std::uint16_t levels, Picos t) { port_b_changed(levels, t); });
  Gpio* const others[] = {&state_.chip.gpioc, &state_.chip.gpiod, &state_.chip.gpioe};
  for (unsigned i = 0; i < 3; ++i) {
    others[i]->levels_changed.connect(
        [this, i](std::uint16_t levels, Picos t) { port_changed(2 + i, levels, t); });
  }
  state_.terminal.sent.connect([this](std::uint8_t byte, Picos t) {
    state_.module.from_terminal(byte, t);
    tell(&BoardObserver::on_terminal_sent, byte, t);
  });
  state_.module.to_terminal.connect([this](std::uint8_t byte, Picos t) {
    state_.terminal.receive_byte(byte, t);
    tell(&BoardObserver::on_terminal_received, byte, t);
  });
}

// An NVIC input several blocks share (ADC1 and ADC2 on ADC1_2) is high while any of them
// drives it high.
bool Board::irq_level(unsigned irq) const {
  for (const BlockWiring& row : kMemoryMap) {
    for (std::size_t i = 0; i < row.irqs.count; ++i) {
      if (row.irqs.line[i] == irq && device(row).interrupt_level(static_cast<unsigned>(i))) {
        return true;
      }
    }
  }
  return false;
}

// After a reset the models start from their reset state without pushing it: drive every line
// from it once.
void Board::drive_lines(Picos t) {
  port_a_changed(state_.chip.gpioa.levels(), t);
  port_b_changed(state_.chip.gpiob.levels(), t);
  port_changed(2, state_.chip.gpioc.levels(), t);
  port_changed(3, state_.chip.gpiod.levels(), t);
  port_changed(4, state_.chip.gpioe.levels(), t);
  for (const BlockWiring& row : kMemoryMap) {
    for (std::size_t i = 0; i < row.irqs.count; ++i) {
      cpu_.set_irq_line(row.irqs.line[i], irq_level(row.irqs.line[i]));
    }
  }
  route_timer_pins(t);
  select_exti_pins(t);
  drive_dma_requests(t);
  set_backup_access(state_.chip.pwr.backup_access());
}

// PWR_CR.DBP opens RCC_BDCR, BKP and the RTC to writes.
void Board::set_backup_access(bool allowed) {
  state_.chip.rcc.set_backup_access(allowed);
  state_.chip.bkp.set_backup_access(allowed);
  state_.chip.rtc.set_backup_access(allowed);
}

// Held in reset, a block's registers keep their reset values (its writes are lost on the
// bus) and whatever it was doing stops: a frame under way is cut off.
void Board::reset_held_blocks(Picos t) {
  bool any = false;
  for (const BlockWiring& row : kMemoryMap) {
    if (!held_in_reset(row)) continue;
    device(row).reset();
    any = true;
  }
  if (any) drive_lines(t);
}

// USART2 TX reaches the module only through PA2 as an alternate-function output (and not
// remapped to PD5).
void Board::usart_sent(const Frame& frame) {
  const bool wired = drives_alternate_output(state_.chip.gpioa, 2) &&
                     !state_.chip.afio.usart2_remapped() && clocked(wiring("GPIOA"));
  if (!wired) return;
  Frame arriving = frame;
  if (wire_tap_ == nullptr || wire_tap_->pass(Direction::kToModule, arriving)) {
    state_.module.receive_frame(arriving, arriving.start);
  }
  tell(&BoardObserver::on_frame, Direction::kToModule, frame);
}

// The module's TX drives PA3; USART2 RX listens there unless the pin is an output.
void Board::module_sent(const Frame& frame) {
  tell(&BoardObserver::on_frame, Direction::kFromModule, frame);
  Frame arriving = frame;
  if (wire_tap_ != nullptr && !wire_tap_->pass(Direction::kFromModule, arriving)) return;
  if (!state_.chip.gpioa.pin_mode(3).is_output() && !state_.chip.afio.usart2_remapped()) {
    state_.chip.usart2.receive_frame(arriving, arriving.start);
  }
}

Usart& Board::usart(UartPort port) {
  return port == UartPort::kUsart1 ? state_.chip.usart1 : state_.chip.usart3;
}

SerialPort& Board::port_model(UartPort port) {
  return port == UartPort::kUsart1 ? state_.usart1_port : state_.usart3_port;
}

const SerialPort& Board::serial_port(UartPort port) const {
  return port == UartPort::kUsart1 ? state_.usart1_port : state_.usart3_port;
}

// RM0008 9.3.8: USART1 on PA9/PA10, remapped to PB6/PB7; USART3 on PB10/PB11, partly
// remapped to PC10/PC11, fully to PD8/PD9.
Board::UartPins Board::uart_pins(UartPort port) const {
  const Afio& afio = state_.chip.afio;
  if (port == UartPort::kUsart1) {
    return afio.usart1_remapped() ? UartPins{Port::kB, 6, 7} : UartPins{Port::kA, 9, 10};
  }
  switch (afio.usart3_remap()) {
    case 1:
      return {Port::kC, 10, 11};
    case 3:
      return {Port::kD, 8, 9};
    default:
      return {Port::kB, 10, 11};
  }
}

// TX reaches the port only through its pin as an alternate-function output of a clocked port.
void Board::uart_sent(UartPort port, const Frame& frame) {
  static constexpr const char* kGpio[] = {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE"};
  const UartPins pins = uart_pins(port);
  if (!drives_alternate_output(gpio(pins.port), pins.tx) ||
      !clocked(wiring(kGpio[static_cast<unsigned>(pins.port)]))) {
    return;
  }
  port_model(port).receive_frame(frame, frame.start);
}

// The port's TX drives the RX pin; the USART listens there unless the pin is an output.
void Board::serial_port_sent(UartPort port, const Frame& frame) {
  const UartPins pins = uart_pins(port);
  if (gpio(pins.port).pin_mode(pins.rx).is_output()) return;
  usart(port).receive_frame(frame, frame.start);
}

void Board::serial_port_send(UartPort port, std::string_view bytes) {
  const Picos t = now();
  advance_to(t, cpu_.cycles());
  port_model(port).send(bytes, t);
  advance_to(t, cpu_.cycles());
}

void Board::hold_module_reset(bool hold) {
  const Picos t = now();
  advance_to(t, cpu_.cycles());
  module_reset_held_ = hold;
  state_.module.set_reset_input((state_.pins_a & 1u) != 0 && !hold, t);
  advance_to(t, cpu_.cycles());
}

// Each of EXTI lines 0-15 takes pin n of the port EXTICR selects for it, an output pin's own
// level included (RM0008 9.1.8: the input path samples it too).
void Board::feed_exti_lines(unsigned port, std::uint16_t changed, std::uint16_t levels, Picos t) {
  for (unsigned line = 0; line < Gpio::kPins; ++line) {
    if (((changed >> line) & 1u) && state_.chip.afio.exti_port(line) == port) {
      state_.chip.exti.set_line(line, (levels >> line) & 1u, t);
    }
  }
}

// After EXTICR changed: each line takes its newly selected pin's level.
void Board::select_exti_pins(Picos t) {
  for (unsigned line = 0; line < Gpio::kPins; ++line) {
    const unsigned port = state_.chip.afio.exti_port(line);
    const std::uint16_t levels = port == 0   ? state_.pins_a
                                 : port == 1 ? state_.pins_b
                                 : port < 5  ? state_.pins_cde[port - 2]
                                             : 0;
    state_.chip.exti.set_line(line, (levels >> line) & 1u, t);
  }
}

void Board::port_changed(unsigned port, std::uint16_t levels, Picos t) {
  std::uint16_t& pins = state_.pins_cde[port - 2];
  const std::uint16_t changed = levels ^ pins;
  pins = levels;
  feed_timer_inputs(port, changed, levels, t);
  feed_exti_lines(port, changed, levels, t);
  for (unsigned pin = 0; pin < Gpio::kPins; ++pin) {
    if ((changed >> pin) & 1u) {
      for (BoardObserver* o : observers_) {
        o->on_pin(static_cast<Port>(port), pin, (levels >> pin) & 1u, t);
      }
    }
  }
}

void Board::port_a_changed(std::uint16_t levels, Picos t) {
  const std::uint16_t changed = levels ^ state_.pins_a;
  state_.pins_a = levels;
  feed_timer_inputs(0, changed, levels, t);
  feed_exti_lines(0, changed, levels, t);
  if ((changed & 1u) != 0) {
    state_.module.set_reset_input((levels & 1u) != 0 && !module_reset_held_, t);
    // WKUP's rising edge ends Standby while EWUP is set.
    if ((levels & 1u) && state_.low_power == BoardState::LowPower::kStandby &&
        state_.chip.pwr.wakeup_pin_enabled()) {
      state_.standby_wake = true;
      cpu_.request_stop();
    }
  }
  for (unsigned pin = 0; pin < Gpio::kPins; ++pin) {
    if ((changed >> pin) & 1u) {
      tell(&BoardObserver::on_pin, Port::kA, pin, (levels >> pin) & 1u, t);
    }
  }
}

void Board::port_b_changed(std::uint16_t levels, Picos t) {
  const std::uint16_t changed = levels ^ state_.pins_b;
  state_.pins_b = levels;
  feed_timer_inputs(1, changed, levels, t);
  feed_exti_lines(1, changed, levels, t);
  for (unsigned pin = 0; pin < Gpio::kPins; ++pin) {
    if ((changed >> pin) & 1u) {
      const bool level = (levels >> pin) & 1u;
      tell(&BoardObserver::on_pin, Port::kB, pin, level, t);
      if (pin >= 8) tell(&BoardObserver::on_led, static_cast<int>(pin) - 7, level, t);
    }
  }
}

void Board::port_levels_changed(Port port, Picos t) {
  const std::uint16_t levels = gpio(port).levels();
  if (port == Port::kA) {
    port_a_changed(levels, t);
  } else if (port == Port::kB) {
    port_b_changed(levels, t);
  } else {
    port_changed(static_cast<unsigned>(port), levels, t);
  }
}

// A push-pull output drives both levels itself: a source outside would fight it. PA3 is the
// module's TX.
std::string Board::drive_pin(PinName pin, bool level) {
  const PinMode mode = gpio(pin.port).pin_mode(pin.pin);
  const bool push_pull = mode.function == PinFunction::kOutputPushPull ||
                         mode.function == PinFunction::kAlternatePushPull;
  if (mode.is_output() && push_pull) {
    return pin_text(pin) + " is a push-pull output: the chip drives it";
  }
  if (pin == PinName{Port::kA, 3}) return "PA3 is driven by the module's TX";
  const Picos t = now();
  advance_to(t, cpu_.cycles());
  port_model(pin.port).set_input_level(pin.pin, level);
  port_levels_changed(pin.port, t);
  advance_to(t, cpu_.cycles());
  return {};
}

void Board::release_pin(PinName pin) {
  if (pin == PinName{Port::kA, 3}) return;
  const Picos t = now();
  advance_to(t, cpu_.cycles());
  port_model(pin.port).release_input(pin.pin);
  port_levels_changed(pin.port, t);
  advance_to(t, cpu_.cycles());
}

}  // namespace sim
