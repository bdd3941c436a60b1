// What the board view's page asks of a session, and what it is shown.
#include <cstdio>

#include "tools/session_runner.h"

namespace sim {

void SessionRunner::show_view() {
  // The speed the page shows: virtual time over real time, over the last quarter second.
  const auto wall = std::chrono::steady_clock::now();
  const Picos virtual_now = epoch_ + board_.now();
  const std::chrono::duration<double> elapsed = wall - rate_wall_;
  if (elapsed.count() >= 0.25) {
    real_speed_ = static_cast<double>(virtual_now - rate_virtual_) /
                  static_cast<double>(kPicosPerSecond) / elapsed.count();
    rate_wall_ = wall;
    rate_virtual_ = virtual_now;
  }
  if (vcd_ != nullptr && wall - vcd_synced_ >= std::chrono::milliseconds(200)) {
    // Whole lines up to here, for the page's download.
    vcd_->sync();
    view_->set_vcd_size(vcd_->size());
    vcd_synced_ = wall;
  }
  web::Status s;
  s.time = virtual_now;
  s.real_speed = real_speed_;
  s.speed = speed_;
  s.paused = paused_;
  s.held = hold_ != nullptr && !hold_->board_may_run();
  s.leds = board_.leds();
  s.led_brightness = board_.led_brightness();
  s.connected = board_.connected();
  s.wanted = wanted_;
  s.module_ready = board_.module_ready();
  s.reset_line = board_.pin(Port::kA, 0);
  s.sysclk_hz = board_.board().sysclk_hz();
  s.crystal = board_.board().config().rcc.crystal;
  s.link = link_;
  if (const auto& fault = board_.firmware_fault()) s.stopped = *fault;
  s.note = note_;
  view_->publish(s);
}

void SessionRunner::power_cycle() {
  collect();  // what happened before goes out at its own times
  epoch_ += board_.now();
  board_.power_cycle();
  view_->set_epoch(epoch_);
  // The module comes back with its settings from the command line; the page's stay.
  board_.board().set_module_faults(
      board_.board().config().module.at_error,
      static_cast<std::uint32_t>(std::llround(static_cast<double>(Btm222::Config{}.baud) *
                                              (1 + link_.baud_offset / 100))));
  script_ = SessionScript(script_.pacing(), board_.byte_time());
  collected_at_ = 0;
  wires_quiet_since_ = 0;
  received_ = 0;
  last_received_ = 0;
  sent_until_ = 0;
  reconnect_ = false;
  rebase();
  rate_virtual_ = epoch_;
}

void SessionRunner::apply(const web::Command& command) {
  using Kind = web::Command::Kind;
  note_.clear();
  switch (command.kind) {
    case Kind::kKeys:
      script_.add_input(command.bytes);
      return;
    case Kind::kReset:
      board_.reset_chip();
      // The bring-up pulses the module's reset, which drops the link: a live terminal connects
      // again by itself, a script's once the module is ready.
      reconnect_ = mode_ == Mode::kBatch;
      break;
    case Kind::kPowerCycle:
      if (hold_ != nullptr) {
        // The debugger's history of the run would no longer be this board's.
        note_ = "no power cycle while a debugger is attached";
        return;
      }
      power_cycle();
      return;
    case Kind::kPause:
      paused_ = true;
      return;
    case Kind::kRun:
      paused_ = false;
      rebase();
      return;
    case Kind::kConnect:
    case Kind::kDisconnect:
      wanted_ = command.kind == Kind::kConnect;
      return;
    case Kind::kSpeed:
      speed_ = command.speed;
      rebase();
      return;
    case Kind::kCrystal:
      board_.board().set_crystal(command.on);
      return;
    case Kind::kLink:
      link_ = command.link;
      faults_.set({.bit_error_rate = link_.bit_errors,
                   .on_pa2 = link_.on_pa2,
                   .on_pa3 = link_.on_pa3,
                   .drop_rate = link_.drop_bytes});
      board_.board().set_wire_tap(faults_.settings().any() ? &faults_ : nullptr);
      board_.board().set_module_faults(
          board_.board().config().module.at_error,
          static_cast<std::uint32_t>(std::llround(static_cast<double>(Btm222::Config{}.baud) *
                                                  (1 + link_.baud_offset / 100))));
      break;
  }
  if (hold_ != nullptr) hold_->note_external_change();
}

}  // namespace sim
