#include "gdb/target.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "gdb/packet.h"

namespace sim::gdb {
namespace {

// GDB's own signal numbers, as the remote protocol carries them.
constexpr int kSigInt = 2;
constexpr int kSigIll = 4;
constexpr int kSigTrap = 5;
constexpr int kSigFpe = 8;
constexpr int kSigBus = 10;
constexpr int kSigSegv = 11;

// Live runs go in steps of this much virtual time, so a snapshot can be taken between them
// and an interrupt is seen soon.
constexpr Picos kChunk = kPicosPerMilli;
// Instructions executed (not skipped by idle fast-forward) between periodic snapshots: a
// replay from one runs at most this many.
constexpr std::uint64_t kSnapshotInterval = 400'000;
// Forward moves inside the history go in steps of this many cycles.
constexpr std::uint64_t kPastChunk = 4'000'000;

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

std::string hex32_padded(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

bool is_flash(std::uint32_t address) {
  return (address >= Cpu::kFlashBase && address - Cpu::kFlashBase < Cpu::kFlashSize) ||
         address < Cpu::kFlashSize;
}

bool is_ram(std::uint32_t address) {
  return address >= Cpu::kRamBase && address - Cpu::kRamBase < Cpu::kRamSize;
}

bool is_register_space(std::uint32_t address) {
  return (address >= Cpu::kPeripheralBase &&
          address - Cpu::kPeripheralBase < Cpu::kPeripheralSize) ||
         (address >= SystemControl::kBase && address - SystemControl::kBase < SystemControl::kSize);
}

int fault_signal(const CpuFault& fault) {
  switch (fault.kind) {
    case FaultKind::kReadUnmapped:
    case FaultKind::kWriteUnmapped:
    case FaultKind::kFetchUnmapped:
    case FaultKind::kFetchProtected:
    case FaultKind::kUnprivileged:
      return kSigSegv;
    case FaultKind::kUndefinedInstruction:
    case FaultKind::kInvalidState:
    case FaultKind::kInvalidReturn:
    case FaultKind::kBreakpoint:
    case FaultKind::kUnsupported:
      return kSigIll;
    case FaultKind::kDivideByZero:
      return kSigFpe;
    case FaultKind::kUnaligned:
    case FaultKind::kWriteProtected:
    case FaultKind::kStackingError:
    case FaultKind::kVectorFetch:
      return kSigBus;
  }
  return kSigBus;
}

}  // namespace

// Logs exception entries for reverse steps and stops the board in a handler that has no
// business running (an interrupt without a handler of its own).
class BoardTarget::Watcher : public BoardObserver {
 public:
  explicit Watcher(BoardTarget& target) : target_(target) {}

  void on_interrupt(unsigned exception, Picos) override {
    ++entries;
    if (replaying) return;
    Board& board = target_.board_;
    target_.entries_.emplace_back(board.cpu().cycles(), exception);
    if (exception == Board::kUsart2Exception || exception < SystemControl::kFirstIrq) return;
    const auto vector = board.cpu().read_word(board.cpu().system_control().vtor() + 4 * exception);
    stray = exception;
    stray_handler = vector ? board.image().describe(*vector & ~1u) : "?";
    board.request_stop();
  }

  bool replaying = false;
  std::uint64_t entries = 0;
  std::optional<unsigned> stray;
  std::string stray_handler;

 private:
  BoardTarget& target_;
};

namespace {

// The board's observers are swapped out while it re-runs time already seen.
class Quiet {
 public:
  Quiet(Board& board, BoardObserver* counter, bool& replaying)
      : board_(board), replaying_(replaying) {
    observers_.push_back(counter);
    board_.swap_observers(observers_);
    replaying_ = true;
  }
  ~Quiet() {
    board_.swap_observers(observers_);
    replaying_ = false;
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  Board& board_;
  bool& replaying_;
  std::vector<BoardObserver*> observers_;
};

}  // namespace

BoardTarget::BoardTarget(Board& board, const TargetSettings& settings)
    : board_(board), settings_(settings), watcher_(std::make_unique<Watcher>(*this)) {
  board_.add_observer(watcher_.get());
  board_.cpu().set_stop_on_fault(true);
  snapshot_bytes_ = sizeof(Board::Snapshot) + Cpu::kRamSize + 1024;
  end_cycle_ = board_.cpu().cycles();
  take_snapshot(true);
}

BoardTarget::~BoardTarget() {
  board_.remove_observer(watcher_.get());
  Cpu& cpu = board_.cpu();
  cpu.set_stop_on_fault(false);
  cpu.set_breakpoints({});
  cpu.set_watchpoints({});
  cpu.set_step_range(0, 0, 0);
  cpu.clear_debug_stop();
}

// ---------------------------------------------------------------------------------------
// Registers and memory

std::uint32_t BoardTarget::read_register(int n) const {
  if (n < 0 || n >= kRegisters) return 0;
  return board_.cpu().reg(static_cast<Reg>(n));
}

bool BoardTarget::write_register(int n, std::uint32_t value) {
  if (n < 0 || n >= kRegisters) return false;
  board_.cpu().set_reg(static_cast<Reg>(n), value);
  note_external_change();
  return true;
}

std::string BoardTarget::read_memory(std::uint32_t address, std::uint32_t length) const {
  std::string out;
  out.reserve(length);
  const Cpu& cpu = board_.cpu();
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t at = address + i;
    if (at < address) break;  // wrapped round the address space
    std::uint8_t byte = 0;
    if (is_flash(at) || is_ram(at)) {
      cpu.read_memory(at, &byte, 1);
    } else if (is_register_space(at)) {
      const auto word = board_.peek_register(at & ~3u, 4);
      if (!word) break;
      byte = static_cast<std::uint8_t>(*word >> (8 * (at & 3u)));
    } else {
      break;
    }
    out += static_cast<char>(byte);
  }
  return out;
}

bool BoardTarget::write_memory(std::uint32_t address, std::string_view bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (size == 0) return true;
  if (address + size - 1 < address) return false;
  const std::uint32_t last = address + size - 1;
  Cpu& cpu = board_.cpu();
  if (is_ram(address) && is_ram(last)) {
    cpu.write_memory(address, bytes.data(), size);
    note_external_change();
    return true;
  }
  if (is_flash(address) && is_flash(last) &&
      (address < Cpu::kFlashSize) == (last < Cpu::kFlashSize)) {
    board_.program_flash(address, bytes.data(), size);
    // The code changed under the history: it starts again here.
    history_.clear();
    history_bytes_ = 0;
    entries_.clear();
    end_cycle_ = cpu.cycles();
    take_snapshot(true);
    return true;
  }
  if (is_register_space(address) && is_register_space(last)) {
    // Registers are written as the core writes them: whole words, halfwords or bytes.
    if ((size == 4 && address % 4 == 0) || (size == 2 && address % 2 == 0) || size == 1) {
      std::uint32_t value = 0;
      std::memcpy(&value, bytes.data(), size);
      if (!board_.poke_register(address, value, size)) return false;
      note_external_change();
      return true;
    }
    for (std::uint32_t i = 0; i < size; ++i) {
      if (!board_.poke_register(address + i, static_cast<std::uint8_t>(bytes[i]), 1)) return false;
    }
    note_external_change();
    return true;
  }
  return false;
}

bool BoardTarget::erase_flash(std::uint32_t address, std::uint32_t length) {
  if (length == 0) return true;
  if (!is_flash(address) || !is_flash(address + length - 1)) return false;
  return write_memory(address, std::string(length, '\xff'));
}

// ---------------------------------------------------------------------------------------
// Break- and watchpoints

bool BoardTarget::insert_breakpoint(std::uint32_t address, bool hardware) {
  address &= ~1u;
  if (!is_flash(address) && !is_ram(address)) return false;
  auto& list = hardware ? hw_breakpoints_ : sw_breakpoints_;
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  return true;
}

bool BoardTarget::remove_breakpoint(std::uint32_t address, bool hardware) {
  address &= ~1u;
  auto& list = hardware ? hw_breakpoints_ : sw_breakpoints_;
  list.erase(std::remove(list.begin(), list.end(), address), list.end());
  return true;
}

bool BoardTarget::insert_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  if (length == 0 || address + length - 1 < address) return false;
  watches_.push_back({kind, address, length});
  return true;
}

bool BoardTarget::remove_watchpoint(WatchKind kind, std::uint32_t address, std::uint32_t length) {
  const auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
    return w.kind == kind && w.address == address && w.length == length;
  });
  if (it != watches_.end()) watches_.erase(it);
  return true;
}

void BoardTarget::clear_debug_points() {
  sw_breakpoints_.clear();
  hw_breakpoints_.clear();
  watches_.clear();
  apply_debug_points();
}

void BoardTarget::apply_debug_points() {
  std::vector<std::uint32_t> all = sw_breakpoints_;
  all.insert(all.end(), hw_breakpoints_.begin(), hw_breakpoints_.end());
  board_.cpu().set_breakpoints(std::move(all));
  std::vector<Cpu::Watchpoint> watchpoints;
  for (const Watch& w : watches_) {
    watchpoints.push_back(
        {w.address, w.length, w.kind != WatchKind::kWrite, w.kind != WatchKind::kRead});
  }
  board_.cpu().set_watchpoints(std::move(watchpoints));
}

// ---------------------------------------------------------------------------------------
// Stop replies

std::string BoardTarget::signal_reply(int signal, const std::string& extra) {
  char head[8];
  std::snprintf(head, sizeof head, "T%02x", signal);
  std::string reply = head + extra;
  const std::uint32_t pc = board_.cpu().pc();
  reply += "0f:" + to_hex(&pc, 4) + ";";
  return reply;
}

std::string BoardTarget::stop_reply(const Cpu::DebugStop& stop) {
  switch (stop.kind) {
    case Cpu::DebugStop::Kind::kBreakpoint: {
      const bool hardware = std::find(hw_breakpoints_.begin(), hw_breakpoints_.end(), stop.pc) !=
                            hw_breakpoints_.end();
      std::string reason;
      if (hardware && report_hwbreak_) reason = "hwbreak:;";
      if (!hardware && report_swbreak_) reason = "swbreak:;";
      return signal_reply(kSigTrap, reason);
    }
    case Cpu::DebugStop::Kind::kWatchpoint: {
      // Named as GDB set it: a write hit of a write watchpoint, a read of a read one,
      // anything else as an access.
      const char* name = "awatch";
      for (const Watch& w : watches_) {
        if (stop.address < w.address || stop.address - w.address >= w.length) continue;
        if (w.kind == WatchKind::kWrite && stop.write) {
          name = "watch";
          break;
        }
        if (w.kind == WatchKind::kRead && !stop.write) {
          name = "rwatch";
          break;
        }
      }
      return signal_reply(kSigTrap, std::string(name) + ":" + hex32(stop.address) + ";");
    }
    case Cpu::DebugStop::Kind::kOutOfRange:
      return signal_reply(kSigTrap);
    case Cpu::DebugStop::Kind::kFault: {
      fault_stopped_ = true;
      const auto& faults = board_.cpu().faults();
      return signal_reply(faults.empty() ? kSigBus : fault_signal(faults.back()));
    }
  }
  return signal_reply(kSigTrap);
}

std::optional<std::string> BoardTarget::finish_stop() {
  Cpu& cpu = board_.cpu();
  running_ = false;
  cpu.set_step_range(0, 0, 0);
  std::string reply;
  if (watcher_->stray) {
    watcher_->stray.reset();
    fault_stopped_ = true;
    cpu.clear_debug_stop();
    reply = signal_reply(kSigBus);
  } else {
    const Cpu::DebugStop stop = *cpu.debug_stop();
    cpu.clear_debug_stop();
    // A watchpoint's block ran to its end: back to the accessing instruction.
    if (stop.kind == Cpu::DebugStop::Kind::kWatchpoint && cpu.cycles() > stop.cycle) {
      go_to(stop.cycle);
    }
    reply = stop_reply(stop);
  }
  last_stop_ = reply;
  return reply;
}

// ---------------------------------------------------------------------------------------
// Run control

void BoardTarget::resume(Motion motion, std::uint32_t range_start, std::uint32_t range_end,
                         bool deliver_signal) {
  Cpu& cpu = board_.cpu();
  cpu.clear_debug_stop();
  watcher_->stray.reset();
  interrupted_ = false;
  pending_stop_.reset();
  apply_debug_points();
  if (fault_stopped_ && deliver_signal && motion != Motion::kReverseStep &&
      motion != Motion::kReverseContinue) {
    // The fault the board stopped at is taken: its handler is entered.
    cpu.set_stop_on_fault(false);
    cpu.set_debug_enabled(false);
    forward_to(cpu.cycles() + 1);
    cpu.set_debug_enabled(true);
    cpu.set_stop_on_fault(true);
    end_cycle_ = std::max(end_cycle_, cpu.cycles());
  }
  fault_stopped_ = false;
  motion_ = motion;
  running_ = true;
  switch (motion) {
    case Motion::kContinue:
      break;
    case Motion::kRange:
      cpu.set_step_range(range_start, range_end,
                         step_irq_ ? Cpu::kAnyLevel : cpu.current_exception());
      break;
    case Motion::kStep:
      step_instruction();
      break;
    case Motion::kReverseStep:
      reverse_step();
      break;
    case Motion::kReverseContinue:
      reverse_continue();
      break;
  }
}

std::optional<std::string> BoardTarget::run(Picos deadline) {
  if (pending_stop_) {
    running_ = false;
    last_stop_ = *pending_stop_;
    return std::exchange(pending_stop_, std::nullopt);
  }
  if (!running_) return std::nullopt;
  Cpu& cpu = board_.cpu();
  for (;;) {
    if (interrupted_) {
      interrupted_ = false;
      running_ = false;
      cpu.set_step_range(0, 0, 0);
      last_stop_ = signal_reply(kSigInt);
      return last_stop_;
    }
    if (board_.now() >= deadline) return std::nullopt;
    if (in_past()) {
      forward_to(std::min(end_cycle_, cpu.cycles() + kPastChunk));
      if (cpu.debug_stop()) return finish_stop();
      continue;
    }
    const Picos until = std::min(deadline, board_.now() + kChunk);
    board_.run_until([&] { return cpu.debug_stop().has_value() || watcher_->stray.has_value(); },
                     until);
    end_cycle_ = std::max(end_cycle_, cpu.cycles());
    if (cpu.debug_stop() || watcher_->stray) return finish_stop();
    if (cpu.cycles() - cpu.skipped_cycles() >= snapshot_due_) take_snapshot(false);
  }
}

void BoardTarget::step_instruction() {
  Cpu& cpu = board_.cpu();
  const unsigned level = cpu.current_exception();
  const std::uint64_t entries = watcher_->entries;
  cpu.set_debug_enabled(false);
  forward_to(cpu.cycles() + 1);
  // The core stands where the next instruction runs: in a handler when one is due.
  if (!cpu.debug_stop()) cpu.take_pending_now();
  cpu.set_debug_enabled(true);
  if (!cpu.debug_stop() && !step_irq_ && watcher_->entries != entries) {
    // An interrupt came: its handler runs out, and the step ends where it returns to.
    cpu.set_breakpoints({});
    cpu.set_step_range(0xFFFF'FFFE, 0xFFFF'FFFF, level);
    if (in_past()) {
      forward_to(cpu.cycles() + kPastChunk);
    } else {
      board_.run_until([&] { return cpu.debug_stop().has_value(); },
                       board_.now() + kPicosPerSecond);
      end_cycle_ = std::max(end_cycle_, cpu.cycles());
    }
    cpu.set_step_range(0, 0, 0);
    apply_debug_points();
    if (cpu.debug_stop() && cpu.debug_stop()->kind == Cpu::DebugStop::Kind::kOutOfRange) {
      cpu.clear_debug_stop();
    }
  }
  if (cpu.debug_stop()) {
    const Cpu::DebugStop stop = *cpu.debug_stop();
    cpu.clear_debug_stop();
    pending_stop_ = stop_reply(stop);
  } else {
    pending_stop_ = signal_reply(kSigTrap);
  }
  if (!in_past() && cpu.cycles() - cpu.skipped_cycles() >= snapshot_due_) take_snapshot(false);
}

void BoardTarget::reverse_step() {
  Cpu& cpu = board_.cpu();
  const unsigned level = cpu.current_exception();
  const std::uint64_t now = cpu.cycles();
  if (history_.empty() || now <= history_.front().cycle || !go_to(now - 1)) {
    pending_stop_ = signal_reply(kSigTrap, "replaylog:begin;");
    return;
  }
  // Landed in a handler that ran in between: back to before it was entered.
  for (int attempt = 0; attempt < 16 && !step_irq_; ++attempt) {
    const unsigned here = cpu.current_exception();
    if (here == level || here == 0) break;
    const std::uint64_t at = cpu.cycles();
    auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                           [&](const auto& e) { return e.first <= at && e.second == here; });
    if (it == entries_.rend() || it->first == 0 || !go_to(it->first - 1)) break;
  }
  pending_stop_ = signal_reply(kSigTrap);
}

void BoardTarget::reverse_continue() {
  Cpu& cpu = board_.cpu();
  const std::uint64_t now = cpu.cycles();
  struct Hit {
    std::uint64_t cycle;
    Cpu::DebugStop stop;
  };
  std::optional<Hit> found;
  for (std::size_t i = history_.size(); i-- > 0 && !found;) {
    if (history_[i].cycle >= now) continue;
    const std::uint64_t end = i + 1 < history_.size() ? std::min(now, history_[i + 1].cycle) : now;
    Quiet quiet(board_, watcher_.get(), watcher_->replaying);
    cpu.set_stop_on_fault(false);
    board_.restore(*history_[i].state);
    for (;;) {
      board_.run_to_cycle(end);
      if (!cpu.debug_stop()) break;
      const Cpu::DebugStop stop = *cpu.debug_stop();
      cpu.clear_debug_stop();
      const std::uint64_t cycle =
          stop.kind == Cpu::DebugStop::Kind::kWatchpoint ? stop.cycle : cpu.cycles();
      if (cycle < now && stop.kind != Cpu::DebugStop::Kind::kOutOfRange) found = Hit{cycle, stop};
      if (stop.kind != Cpu::DebugStop::Kind::kWatchpoint) {
        // On past the breakpoint's instruction.
        cpu.set_debug_enabled(false);
        board_.run_to_cycle(cpu.cycles() + 1);
        cpu.set_debug_enabled(true);
      }
    }
    cpu.set_stop_on_fault(true);
  }
  if (!found) {
    go_to(history_.front().cycle);
    pending_stop_ = signal_reply(kSigTrap, "replaylog:begin;");
    return;
  }
  // Backwards, a write is met right after it: GDB steps back over it itself, as it steps
  // forward over one, and then stands before it.
  const bool watch = found->stop.kind == Cpu::DebugStop::Kind::kWatchpoint;
  go_to(watch ? found->cycle + 1 : found->cycle);
  pending_stop_ = stop_reply(found->stop);
}

// ---------------------------------------------------------------------------------------
// History

void BoardTarget::forward_to(std::uint64_t cycle) {
  if (!in_past()) {
    board_.run_to_cycle(cycle);
    end_cycle_ = std::max(end_cycle_, board_.cpu().cycles());
    return;
  }
  // Through time already seen, told to no one, with the changes from outside put back
  // where they happened; on live from the end of it.
  Cpu& cpu = board_.cpu();
  {
    Quiet quiet(board_, watcher_.get(), watcher_->replaying);
    const bool stop_on_fault = cpu.stop_on_fault();
    cpu.set_stop_on_fault(false);
    while (cpu.cycles() < std::min(cycle, end_cycle_) && !cpu.debug_stop()) {
      std::uint64_t limit = std::min(cycle, end_cycle_);
      const Entry* pin = nullptr;
      for (const Entry& e : history_) {
        if (e.pinned && e.cycle > cpu.cycles() && e.cycle <= limit) {
          pin = &e;
          limit = e.cycle;
          break;
        }
      }
      board_.run_to_cycle(limit);
      if (!cpu.debug_stop() && pin != nullptr && cpu.cycles() == pin->cycle) {
        board_.restore(*pin->state);
      }
    }
    cpu.set_stop_on_fault(stop_on_fault);
  }
  if (cpu.cycles() < cycle && !cpu.debug_stop()) forward_to(cycle);
}

bool BoardTarget::in_past() const {
  return board_.cpu().cycles() < end_cycle_;
}

bool BoardTarget::go_to(std::uint64_t cycle) {
  const auto after = std::upper_bound(history_.begin(), history_.end(), cycle,
                                      [](std::uint64_t c, const Entry& e) { return c < e.cycle; });
  if (after == history_.begin()) return false;
  const Entry& from = *std::prev(after);
  Cpu& cpu = board_.cpu();
  Quiet quiet(board_, watcher_.get(), watcher_->replaying);
  board_.restore(*from.state);
  cpu.set_debug_enabled(false);
  cpu.set_stop_on_fault(false);
  board_.run_to_cycle(cycle);
  cpu.take_pending_now();
  cpu.set_stop_on_fault(true);
  cpu.set_debug_enabled(true);
  cpu.clear_debug_stop();
  return cpu.cycles() == cycle;
}

void BoardTarget::take_snapshot(bool pinned) {
  const Cpu& cpu = board_.cpu();
  const std::uint64_t cycle = cpu.cycles();
  snapshot_due_ = cpu.cycles() - cpu.skipped_cycles() + kSnapshotInterval;
  auto state = std::make_shared<const Board::Snapshot>(board_.snapshot());
  if (!history_.empty() && history_.back().cycle == cycle) {
    history_.back().state = std::move(state);
    history_.back().pinned = history_.back().pinned || pinned;
    return;
  }
  history_.push_back({cycle, pinned, std::move(state)});
  history_bytes_ += snapshot_bytes_;
  trim_history();
}

void BoardTarget::trim_history() {
  // Older time is kept ever more thinly: every second periodic snapshot of the older half
  // goes first, and the oldest ones when that is not enough.
  while (history_bytes_ > settings_.history_bytes && history_.size() > 1) {
    bool removed = false;
    const std::size_t half = history_.size() / 2;
    std::deque<Entry> kept;
    for (std::size_t i = 0; i < history_.size(); ++i) {
      if (i > 0 && i < half && i % 2 == 1 && !history_[i].pinned) {
        history_bytes_ -= snapshot_bytes_;
        removed = true;
        continue;
      }
      kept.push_back(std::move(history_[i]));
    }
    history_ = std::move(kept);
    if (!removed) {
      history_.pop_front();
      history_bytes_ -= snapshot_bytes_;
    }
  }
}

void BoardTarget::truncate_future() {
  const std::uint64_t now = board_.cpu().cycles();
  while (!history_.empty() && history_.back().cycle > now) {
    history_.pop_back();
    history_bytes_ -= snapshot_bytes_;
  }
  while (!entries_.empty() && entries_.back().first >= now) entries_.pop_back();
  end_cycle_ = now;
}

void BoardTarget::note_external_change() {
  truncate_future();
  take_snapshot(true);
}

BoardTarget::HistoryStats BoardTarget::history() const {
  HistoryStats s;
  s.snapshots = history_.size();
  s.bytes = history_bytes_;
  s.limit = settings_.history_bytes;
  s.oldest_cycle = history_.empty() ? 0 : history_.front().cycle;
  return s;
}

void BoardTarget::reset() {
  board_.power_up();
  Cpu& cpu = board_.cpu();
  cpu.clear_debug_stop();
  cpu.set_step_range(0, 0, 0);
  watcher_->stray.reset();
  running_ = false;
  pending_stop_.reset();
  fault_stopped_ = false;
  history_.clear();
  history_bytes_ = 0;
  entries_.clear();
  end_cycle_ = cpu.cycles();
  take_snapshot(true);
  last_stop_ = signal_reply(kSigTrap);
}

// ---------------------------------------------------------------------------------------
// Monitor commands

namespace {

std::string leds_line(std::uint8_t leds) {
  std::string line;
  for (int led = 0; led < 8; ++led) line += (leds >> led) & 1 ? "\u25cf" : "\u25cb";
  return line;
}

void decode_bits(std::ostringstream& out, std::uint32_t value,
                 std::initializer_list<std::pair<int, const char*>> bits) {
  for (const auto& [bit, name] : bits) {
    if ((value >> bit) & 1u) out << " " << name;
  }
}

}  // namespace

std::string BoardTarget::monitor(std::string_view command) {
  std::string text(command);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  const auto space = text.find(' ');
  const std::string word = text.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
  std::ostringstream out;
  if (word == "help" || word.empty()) {
    out << "reset [halt]      power-on reset; the board halts at the reset vector\n"
           "leds              the eight LEDs, LED 1 first\n"
           "send TEXT         the remote terminal types TEXT and Enter once it is connected\n"
           "crystal on|off    whether the crystal starts, from the next reset\n"
           "step-irq on|off   whether steps go into interrupt handlers (off)\n"
           "stats             the board's counters\n"
           "time              virtual time and cycles\n"
           "fault             the fault status registers, decoded\n"
           "history           the snapshots kept for reverse execution\n"
           "help              this list\n";
  } else if (word == "reset" && (rest.empty() || rest == "halt")) {
    reset();
    out << "board reset; halted at " << hex32_padded(board_.cpu().pc()) << "\n";
  } else if (word == "leds" && rest.empty()) {
    out << leds_line(board_.leds()) << "\n";
  } else if (word == "send" && !rest.empty()) {
    if (session_ == nullptr) {
      out << "send: no remote terminal in this session\n";
    } else {
      session_->send_line(rest);
      out << "the terminal types '" << rest << "' once it is connected and the board runs\n";
    }
  } else if (word == "crystal" && (rest == "on" || rest == "off")) {
    board_.set_crystal(rest == "on");
    out << "crystal " << rest << " from the next reset\n";
  } else if (word == "step-irq" && (rest == "on" || rest == "off")) {
    step_irq_ = rest == "on";
    out << "steps " << (step_irq_ ? "go into" : "pass over") << " interrupt handlers\n";
  } else if (word == "stats" && rest.empty()) {
    if (session_ != nullptr) {
      out << session_->stats();
    } else {
      const BoardCounters c = board_.counters();
      out << "instructions: " << c.instructions
          << "\nstack_high_water_bytes: " << c.stack_high_water_bytes << "\nfaults: " << c.faults
          << "\n";
    }
  } else if (word == "time" && rest.empty()) {
    const Picos t = board_.now();
    char line[128];
    std::snprintf(line, sizeof line, "%llu.%012llu s, %llu cycles at %u Hz\n",
                  static_cast<unsigned long long>(t / kPicosPerSecond),
                  static_cast<unsigned long long>(t % kPicosPerSecond),
                  static_cast<unsigned long long>(board_.cpu().cycles()), board_.sysclk_hz());
    out << line;
  } else if (word == "fault" && rest.empty()) {
    const auto reg = [&](std::uint32_t offset) {
      return board_.peek_register(SystemControl::kBase + offset, 4).value_or(0);
    };
    const std::uint32_t cfsr = reg(SystemControl::kCfsr);
    const std::uint32_t hfsr = reg(SystemControl::kHfsr);
    out << "CFSR  " << hex32_padded(cfsr);
    decode_bits(out, cfsr,
                {{0, "IACCVIOL"},
                 {1, "DACCVIOL"},
                 {3, "MUNSTKERR"},
                 {4, "MSTKERR"},
                 {7, "MMARVALID"},
                 {8, "IBUSERR"},
                 {9, "PRECISERR"},
                 {10, "IMPRECISERR"},
                 {11, "UNSTKERR"},
                 {12, "STKERR"},
                 {15, "BFARVALID"},
                 {16, "UNDEFINSTR"},
                 {17, "INVSTATE"},
                 {18, "INVPC"},
                 {19, "NOCP"},
                 {24, "UNALIGNED"},
                 {25, "DIVBYZERO"}});
    out << "\nHFSR  " << hex32_padded(hfsr);
    decode_bits(out, hfsr, {{1, "VECTTBL"}, {30, "FORCED"}, {31, "DEBUGEVT"}});
    out << "\nMMFAR " << hex32_padded(reg(SystemControl::kMmfar)) << "\nBFAR  "
        << hex32_padded(reg(SystemControl::kBfar)) << "\n";
    const auto& faults = board_.cpu().faults();
    if (faults.empty()) {
      out << "no fault since power-up\n";
    } else {
      out << "last fault: " << faults.back().describe() << " ("
          << board_.image().describe(faults.back().pc) << ")\n";
    }
  } else if (word == "history" && rest.empty()) {
    const HistoryStats h = history();
    out << h.snapshots << " snapshots, " << h.bytes << " of " << h.limit
        << " bytes; reverse execution reaches back to cycle " << h.oldest_cycle << "\n";
  } else {
    out << "unknown monitor command '" << text << "'; 'monitor help' lists them\n";
  }
  return out.str();
}

// ---------------------------------------------------------------------------------------
// Descriptions

std::string target_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n"
      "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int r = 0; r <= 12; ++r) {
    xml += "<reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" regnum=\"" + std::to_string(r) +
           "\"/>\n";
  }
  xml +=
      "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
      "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
      "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
      "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
      "</feature>\n"
      "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
      "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\"/>\n"
      "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\"/>\n"
      "</feature>\n"
      "<feature name=\"org.quorel.cortex-m3.masks\">\n"
      "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
      "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
      "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
      "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
      "</feature>\n"
      "</target>\n";
  return xml;
}

std::string memory_map_xml() {
  char xml[1024];
  std::snprintf(xml, sizeof xml,
                "<?xml version=\"1.0\"?>\n"
                "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                "<memory-map>\n"
                "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">"
                "<property name=\"blocksize\">0x400</property></memory>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "</memory-map>\n",
                Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize,
                Cpu::kPeripheralBase, Cpu::kPeripheralSize, SystemControl::kBase,
                SystemControl::kSize);
  return xml;
}

}  // namespace sim::gdb
