// Snapshots of the core (engine context, RAM, system control and run state), and routines
// run from the host on a saved context.
#include <stdexcept>

#include "cpu/cpu.h"

namespace sim {

namespace {

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

std::shared_ptr<uc_context> save_context(uc_engine* uc) {
  uc_context* raw = nullptr;
  check(uc_context_alloc(uc, &raw), "context alloc");
  std::shared_ptr<uc_context> context(raw, [](uc_context* c) { uc_context_free(c); });
  check(uc_context_save(uc, context.get()), "context save");
  return context;
}

}  // namespace

void Cpu::begin_call(std::uint32_t address, const std::vector<std::uint32_t>& arguments) {
  if (arguments.size() > 4) throw std::invalid_argument("begin_call: at most four arguments");
  call_ = Call{save_context(uc_), resume_pc_, system_.current()};
  call_done_ = false;
  static const Reg kArgs[4] = {Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3};
  for (std::size_t i = 0; i < arguments.size(); ++i) set_reg(kArgs[i], arguments[i]);
  set_reg(Reg::kLr, kCallReturn | 1u);
  resume_pc_ = address & ~1u;
}

std::uint32_t Cpu::end_call() {
  const std::uint32_t result = reg(Reg::kR0);
  if (call_) {
    uc_context_restore(uc_, call_->saved.get());
    refresh_handler_mode();
    resume_pc_ = call_->resume_pc;
    system_.set_current(call_->exception);
    call_.reset();
    call_done_ = false;
  }
  return result;
}

Cpu::Snapshot Cpu::save() const {
  Snapshot s;
  s.context = save_context(uc_);
  s.context_bytes = uc_context_size(uc_);
  s.ram.assign(ram(), ram() + kRamSize);
  s.system = system_;
  s.cycles = cycles_;
  s.instructions = instructions_;
  s.skipped = idle_.skipped();
  s.skipped_instructions = idle_.skipped_instructions();
  s.flash_wait_states = flash_wait_states_;
  s.prefetch = prefetch_;
  s.fetch_next = fetch_.next;
  s.fetch_refilled = fetch_.refilled;
  s.last_memory = fetch_.last_memory;
  s.last_loaded = fetch_.last_loaded;
  s.defer_until = defer_until_;
  s.resume_pc = resume_pc_;
  s.lowest_sp = stack_.lowest;
  s.initial_sp = stack_.initial;
  s.stop_requested = stop_requested_;
  s.locked_up = locked_up_;
  s.sample_sp = stack_.sample;
  s.faults = faults_;
  s.event = event_;
  s.sleeping = static_cast<std::uint8_t>(sleeping_);
  s.slept_cycles = slept_cycles_;
  s.hold_asleep = hold_asleep_;
  s.monitor_open = monitor_open_;
  s.reset_vector_fault = reset_vector_fault_;
  s.entering = entering_;
  return s;
}

void Cpu::restore(const Snapshot& s) {
  check(uc_context_restore(uc_, s.context.get()), "context restore");
  refresh_handler_mode();
  memory_.restore_ram(s.ram.data());
  system_ = s.system;
  cycles_ = s.cycles;
  instructions_ = s.instructions;
  idle_.set_skipped(s.skipped, s.skipped_instructions);
  set_flash_timing(s.flash_wait_states, s.prefetch);
  fetch_ = Fetch{s.fetch_next, s.fetch_refilled, s.last_memory, s.last_loaded};
  defer_until_ = s.defer_until;
  resume_pc_ = s.resume_pc;
  stack_.lowest = s.lowest_sp;
  stack_.initial = s.initial_sp;
  stop_requested_ = s.stop_requested;
  locked_up_ = s.locked_up;
  stack_.sample = s.sample_sp;
  faults_ = s.faults;
  event_ = s.event;
  sleeping_ = static_cast<Sleep>(s.sleeping);
  slept_cycles_ = s.slept_cycles;
  hold_asleep_ = s.hold_asleep;
  monitor_open_ = s.monitor_open;
  reset_vector_fault_ = s.reset_vector_fault;
  entering_ = s.entering;
  call_.reset();
  call_done_ = false;
  idle_.reset();
}

}  // namespace sim
