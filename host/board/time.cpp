// Time: running the core between the models' events and bringing the models along.
#include "board/board.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

constexpr std::uint32_t kMaxSysclk = FlashInterface::kMaxSysclkHz;
constexpr std::uint32_t kMaxPclk1 = 36'000'000;
// An exception entry with its wait states and a divide after it: more than any instruction.
constexpr std::uint64_t kMaxCyclesPerInstruction = 32;

}  // namespace

Picos Board::time_at(std::uint64_t cycles) const {
  if (cycles >= state_.base_cycles)
    return state_.base_time + cycles_to_picos(cycles - state_.base_cycles, state_.hz);
  // A clock change made inside a block cut short by a landing is dated at the block's end,
  // a few cycles past where the core now stands.
  const Picos back = cycles_to_picos(state_.base_cycles - cycles, state_.hz);
  return back < state_.base_time ? state_.base_time - back : 0;
}

std::uint64_t Board::cycles_at(Picos t) const {
  if (t <= state_.base_time) return state_.base_cycles;
  return state_.base_cycles + picos_to_cycles_ceil(t - state_.base_time, state_.hz);
}

Picos Board::earliest_event() const {
  return std::min(next_visible_event(), hidden_event());
}

Picos Board::hidden_event() const {
  return std::min({state_.module.next_event(), state_.terminal.next_event(),
                   state_.usart1_port.next_event(), state_.usart3_port.next_event()});
}

// The core need not stop for the module's, the terminal's and the host ports' events: nothing
// of theirs shows in a register before a USART has sampled the stop bit of a frame the module
// or a port starts, at the earliest at the event itself. So the core stops at the chip's own
// events, and for the others by that lead at the latest, and advance_to() takes them at their own
// times.
Picos Board::next_stop() const {
  Picos stop = next_visible_event();
  const Picos hidden = hidden_event();
  if (hidden < stop) {
    // The soonest any receiving USART could show a frame starting then.
    Picos lead = kNever;
    for (const Usart* usart : {&state_.chip.usart2, &state_.chip.usart1, &state_.chip.usart3}) {
      const Picos bit = usart->bit_time();
      if (bit != 0) lead = std::min(lead, stop_bit_sampled(Frame{0, bit, 0}, bit) - bit);
    }
    if (lead == kNever) lead = 0;
    stop = hidden > kNever - lead ? stop : std::min(stop, hidden + lead);
  }
  return stop;
}

void Board::run_until(Picos deadline) {
  RunLimits limits;
  limits.deadline = deadline;
  run(limits);
}

bool Board::run_until(const std::function<bool()>& done, Picos deadline) {
  RunLimits limits;
  limits.deadline = deadline;
  limits.done = &done;
  return run(limits) == RunEnd::kDone;
}

void Board::run_instructions(std::uint64_t instructions) {
  RunLimits limits;
  limits.last_instruction = cpu_.instructions() + instructions;
  // A core that sleeps or is locked up retires nothing: it is given the time the instructions
  // would take at the slowest, and no more.
  limits.last_cycle = cpu_.cycles() + kMaxCyclesPerInstruction * (instructions + 1);
  // A call started with begin_call that has returned runs no further: the core stops there.
  limits.call_return_ends = true;
  run(limits);
}

// The one run loop: the models brought to the core's time at each of its stops, the limits
// checked there, and the core run on to the next stop the models need or the first limit.
Board::RunEnd Board::run(const RunLimits& limits) {
  stop_requested_ = false;
  for (;;) {
    Picos t = now();
    advance_to(t, cpu_.cycles());
    leave_low_power(t);
    if (cpu_.system_control().reset_requested()) {
      take_reset_request();
      t = now();
    }
    // The bus cycles DMA1's transfers took, which the core waited out.
    cpu_.stall(state_.chip.dma1.take_bus_cycles());
    if (limits.done != nullptr && (*limits.done)()) return RunEnd::kDone;
    if (t >= limits.deadline) return RunEnd::kDeadline;
    if (cpu_.cycles() >= limits.last_cycle) return RunEnd::kCycles;
    if (cpu_.instructions() >= limits.last_instruction) return RunEnd::kInstructions;
    if (limits.observer_ends && stop_requested_) return RunEnd::kObserver;
    if (limits.call_return_ends && cpu_.call_returned()) return RunEnd::kCallReturned;
    if (limits.debug_stop_ends && cpu_.debug_stop()) return RunEnd::kDebugStop;
    const Picos stop = next_stop();
    const std::uint64_t target = std::min(
        std::max(cycles_at(std::min(limits.deadline, stop)), cpu_.cycles() + 1), limits.last_cycle);
    run_end_ = std::min(time_at(target), stop);
    const std::uint64_t slept = cpu_.slept_cycles();
    cpu_.run(target, limits.last_instruction);
    run_end_ = 0;
    account_sleep(cpu_.slept_cycles() - slept);
    take_reset_request();
    enter_low_power(now());
  }
}

void Board::take_reset_request() {
  if (!cpu_.system_control().reset_requested()) return;
  cpu_.system_control().clear_reset_request();
  const ResetKind cause = state_.reset_cause;
  state_.reset_cause = ResetKind::kSystem;
  system_reset(cause);
}

// Through the core's own reset request, so that the core stops as it does for SYSRESETREQ.
void Board::request_reset(ResetKind cause) {
  if (cpu_.system_control().reset_requested()) return;  // the first cause wins
  state_.reset_cause = cause;
  cpu_.system_control().request_reset();
  cpu_.request_stop();
}

void Board::advance_to(Picos t, std::uint64_t cycles) {
  // The module's and the terminal's events since the last stop, each at its own time, as
  // long as none of the chip's own comes first.
  for (Picos e = hidden_event(); e < t && e < next_visible_event(); e = hidden_event()) {
    advance_models(e, cycles_at(e));
  }
  advance_models(t, cycles);
}

// The chip's own events, which show in its registers.
Picos Board::next_visible_event() const {
  Picos next = kNever;
  for (const Device* device : timed_devices_) next = std::min(next, device->next_event());
  return next;
}

// Each model pushes what it drives as it changes, so one pass brings everything to `t`; a
// model handed something due at once settles it itself. The clocks the RCC changed on the
// way reach the blocks before the module's and the terminal's events.
void Board::advance_models(Picos t, std::uint64_t cycles) {
  for (Device* device : timed_devices_) device->advance(t);
  if (clocks_changed_) update_clocks(t, cycles);
  state_.module.advance(t);
  state_.terminal.advance(t);
  state_.usart1_port.advance(t);
  state_.usart3_port.advance(t);
}

std::uint32_t Board::clock_hz(ClockInput clock) const {
  switch (clock) {
    case ClockInput::kPclk1:
      return state_.pclk1_hz;
    case ClockInput::kPclk2:
      return state_.pclk2_hz;
    case ClockInput::kTimers1:
      return state_.chip.rcc.timer_apb1_hz();
    case ClockInput::kTimers2:
      return state_.chip.rcc.timer_apb2_hz();
    case ClockInput::kPclk1Gated:
      return state_.pclk1_hz;
    case ClockInput::kLsi:
      return state_.chip.rcc.config().lsi_hz;
    case ClockInput::kRtc:
      return state_.chip.rcc.rtc_clock_hz();
    case ClockInput::kAdc:
      return state_.chip.rcc.adc_hz();
    default:
      return state_.hz;
  }
}

void Board::hand_clocks(Picos t, bool all) {
  const std::uint32_t before[] = {state_.hz, state_.pclk1_hz, state_.pclk2_hz};
  state_.hz = state_.chip.rcc.hclk_hz();
  state_.pclk1_hz = state_.chip.rcc.pclk1_hz();
  state_.pclk2_hz = state_.chip.rcc.pclk2_hz();
  for (const BlockWiring& row : kMemoryMap) {
    const std::uint32_t hz = clock_hz(row.clock);
    const auto clock = static_cast<unsigned>(row.clock);
    if (clock >= std::size(before)) {
      // A gated clock, the LSI or RTCCLK: the model ignores a frequency it already has.
      const bool gated = row.clock != ClockInput::kLsi && row.clock != ClockInput::kRtc;
      device(row).set_clock(!gated || clocked(row) ? hz : 0, t);
    } else if (all || hz != before[clock]) {
      device(row).set_clock(hz, t);
    }
  }
}

namespace {

std::string clock_fault_message(BoardFault::Kind kind, std::uint32_t sysclk, std::uint32_t pclk1,
                                unsigned latency) {
  switch (kind) {
    case BoardFault::Kind::kSysclkTooHigh:
      return "SYSCLK " + std::to_string(sysclk) + " Hz is above the chip's 72 MHz";
    case BoardFault::Kind::kFlashWaitStates:
      return "SYSCLK " + std::to_string(sysclk) + " Hz with " + std::to_string(latency) +
             " flash wait state(s): the core would read wrong instructions";
    default:
      return "PCLK1 " + std::to_string(pclk1) + " Hz is above APB1's 36 MHz";
  }
}

}  // namespace

// The core runs on HCLK; each block is given the clock it runs on. Each clock out of the
// chip's range is reported once while it lasts, as a firmware fault.
void Board::update_clocks(Picos t, std::uint64_t cycles) {
  clocks_changed_ = false;
  const unsigned latency = state_.chip.flash.latency();
  cpu_.set_flash_timing(latency, state_.chip.flash.prefetch_enabled());
  if (state_.chip.rcc.hclk_hz() != state_.hz) {
    state_.base_time = t;
    state_.base_cycles = cycles;
  }
  hand_clocks(t, false);
  const std::uint32_t sysclk = state_.chip.rcc.sysclk_hz();
  const std::uint32_t pclk1 = state_.pclk1_hz;
  struct Check {
    BoardFault::Kind kind;
    bool out_of_range;
  };
  const Check checks[] = {
      {BoardFault::Kind::kSysclkTooHigh, sysclk > kMaxSysclk},
      {BoardFault::Kind::kFlashWaitStates,
       sysclk <= kMaxSysclk && !FlashInterface::wait_states_allow(latency, sysclk)},
      // RM0008 7.2: APB1 runs at 36 MHz at most.
      {BoardFault::Kind::kPclk1TooHigh, pclk1 > kMaxPclk1},
  };
  unsigned faults = 0;
  for (const Check& c : checks) {
    const unsigned bit = 1u << static_cast<unsigned>(c.kind);
    if (!c.out_of_range) continue;
    faults |= bit;
    if ((state_.clock_faults & bit) == 0) {
      report({c.kind, t, clock_fault_message(c.kind, sysclk, pclk1, latency), std::nullopt});
    }
  }
  state_.clock_faults = faults;
}

}  // namespace sim
