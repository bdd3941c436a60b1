// quorel-sim-speed: how fast the simulator runs the firmware, as a Google Benchmark.
//
//   Engine_bare         the engine alone, without any hook of ours, running a poll loop of the
//                       bring-up (see kEnd)
//   Engine_bookkept     the same run on the board's core: exact instruction counting,
//                       exception and idle bookkeeping on every block
//   Engine_store        the engine alone on a loop of one SRAM store, a count and a branch:
//                       what a store costs the engine itself, whatever the board does
//   IdleTyping/...      a board polling in its service loop while a long line is typed at
//                       19200 baud, with idle fast-forward off and on; the speedup counter of
//                       the second is the ratio of their wall times
//   EchoSecond          the echo test image answering a terminal that types without pause
//   SnapshotAndRestore  a connected board saved and put back, as the robustness sweeps do
//   FirmwareBoot        power-up to the end of the firmware's bring-up
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "board/board.h"
#include "harness/harness.h"

namespace {

using sim::kPicosPerMilli;

std::string image_path() {
  return sim::Harness::firmware_image();
}

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// The workload of both engine benchmarks: the bring-up's wait for the module's answer to its
// name command, with a module that never answers. The wait gives up after a bound of passes
// (about a second at 72 MHz) and the PIN command follows: the run ends where
// SendDataToBTM222 begins. A loop of loads, compares and a counter, no store, no peripheral.
constexpr const char* kEnd = "SendDataToBTM222";

// Counts the instructions until the core enters a routine, then stops it there.
class UntilRoutine : public sim::BlockListener {
 public:
  UntilRoutine(sim::Cpu& cpu, std::uint32_t address) : cpu_(cpu), address_(address) {}
  void on_block(std::uint32_t address, std::uint64_t instructions) override {
    if (reached) return;
    if ((address | sim::Cpu::kFlashBase) == address_) {
      reached = true;
      cpu_.request_stop();
      return;
    }
    counted += instructions;
  }
  bool reached = false;
  std::uint64_t counted = 0;

 private:
  sim::Cpu& cpu_;
  std::uint32_t address_;
};

struct Waiting {
  std::unique_ptr<sim::Harness> board;
  std::optional<sim::Board::Snapshot> snapshot;
  std::uint32_t end = 0;
};

Waiting waiting_board() {
  sim::BoardConfig config;
  config.module.silent = true;
  Waiting w{std::make_unique<sim::Harness>(image_path(), config), std::nullopt, 0};
  w.end = w.board->address(kEnd);
  w.board->run_for(20 * kPicosPerMilli);  // the name command is out, the wait has begun
  w.snapshot = w.board->board().snapshot();
  return w;
}

// Runs the waiting board to the end of its wait; gives the instructions it took.
std::uint64_t run_wait(Waiting& w) {
  w.board->board().restore(*w.snapshot);
  sim::Cpu& cpu = w.board->board().cpu();
  UntilRoutine until(cpu, w.end);
  cpu.set_block_listener(&until);
  w.board->run_until([&] { return until.reached; }, w.board->now() + 3 * sim::kPicosPerSecond);
  cpu.set_block_listener(nullptr);
  if (!until.reached) throw std::runtime_error("the reply wait did not give up");
  return until.counted;
}

void no_op_write(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}
std::uint64_t no_op_read(uc_engine*, std::uint64_t, unsigned, void*) {
  return 0;
}

// The board's memory on an engine with no hook of ours, in the state a board's core had.
class BareEngine {
 public:
  explicit BareEngine(const sim::Cpu& cpu)
      : flash_(page_buffer(sim::Cpu::kFlashSize)), ram_(page_buffer(sim::Cpu::kRamSize)) {
    std::memcpy(flash_.get(), cpu.flash(), sim::Cpu::kFlashSize);
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    check(uc_mem_map_ptr(uc_, sim::Cpu::kFlashBase, sim::Cpu::kFlashSize,
                         UC_PROT_READ | UC_PROT_EXEC, flash_.get()),
          "map flash");
    check(uc_mem_map_ptr(uc_, sim::Cpu::kRamBase, sim::Cpu::kRamSize, UC_PROT_ALL, ram_.get()),
          "map ram");
    check(uc_mmio_map(uc_, sim::Cpu::kPeripheralBase, sim::Cpu::kPeripheralSize, no_op_read,
                      nullptr, no_op_write, nullptr),
          "map peripherals");
  }
  ~BareEngine() { uc_close(uc_); }
  BareEngine(const BareEngine&) = delete;
  BareEngine& operator=(const BareEngine&) = delete;

  void load_state(const sim::Cpu& cpu) {
    std::memcpy(ram_.get(), cpu.ram(), sim::Cpu::kRamSize);
    static const sim::Reg regs[] = {sim::Reg::kR0,  sim::Reg::kR1, sim::Reg::kR2,  sim::Reg::kR3,
                                    sim::Reg::kR4,  sim::Reg::kR5, sim::Reg::kR6,  sim::Reg::kR7,
                                    sim::Reg::kR8,  sim::Reg::kR9, sim::Reg::kR10, sim::Reg::kR11,
                                    sim::Reg::kR12, sim::Reg::kSp, sim::Reg::kLr};
    static const int ids[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                              UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                              UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                              UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (std::size_t i = 0; i < std::size(regs); ++i) {
      const std::uint32_t value = cpu.reg(regs[i]);
      check(uc_reg_write(uc_, ids[i], &value), "register");
    }
    const std::uint32_t flags = cpu.reg(sim::Reg::kXpsr) & 0xF800'0000u;
    check(uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &flags), "flags");
    pc_ = cpu.pc();
  }
  void run_until(std::uint32_t address) {
    check(uc_emu_start(uc_, pc_ | 1u, address, 0, 0), "run");
  }
  // Puts `code` at the start of flash and runs it with r0 = `pointer`, r1 = `count` until it
  // reaches its last halfword.
  template <std::size_t N>
  void run_loop(const std::uint16_t (&code)[N], std::uint32_t pointer, std::uint32_t count) {
    std::memcpy(flash_.get(), code, sizeof code);
    check(uc_ctl_remove_cache(uc_, std::uint64_t{sim::Cpu::kFlashBase},
                              std::uint64_t{sim::Cpu::kFlashBase} + sizeof code),
          "flush");
    check(uc_reg_write(uc_, UC_ARM_REG_R0, &pointer), "register");
    check(uc_reg_write(uc_, UC_ARM_REG_R1, &count), "register");
    check(uc_emu_start(uc_, sim::Cpu::kFlashBase | 1u, sim::Cpu::kFlashBase + 2 * (N - 1), 0, 0),
          "run");
  }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<std::uint8_t[], Free>;
  // On the engine's 1 KiB pages, as the board's core has them.
  static Buffer page_buffer(std::size_t size) {
    Buffer buffer(static_cast<std::uint8_t*>(std::aligned_alloc(1024, size)));
    if (!buffer) throw std::bad_alloc();
    return buffer;
  }

  uc_engine* uc_ = nullptr;
  Buffer flash_;
  Buffer ram_;
  std::uint32_t pc_ = 0;
};

void Engine_bare(benchmark::State& state) {
  Waiting w = waiting_board();
  const std::uint64_t instructions = run_wait(w);
  w.board->board().restore(*w.snapshot);
  BareEngine engine(w.board->board().cpu());
  for (auto _ : state) {
    engine.load_state(w.board->board().cpu());
    engine.run_until(w.end);
  }
  state.counters["instructions_per_second"] = benchmark::Counter(
      static_cast<double>(instructions * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(Engine_bare)->Unit(benchmark::kMillisecond);

void Engine_bookkept(benchmark::State& state) {
  Waiting w = waiting_board();
  std::uint64_t instructions = 0;
  for (auto _ : state) instructions += run_wait(w);
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(Engine_bookkept)->Unit(benchmark::kMillisecond);

// str r2, [r0]; subs r1, #1; bne back to the str; then b . once the count is out.
constexpr std::uint16_t kStoreLoop[] = {0x6002, 0x3901, 0xD1FC, 0xE7FE};
constexpr std::uint32_t kStorePasses = 1'000'000;

void Engine_store(benchmark::State& state) {
  sim::Harness board(image_path());
  BareEngine engine(board.board().cpu());
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    engine.run_loop(kStoreLoop, sim::Cpu::kRamBase + 0x100, kStorePasses);
    instructions += 3 * std::uint64_t{kStorePasses};
  }
  state.counters["instructions_per_second"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(Engine_store)->Unit(benchmark::kMillisecond);

// 100 ms of a line typed without end: a received byte every 520 us, the service loop polling
// in between.
double idle_typing_seconds(bool fast_forward) {
  sim::BoardConfig config;
  config.fast_forward = fast_forward;
  sim::Harness board(image_path(), config);
  if (!board.boot_to_service_loop()) throw std::runtime_error("the firmware did not boot");
  board.run_for(10 * kPicosPerMilli);
  if (!board.connect_terminal()) throw std::runtime_error("no connection");
  board.wait_for_reply(sim::kPicosPerSecond, 5 * kPicosPerMilli);
  board.type(std::string(192, 'x'));
  const auto start = std::chrono::steady_clock::now();
  board.run_for(100 * kPicosPerMilli);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void IdleTyping(benchmark::State& state) {
  const bool fast_forward = state.range(0) != 0;
  double wall = 0;
  double without = 0;
  for (auto _ : state) {
    const double seconds = idle_typing_seconds(fast_forward);
    state.SetIterationTime(seconds);
    wall += seconds;
    if (fast_forward) without += idle_typing_seconds(false);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["sim_seconds_per_second"] = 0.1 * runs / wall;
  if (fast_forward) state.counters["speedup"] = without / wall;
}
BENCHMARK(IdleTyping)
    ->ArgName("fast_forward")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A virtual second with the terminal typing without pause (about 1,900 bytes each way).
void EchoSecond(benchmark::State& state) {
  sim::Harness board(sim::Harness::test_image("echo"));
  board.run_for(5 * kPicosPerMilli);
  board.connect_terminal();
  board.run_for(20 * kPicosPerMilli);
  const std::string text(1920, 'x');
  for (auto _ : state) {
    board.type(text);
    board.run_for(sim::kPicosPerSecond);
  }
  state.counters["virtual_s_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(EchoSecond)->Unit(benchmark::kMillisecond);

void SnapshotAndRestore(benchmark::State& state) {
  sim::Harness board(sim::Harness::test_image("echo"));
  board.run_for(5 * kPicosPerMilli);
  board.connect_terminal();
  board.run_for(20 * kPicosPerMilli);
  for (auto _ : state) {
    const sim::Board::Snapshot snapshot = board.board().snapshot();
    board.board().restore(snapshot);
  }
}
BENCHMARK(SnapshotAndRestore)->Unit(benchmark::kMicrosecond);

void FirmwareBoot(benchmark::State& state) {
  const sim::ElfImage firmware =
      sim::load_elf(image_path(), sim::Cpu::kFlashBase, sim::Cpu::kFlashSize, sim::Cpu::kRamBase,
                    sim::Cpu::kRamSize);
  for (auto _ : state) {
    sim::Harness board(firmware);
    board.run_for(100 * kPicosPerMilli);
    benchmark::DoNotOptimize(board.leds());
  }
}
BENCHMARK(FirmwareBoot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
