// The chip's low-power modes on the board (RM0008 5.3): the core asleep with SCR.SLEEPDEEP is
// Stop (PWR_CR.PDDS 0) or Standby (PDDS 1). Either holds the core asleep until its own
// wake-up: Stop an EXTI line's interrupt or event, coming back on the HSI; Standby the WKUP
// pin, the RTC alarm or the IWDG, through a reset. Time asleep is kept by mode.
#include "board/board.h"

namespace sim {

using LowPower = BoardState::LowPower;

void Board::account_sleep(std::uint64_t cycles) {
  if (cycles == 0) return;
  state_.slept[static_cast<unsigned>(state_.low_power)] += cycles_to_picos(cycles, state_.hz);
}

// After a run of the core: a sleep it began with SLEEPDEEP set is one of the deep modes.
void Board::enter_low_power(Picos t) {
  if (state_.low_power != LowPower::kNone || !cpu_.asleep() ||
      !cpu_.system_control().sleep_deep()) {
    return;
  }
  cpu_.hold_asleep(true);
  if (state_.chip.pwr.cr() & Pwr::kPdds) {
    state_.low_power = LowPower::kStandby;
    // WKUP already high as EWUP is set is a wake-up event of its own (5.4.2).
    state_.standby_wake = state_.chip.pwr.wakeup_pin_enabled() && (state_.pins_a & 1u) != 0;
  } else {
    state_.low_power = LowPower::kStop;
    state_.exti_event = false;
  }
  leave_low_power(t);
}

// At each stop of the core: Stop ends with an EXTI line pending (its interrupt unmasked) or an
// EXTI event; Standby with its wake-up, which resets the chip.
void Board::leave_low_power(Picos t) {
  switch (state_.low_power) {
    case LowPower::kStop:
      if (state_.chip.exti.pending() == 0 && !state_.exti_event) return;
      state_.low_power = LowPower::kNone;
      cpu_.hold_asleep(false);
      state_.chip.rcc.wake_from_stop();
      update_clocks(t, cpu_.cycles());
      return;
    case LowPower::kStandby:
      if (state_.standby_wake) request_reset(ResetKind::kStandbyWakeup);
      return;
    default:
      return;
  }
}

}  // namespace sim
