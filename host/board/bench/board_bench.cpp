// Speed of the simulator on this machine: raw execution, idle skipping, a serial session
// and snapshots. Reported as virtual-to-wall ratios and MIPS; nothing here is a test.
#include <benchmark/benchmark.h>

#include <string>

#include "board/board.h"

namespace sim {
namespace {

std::string image(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

constexpr Picos kMs = kPicosPerMilli;

// A counting loop the idle detector must not skip: the engine's raw speed with the block hook.
void BM_CountingLoop(benchmark::State& state) {
  Board board(image("cpu_injection"));
  board.run_for(kMs);
  const std::uint32_t count_down = board.image().symbol("count_down").address;
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    const std::uint64_t before = board.counters().instructions;
    board.cpu().begin_call(count_down, {10'000'000});
    board.run_until([&] { return board.cpu().call_returned(); },
                    board.now() + 10 * kPicosPerSecond);
    board.cpu().end_call();
    instructions += board.counters().instructions - before;
  }
  state.counters["MIPS"] =
      benchmark::Counter(static_cast<double>(instructions) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CountingLoop)->Unit(benchmark::kMillisecond);

// The echo image waiting in its main loop, connected, for one virtual second.
void BM_IdleSecond(benchmark::State& state) {
  const bool fast_forward = state.range(0) != 0;
  BoardConfig config;
  config.fast_forward = fast_forward;
  Board board(image("echo"), config);
  board.run_for(5 * kMs);
  board.connect_terminal();
  board.run_for(20 * kMs);
  for (auto _ : state) board.run_for(kPicosPerSecond);
  state.counters["virtual_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IdleSecond)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// A virtual second with the terminal typing without pause (about 1,900 bytes each way).
void BM_EchoSecond(benchmark::State& state) {
  Board board(image("echo"));
  board.run_for(5 * kMs);
  board.connect_terminal();
  board.run_for(20 * kMs);
  const std::string text(1920, 'x');
  for (auto _ : state) {
    board.terminal_send(text);
    board.run_for(kPicosPerSecond);
  }
  state.counters["virtual_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EchoSecond)->Unit(benchmark::kMillisecond);

void BM_SnapshotAndRestore(benchmark::State& state) {
  Board board(image("echo"));
  board.run_for(5 * kMs);
  board.connect_terminal();
  board.run_for(20 * kMs);
  for (auto _ : state) {
    const Board::Snapshot snapshot = board.snapshot();
    board.restore(snapshot);
  }
}
BENCHMARK(BM_SnapshotAndRestore)->Unit(benchmark::kMicrosecond);

// The shipped image, if built: power-up to the end of its bring-up.
void BM_FirmwareBoot(benchmark::State& state) {
  const std::string path = std::string(QUOREL_FIRMWARE_DIR) + "/quorel.elf";
  const ElfImage firmware =
      load_elf(path, Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize);
  for (auto _ : state) {
    Board board(firmware);
    board.run_for(100 * kMs);
    benchmark::DoNotOptimize(board.leds());
  }
}
BENCHMARK(BM_FirmwareBoot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sim

BENCHMARK_MAIN();
