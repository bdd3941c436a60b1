// The debugger's costs, in quorel-sim-speed:
//   Debugger_continue/0     the board under the GDB target, no break- or watchpoint set, while
//                           the terminal types LED commands back to back
//   Debugger_continue/1     the same with eight breakpoints and two watchpoints set (none hit)
//   Debugger_continue/2     with the eight breakpoints only
//   Debugger_reverse_stepi  one reverse-stepi, 60 virtual seconds into such a session
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "board/board.h"
#include "gdb/target.h"
#include "harness/harness.h"

namespace {

using sim::Board;
using sim::kPicosPerMilli;
using sim::kPicosPerSecond;
using sim::gdb::BoardTarget;

// A connected board whose terminal has `lines` LED commands queued.
struct Session {
  explicit Session(int lines) : board(sim::Harness::firmware_image()), target(board) {
    run(kPicosPerSecond / 2);
    board.connect_terminal();
    target.note_external_change();
    run(kPicosPerSecond / 2);
    std::string typed;
    for (int i = 0; i < lines; ++i) typed += "led_" + std::to_string(1 + i % 8) + "_inv\r\n";
    board.terminal_send(typed);
    target.note_external_change();
  }
  void run(sim::Picos span) {
    const sim::Picos deadline = board.now() + span;
    target.resume(BoardTarget::Motion::kContinue);
    while (board.now() < deadline) {
      if (target.run(deadline)) target.resume(BoardTarget::Motion::kContinue);
    }
  }
  std::uint64_t executed() const { return board.cpu().cycles() - board.cpu().skipped_cycles(); }

  Board board;
  BoardTarget target;
};

void Debugger_continue(benchmark::State& state) {
  Session session(100'000);
  if (state.range(0) != 0) {
    // Where the service loop never goes, and words it never touches.
    for (const char* name :
         {"NMI_Handler", "HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
          "UsageFault_Handler", "SVC_Handler", "PendSV_Handler", "SysTick_Handler"}) {
      session.target.insert_breakpoint(session.board.image().symbol(name).address, true);
    }
    if (state.range(0) == 1) {
      session.target.insert_watchpoint(sim::gdb::WatchKind::kWrite, sim::Cpu::kRamBase + 0x3000, 4);
      session.target.insert_watchpoint(sim::gdb::WatchKind::kAccess, sim::Cpu::kRamBase + 0x3100,
                                       64);
    }
  }
  std::uint64_t executed = 0;
  for (auto _ : state) {
    const std::uint64_t before = session.executed();
    session.run(100 * kPicosPerMilli);
    executed += session.executed() - before;
  }
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}
BENCHMARK(Debugger_continue)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void Debugger_reverse_stepi(benchmark::State& state) {
  Session session(12'000);
  session.run(59 * kPicosPerSecond);
  session.target.monitor("step-irq on");
  for (auto _ : state) {
    session.target.resume(BoardTarget::Motion::kReverseStep);
    session.target.run(session.board.now() + 1);
    state.PauseTiming();
    session.target.resume(BoardTarget::Motion::kStep);
    session.target.run(session.board.now() + 1);
    state.ResumeTiming();
  }
  state.counters["virtual_seconds"] =
      static_cast<double>(session.board.now()) / static_cast<double>(kPicosPerSecond);
  state.counters["snapshots"] = static_cast<double>(session.target.history().snapshots);
}
BENCHMARK(Debugger_reverse_stepi)->Unit(benchmark::kMillisecond);

}  // namespace
