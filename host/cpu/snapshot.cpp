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
  call_ = Call{save_context(uc_), run_.resume_pc, system_.current()};
  call_done_ = false;
  static const Reg kArgs[4] = {Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3};
  for (std::size_t i = 0; i < arguments.size(); ++i) set_reg(kArgs[i], arguments[i]);
  set_reg(Reg::kLr, kCallReturn | 1u);
  run_.resume_pc = address & ~1u;
}

std::uint32_t Cpu::end_call() {
  const std::uint32_t result = reg(Reg::kR0);
  if (call_) {
    uc_context_restore(uc_, call_->saved.get());
    refresh_handler_mode();
    run_.resume_pc = call_->resume_pc;
    system_.set_current(call_->exception);
    call_.reset();
    call_done_ = false;
  }
  return result;
}

Cpu::Snapshot Cpu::save() const {
  return Snapshot{save_context(uc_),
                  uc_context_size(uc_),
                  std::vector<std::uint8_t>(ram(), ram() + kRamSize),
                  system_,
                  run_,
                  idle_.skipped(),
                  idle_.skipped_instructions()};
}

void Cpu::restore(const Snapshot& s) {
  check(uc_context_restore(uc_, s.context.get()), "context restore");
  refresh_handler_mode();
  memory_.restore_ram(s.ram.data());
  system_ = s.system;
  run_ = s.run;
  idle_.set_skipped(s.skipped, s.skipped_instructions);
  call_.reset();
  call_done_ = false;
  idle_.reset();
}

}  // namespace sim
