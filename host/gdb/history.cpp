// Reverse execution: periodic snapshots of the whole board, and deterministic re-runs
// from the latest one before the wanted instruction.
#include <algorithm>
#include <optional>

#include "gdb/target.h"
#include "gdb/target_parts.h"

namespace sim::gdb {
namespace {

// Instructions executed (not skipped by idle fast-forward) between periodic snapshots: a
// replay from one runs at most this many.
constexpr std::uint64_t kSnapshotInterval = 400'000;

}  // namespace

std::string BoardTarget::reverse_step() {
  Cpu& cpu = board_.cpu();
  const unsigned level = cpu.current_exception();
  const std::uint64_t now = cpu.cycles();
  if (history_.empty() || now <= history_.front().cycle || !go_before(now)) {
    return signal_reply(kSigTrap, "replaylog:begin;");
  }
  // Landed in a handler that ran in between: back to before it was entered.
  for (int attempt = 0; attempt < 16 && !step_irq_; ++attempt) {
    const unsigned here = cpu.current_exception();
    if (here == level || here == 0) break;
    const std::uint64_t at = cpu.cycles();
    auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                           [&](const auto& e) { return e.first <= at && e.second == here; });
    if (it == entries_.rend() || it->first == 0 || !go_before(it->first)) break;
  }
  return signal_reply(kSigTrap);
}

std::optional<std::string> BoardTarget::reverse_continue() {
  Cpu& cpu = board_.cpu();
  if (!search_) search_ = Search{cpu.cycles(), history_.size(), std::nullopt};
  Search& search = *search_;
  // History that changed under the search (nothing runs between its stretches) is not
  // searched past its end.
  search.next = std::min(search.next, history_.size());
  while (search.next > 0 && !search.found) {
    const std::size_t i = --search.next;
    if (history_[i].cycle >= search.from) continue;
    const std::uint64_t end =
        i + 1 < history_.size() ? std::min(search.from, history_[i + 1].cycle) : search.from;
    {
      Quiet quiet(board_, watcher_.get(), watcher_->replaying);
      cpu.set_stop_on_fault(false);
      board_.restore(*history_[i].state);
      for (;;) {
        board_.run_to_cycle(end);
        if (!cpu.debug_stop()) break;
        const Cpu::DebugStop hit = *cpu.debug_stop();
        cpu.clear_debug_stop();
        const std::uint64_t cycle =
            hit.kind == Cpu::DebugStop::Kind::kWatchpoint ? hit.cycle : cpu.cycles();
        if (cycle < search.from && hit.kind != Cpu::DebugStop::Kind::kOutOfRange) {
          search.found = Hit{cycle, hit};
        }
        if (hit.kind != Cpu::DebugStop::Kind::kWatchpoint) {
          // On past the breakpoint's instruction.
          cpu.set_debug_enabled(false);
          board_.run_to_cycle(cpu.cycles() + 1);
          cpu.set_debug_enabled(true);
        }
      }
      cpu.set_stop_on_fault(true);
    }
    // One stretch at a time: the caller looks for an interrupt before the next.
    if (!search.found && search.next > 0) return std::nullopt;
  }
  if (!search.found) {
    go_to(history_.front().cycle);
    return stop(signal_reply(kSigTrap, "replaylog:begin;"));
  }
  // Backwards, a write is met right after it: GDB steps back over it itself, as it steps
  // forward over one, and then stands before it.
  const Hit found = *search.found;
  const bool watch = found.stop.kind == Cpu::DebugStop::Kind::kWatchpoint;
  go_to(watch ? found.cycle + 1 : found.cycle);
  return stop(stop_reply(found.stop));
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
  const bool landed = cpu.cycles() == cycle;
  cpu.take_pending_now();
  cpu.set_stop_on_fault(true);
  cpu.set_debug_enabled(true);
  cpu.clear_debug_stop();
  return landed;
}

// Instructions take several cycles: the last place before `cycle` where an instruction
// starts is found by stepping from a little before it. A place where an exception entry is
// due is none (the entry begins there at once).
bool BoardTarget::go_before(std::uint64_t cycle) {
  constexpr std::uint64_t kLongestStep = 64;  // an entry, its wait states and an instruction
  const std::uint64_t from = cycle > kLongestStep ? cycle - kLongestStep : 0;
  const auto after = std::upper_bound(history_.begin(), history_.end(), from,
                                      [](std::uint64_t c, const Entry& e) { return c < e.cycle; });
  if (after == history_.begin()) return false;
  Cpu& cpu = board_.cpu();
  Quiet quiet(board_, watcher_.get(), watcher_->replaying);
  cpu.set_debug_enabled(false);
  cpu.set_stop_on_fault(false);
  const auto replay = [&](std::uint64_t to) {
    board_.restore(*std::prev(after)->state);
    board_.run_to_cycle(to);
  };
  replay(from);
  std::optional<std::uint64_t> found;
  while (cpu.cycles() < cycle) {
    const std::uint64_t here = cpu.cycles();
    const std::uint64_t ran = cpu.instructions();
    board_.run_to_cycle(here + 1);
    if (cpu.instructions() == ran + 1 && cpu.cycles() <= cycle) found = here;
    if (cpu.cycles() == here) break;  // locked up or asleep for good
  }
  if (found) replay(*found);
  cpu.set_stop_on_fault(true);
  cpu.set_debug_enabled(true);
  cpu.clear_debug_stop();
  return found.has_value();
}

void BoardTarget::take_snapshot(bool pinned) {
  const Cpu& cpu = board_.cpu();
  const std::uint64_t cycle = cpu.cycles();
  snapshot_due_ = cpu.cycles() - cpu.skipped_cycles() + kSnapshotInterval;
  auto state = std::make_shared<const Board::Snapshot>(board_.snapshot());
  const std::size_t bytes = state->bytes();
  if (!history_.empty() && history_.back().cycle == cycle) {
    Entry& last = history_.back();
    history_bytes_ = history_bytes_ - last.bytes + bytes;
    last.state = std::move(state);
    last.bytes = bytes;
    last.pinned = last.pinned || pinned;
  } else {
    history_.push_back({cycle, pinned, std::move(state), bytes});
    history_bytes_ += bytes;
  }
  trim_history();
}

void BoardTarget::trim_history() {
  // Older time is kept ever more thinly: every second periodic snapshot of the older half
  // goes first, and the oldest ones when that is not enough.
  while (held_bytes() > settings_.history_bytes && history_.size() > 1) {
    bool removed = false;
    const std::size_t half = history_.size() / 2;
    std::deque<Entry> kept;
    for (std::size_t i = 0; i < history_.size(); ++i) {
      if (i > 0 && i < half && i % 2 == 1 && !history_[i].pinned) {
        history_bytes_ -= history_[i].bytes;
        removed = true;
        continue;
      }
      kept.push_back(std::move(history_[i]));
    }
    history_ = std::move(kept);
    if (!removed) {
      history_bytes_ -= history_.front().bytes;
      history_.pop_front();
      while (!entries_.empty() && entries_.front().first < history_.front().cycle) {
        entries_.pop_front();
      }
    }
  }
}

void BoardTarget::truncate_future() {
  const std::uint64_t now = board_.cpu().cycles();
  while (!history_.empty() && history_.back().cycle > now) {
    history_bytes_ -= history_.back().bytes;
    history_.pop_back();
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
  s.bytes = held_bytes();
  s.limit = settings_.history_bytes;
  s.oldest_cycle = history_.empty() ? 0 : history_.front().cycle;
  return s;
}

void BoardTarget::reset() {
  board_.power_up();
  powered_up_ = true;
  Cpu& cpu = board_.cpu();
  cpu.clear_debug_stop();
  cpu.set_step_range(0, 0, 0);
  watcher_->stray.reset();
  running_ = false;
  leaving_handler_ = false;
  search_.reset();
  fault_stopped_ = false;
  history_.clear();
  history_bytes_ = 0;
  entries_.clear();
  end_cycle_ = cpu.cycles();
  take_snapshot(true);
  last_stop_ = signal_reply(kSigTrap);
}

}  // namespace sim::gdb
