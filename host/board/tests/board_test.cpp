#include "board/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace sim {
namespace {

std::string echo_image(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

constexpr Picos kMs = kPicosPerMilli;

struct Usart2Entries : BoardObserver {
  void on_exception_entry(const ExceptionEvent& event) override {
    if (event.exception == Board::kUsart2Exception) ++count;
  }
  std::uint64_t count = 0;
};

struct FrameCount : BoardObserver {
  void on_frame(Direction direction, const Frame&) override {
    ++(direction == Direction::kToModule ? to_module : from_module);
  }
  int to_module = 0;
  int from_module = 0;
};

// Boot, connect the terminal, type a word, and wait for its echo (or 200 ms).
std::string echo_session(Board& board) {
  board.run_for(5 * kMs);
  EXPECT_TRUE(board.connect_terminal());
  board.run_for(20 * kMs);
  board.terminal_send("hello\r\n");
  board.run_until(
      [&] { return board.terminal().received_text().find("hello\r\n") != std::string::npos; },
      board.now() + 200 * kMs);
  return board.terminal().received_text();
}

TEST(BoardEcho, BytesTypedOnTheTerminalComeBackThroughUsart2Interrupts) {
  for (const bool crystal : {true, false}) {
    BoardConfig config;
    config.rcc.crystal = crystal;
    Board board(echo_image("echo"), config);
    const std::string received = echo_session(board);
    // The module's CONNECT line went to the MCU and came back, then the typed bytes.
    EXPECT_EQ(received.substr(0, 8), "CONNECT ") << "crystal " << crystal;
    EXPECT_NE(received.find("hello\r\n"), std::string::npos) << "crystal " << crystal;
    EXPECT_EQ(board.sysclk_hz(), crystal ? 72'000'000u : 8'000'000u);
    // The divider matches the module's 19200 baud within what a receiver tolerates.
    const Picos ours = board.usart2().bit_time();
    const Picos theirs = board.module().bit_time();
    EXPECT_LT((ours > theirs ? ours - theirs : theirs - ours) * 40, theirs);
    EXPECT_TRUE(board.faults().empty())
        << (board.faults().empty() ? "" : board.faults()[0].message);
    const BoardCounters counters = board.counters();
    EXPECT_EQ(counters.rx_overruns, 0u);
    EXPECT_GT(counters.stack_high_water_bytes, 32u) << "at least one exception frame";
  }
}

// Flips the line for `width` around the middle of data bit 3 of the first `count` frames to
// USART2: shorter than two of the receiver's 16 ticks a bit, it reaches one or two of the
// bit's three votes, never all.
struct GlitchToMcu : Board::WireTap {
  bool pass(Direction direction, Frame& frame) override {
    if (direction == Direction::kFromModule && count > 0) {
      --count;
      frame.glitch = {frame.bit_time * 4 + frame.bit_time * 35 / 64, frame.bit_time * 3 / 32};
    }
    return true;
  }
  int count = 0;
};

TEST(BoardCounters, NoisyBytesAtUsart2AreCounted) {
  Board board(echo_image("echo"));
  GlitchToMcu tap;
  board.set_wire_tap(&tap);
  board.run_for(5 * kMs);
  ASSERT_TRUE(board.connect_terminal());
  board.run_for(20 * kMs);
  const std::uint64_t before = board.counters().rx_noise_errors;
  tap.count = 3;
  board.terminal_send("abc");
  board.run_for(20 * kMs);
  EXPECT_EQ(board.counters().rx_noise_errors - before, 3u);
  EXPECT_EQ(board.usart2().noise_errors(), board.counters().rx_noise_errors);
  EXPECT_EQ(board.counters().rx_overruns, 0u);
}

struct Broken {
  const char* image;
  const char* why;
};

class BrokenEcho : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenEcho, EchoFailsAsOnTheChip) {
  Board board(echo_image(GetParam().image));
  FrameCount frames;
  board.add_observer(&frames);
  const std::string received = echo_session(board);
  EXPECT_EQ(received.find("hello"), std::string::npos) << GetParam().why;
  const std::string image = GetParam().image;
  if (image == "echo_wrong_baud") {
    // Frames leave at the wrong rate: the module sees broken bytes.
    EXPECT_GT(board.module().garbled_bytes() + board.usart2().framing_errors(), 0u);
  } else if (image == "echo_pa2_not_af") {
    EXPECT_GT(board.usart2().bytes_sent(), 0u) << "USART2 sends, the pin does not carry it";
    EXPECT_EQ(frames.to_module, 0);
  } else {
    EXPECT_EQ(board.usart2().bytes_received(), 0u);
    EXPECT_EQ(frames.to_module, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Board, BrokenEcho,
    ::testing::Values(Broken{"echo_wrong_baud", "divider for 8 MHz at 36 MHz"},
                      Broken{"echo_pa2_not_af", "PA2 a general-purpose output"},
                      Broken{"echo_no_usart_clock", "USART2 clock gate off"}),
    [](const auto& param_info) { return std::string(param_info.param.image); });

TEST(BoardClock, SysclkAboveTheFlashWaitStatesIsAFirmwareFault) {
  Board board(echo_image("echo_no_wait_states"));
  board.run_for(5 * kMs);
  ASSERT_EQ(board.faults().size(), 1u);
  EXPECT_EQ(board.faults()[0].kind, BoardFault::Kind::kFlashWaitStates);
  EXPECT_NE(board.faults()[0].message.find("72000000"), std::string::npos)
      << board.faults()[0].message;
}

// A store made by a routine in SRAM: str r1, [r0]; bx lr.
void store(Board& board, std::uint32_t address, std::uint32_t value) {
  constexpr std::uint16_t kStore[] = {0x6001, 0x4770};
  constexpr std::uint32_t kRoutine = Cpu::kRamBase + 0x3000;
  ASSERT_TRUE(board.cpu().write_memory(kRoutine, kStore, sizeof kStore));
  board.cpu().begin_call(kRoutine | 1u, {address, value});
  board.run_until([&] { return board.cpu().call_returned(); }, board.now() + kMs);
  ASSERT_TRUE(board.cpu().call_returned());
  board.cpu().end_call();
}

// The core runs on HCLK: AHB's prescaler slows it. APB1 above 36 MHz is a fault as the
// flash wait states are; with PPRE1 /2 the same 72 MHz clock tree is right.
TEST(BoardClock, TheCoreRunsOnHclkAndApb1AboveItsLimitIsAFault) {
  struct Case {
    const char* what;
    std::uint32_t cfgr;  // written last, SW and the dividers
    bool pll;
    std::uint32_t hclk_hz;
    std::optional<BoardFault::Kind> fault;
  };
  constexpr std::uint32_t kPllX9FromHse = (1u << 16) | (7u << 18);
  const Case cases[] = {
      {"HSI, HPRE /1", 0, false, 8'000'000, std::nullopt},
      {"HSI, HPRE /2", 0x80, false, 4'000'000, std::nullopt},
      {"HSI, HPRE /8", 0xA0, false, 1'000'000, std::nullopt},
      {"PLL 72 MHz, PPRE1 /2", kPllX9FromHse | 0x400 | 2, true, 72'000'000, std::nullopt},
      {"PLL 72 MHz, PPRE1 /1", kPllX9FromHse | 2, true, 72'000'000,
       BoardFault::Kind::kPclk1TooHigh},
  };
  for (const Case& c : cases) {
    Board board(echo_image("cpu_injection"));
    board.run_for(kMs);
    const std::size_t faults_before = board.faults().size();
    if (c.pll) {
      store(board, kFlashInterfaceBase, 0x32);  // two wait states
      store(board, kRccBase + Rcc::kCr, 0x0001'0081);
      board.run_for(5 * kMs);
      store(board, kRccBase + Rcc::kCfgr, c.cfgr & ~3u);
      store(board, kRccBase + Rcc::kCr, 0x0101'0081);
      board.run_for(kMs);
    }
    store(board, kRccBase + Rcc::kCfgr, c.cfgr);
    EXPECT_EQ(board.hclk_hz(), c.hclk_hz) << c.what;
    const std::uint64_t cycles = board.cpu().cycles();
    board.run_for(kMs);
    EXPECT_EQ(board.cpu().cycles() - cycles, c.hclk_hz / 1000) << c.what << ": cycles in 1 ms";
    ASSERT_EQ(board.faults().size() - faults_before, c.fault ? 1u : 0u) << c.what;
    if (c.fault) {
      EXPECT_EQ(board.faults().back().kind, *c.fault) << board.faults().back().message;
    }
  }
}

TEST(BoardClock, WritesToAnUnclockedPeripheralAreLoggedAsIgnored) {
  Board board(echo_image("echo_no_usart_clock"));
  board.set_write_log(true);
  board.run_for(5 * kMs);
  int usart_writes = 0;
  for (const RegisterWrite& write : board.write_log()) {
    if ((write.address & ~0x3FFu) == kUsart2Base) {
      ++usart_writes;
      EXPECT_TRUE(write.ignored);
    }
  }
  EXPECT_GE(usart_writes, 2);
  EXPECT_EQ(board.usart2().brr(), 0u);
}

struct Outcome {
  std::uint64_t instructions;
  std::vector<Terminal::TimedByte> received;
  std::vector<std::uint8_t> ram;
  std::uint64_t isr_entries;
  std::uint64_t skipped;
};

Outcome session(bool fast_forward) {
  BoardConfig config;
  config.fast_forward = fast_forward;
  Board board(echo_image("echo"), config);
  Usart2Entries entries;
  board.add_observer(&entries);
  board.run_for(3 * kMs);
  board.connect_terminal();
  board.run_for(10 * kMs);
  board.terminal_send("led_1_on\r\nabc");
  board.run_for(40 * kMs);
  return {board.counters().instructions, board.terminal().received(),
          std::vector<std::uint8_t>(board.cpu().ram(), board.cpu().ram() + Cpu::kRamSize),
          entries.count, board.counters().skipped_instructions};
}

// What an observer sees is what happened: the bytes written to USART2 DR are the bytes the
// terminal receives, and every handler entry returns.
TEST(BoardEvents, RegisterAccessesAndExceptionsReachObservers) {
  struct Watch : BoardObserver {
    void on_register_access(const RegisterAccess& access) override {
      if (access.write && access.address == kUsart2Base + Usart::kDr && !access.ignored) {
        written.push_back(static_cast<char>(access.value));
      }
      if (access.cycle < last_cycle) ordered = false;
      last_cycle = access.cycle;
    }
    void on_exception_entry(const ExceptionEvent& event) override { open.push_back(event); }
    void on_exception_return(const ExceptionEvent& event) override {
      ASSERT_FALSE(open.empty());
      EXPECT_EQ(open.back().exception, event.exception);
      EXPECT_GE(event.cycle, open.back().cycle);
      open.pop_back();
      ++returns;
    }
    std::string written;
    std::vector<ExceptionEvent> open;
    int returns = 0;
    std::uint64_t last_cycle = 0;
    bool ordered = true;
  };
  Board board(echo_image("echo"));
  Watch watch;
  board.add_observer(&watch);
  const std::string received = echo_session(board);
  board.run_for(5 * kMs);  // the last echo leaves DR
  EXPECT_EQ(watch.written, board.terminal().received_text());
  EXPECT_NE(received.find("hello"), std::string::npos);
  EXPECT_GT(watch.returns, 30);
  EXPECT_TRUE(watch.open.empty()) << "a handler still open at rest";
  EXPECT_TRUE(watch.ordered);
}

// An observer ends a run where it wants to look: here at the first USART2 handler entry.
TEST(BoardEvents, AnObserverStopsTheRun) {
  struct StopAtUsart2 : BoardObserver {
    explicit StopAtUsart2(Board& b) : board(b) {}
    void on_exception_entry(const ExceptionEvent& event) override {
      if (event.exception != Board::kUsart2Exception || entered != 0) return;
      entered = event.cycle;
      board.request_stop();
    }
    Board& board;
    std::uint64_t entered = 0;
  };
  Board board(echo_image("echo"));
  board.run_for(5 * kMs);
  ASSERT_TRUE(board.connect_terminal());  // the CONNECT line raises receive interrupts
  StopAtUsart2 stop(board);
  board.add_observer(&stop);
  const Picos deadline = board.now() + 100 * kMs;
  EXPECT_FALSE(board.run_until([] { return false; }, deadline));
  ASSERT_NE(stop.entered, 0u);
  EXPECT_LT(board.now(), deadline);
  EXPECT_LT(board.counters().cycles - stop.entered, 64u) << "stopped near the entry";
  board.remove_observer(&stop);
  board.run_until(deadline);
  // An instruction under way at the deadline completes: the run ends within its cycles.
  EXPECT_GE(board.now(), deadline) << "the next run goes on as before";
  EXPECT_LT(board.now(), deadline + 16 * kPicosPerSecond / 72'000'000);
}

TEST(BoardDeterminism, TwoRunsOfOneSessionAreIdentical) {
  const Outcome a = session(true);
  const Outcome b = session(true);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.received, b.received);
  EXPECT_EQ(a.ram, b.ram);
}

// Stopping to look (a tool stepping the board) must not change the run.
TEST(BoardDeterminism, ObservationStepsDoNotChangeTheRun) {
  const Outcome whole = session(true);
  BoardConfig config;
  Board board(echo_image("echo"), config);
  Usart2Entries entries;
  board.add_observer(&entries);
  const auto step_until = [&](Picos deadline) {
    while (board.now() < deadline)
      board.run_until(std::min(deadline, board.now() + 13 * kPicosPerMicro));
  };
  step_until(3 * kMs);
  board.connect_terminal();
  step_until(board.now() + 10 * kMs);
  board.terminal_send("led_1_on\r\nabc");
  step_until(board.now() + 40 * kMs);
  EXPECT_EQ(board.terminal().received(), whole.received);
  EXPECT_EQ(std::vector<std::uint8_t>(board.cpu().ram(), board.cpu().ram() + Cpu::kRamSize),
            whole.ram);
  EXPECT_EQ(entries.count, whole.isr_entries);
}

TEST(BoardDeterminism, IdleFastForwardGivesTheOutcomeOfRunningItOut) {
  const Outcome fast = session(true);
  const Outcome slow = session(false);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.received, slow.received);
  EXPECT_EQ(fast.ram, slow.ram);
  EXPECT_EQ(fast.isr_entries, slow.isr_entries);
  EXPECT_EQ(slow.skipped, 0u);
  EXPECT_GT(fast.skipped, fast.instructions / 2);
}

TEST(BoardIdle, TenIdleSecondsAreAlmostAllSkipped) {
  Board board(echo_image("echo"));
  board.run_for(5 * kMs);
  board.connect_terminal();
  board.run_for(10 * kMs);
  const BoardCounters before = board.counters();
  board.run_for(10 * kPicosPerSecond);
  const BoardCounters after = board.counters();
  const std::uint64_t ran = after.cycles - before.cycles;
  const std::uint64_t skipped = after.skipped_cycles - before.skipped_cycles;
  // Each end of the run falls at the end of the instruction under way.
  EXPECT_NEAR(static_cast<double>(ran), 720'000'000.0, 16.0) << "ten seconds at 72 MHz";
  EXPECT_GT(skipped, ran - ran / 10000) << "fewer than 1 in 10,000 cycles executed";
}

TEST(BoardSnapshot, RestoredBoardRepeatsWhatFollowed) {
  Board board(echo_image("echo"));
  board.run_for(5 * kMs);
  board.connect_terminal();
  board.run_for(10 * kMs);
  const Board::Snapshot booted = board.snapshot();
  const auto first = [&] {
    board.terminal_send("xyz");
    board.run_for(20 * kMs);
    return std::pair{board.counters().instructions, board.terminal().received()};
  };
  const auto a = first();
  board.restore(booted);
  EXPECT_LT(board.terminal().received().size(), a.second.size());
  const auto b = first();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

struct BusReports : BoardObserver {
  void on_unmodelled(const UnmodelledAccess& access) override {
    addresses.push_back(access.address);
    described.push_back(access.describe());
  }
  void on_fault(const BoardFault& fault) override { faults.push_back(fault.message); }
  std::vector<std::uint32_t> addresses;
  std::vector<std::string> described;
  std::vector<std::string> faults;
};

TEST(BoardBus, AnUnmodelledPeripheralReadsZeroAndIsReportedOnce) {
  Board board(echo_image("cpu_injection"));
  board.run_for(kMs);
  BusReports reports;
  board.add_observer(&reports);
  // Polls 0x4000_0100 (TIM2 has no register there) until it reads non-zero: for ever.
  board.cpu().begin_call(board.image().symbol("wait_for_bus").address, {});
  board.run_for(5 * kMs);
  EXPECT_FALSE(board.cpu().call_returned());
  EXPECT_EQ(reports.addresses, std::vector<std::uint32_t>{0x4000'0100});
  EXPECT_EQ(reports.described,
            std::vector<std::string>{"a TIM2 offset with no register (read at 0x40000100)"});
  EXPECT_EQ(board.unmodelled(), std::set<std::uint32_t>{0x4000'0100});
}

// One report per block of the chip, whatever register of it is touched next; another block,
// or an address in no block, is reported on its own.
TEST(BoardBus, UnmodelledPeripheralsAreReportedOncePerBlockByName) {
  // ldr r2, [r0]; str r1, [r0]; bx lr
  constexpr std::uint16_t kReadWrite[] = {0x6802, 0x6001, 0x4770};
  constexpr std::uint32_t kRoutine = Cpu::kRamBase + 0x3000;
  Board board(echo_image("cpu_injection"));
  board.run_for(kMs);
  BusReports reports;
  board.add_observer(&reports);
  ASSERT_TRUE(board.cpu().write_memory(kRoutine, kReadWrite, sizeof kReadWrite));
  for (const std::uint32_t address :
       {0x4000'6400u, 0x4000'6404u, 0x4000'5C0Cu, 0x4000'6408u, 0x4000'6004u, 0x4000'7c00u}) {
    board.cpu().begin_call(kRoutine | 1u, {address, 0x5555u});
    board.run_until([&] { return board.cpu().call_returned(); }, board.now() + kMs);
    ASSERT_TRUE(board.cpu().call_returned()) << std::hex << address;
    board.cpu().end_call();
  }
  EXPECT_EQ(reports.described,
            (std::vector<std::string>{"bxCAN (read at 0x40006400)", "USB (read at 0x40005c0c)",
                                      "USB/CAN SRAM (read at 0x40006004)",
                                      "no peripheral (read at 0x40007c00)"}));
  EXPECT_EQ(board.unmodelled().size(), 6u) << "every address is kept";
}

// A hole inside a modelled block is reported like an address no model covers: it reads 0, a
// write to it is lost, and the registers around it still answer.
TEST(BoardBus, AnOffsetNoRegisterAnswersIsReportedAsUnmodelled) {
  // ldr r2, [r0]; str r1, [r0]; ldr r0, [r0]; adds r0, r2; bx lr: the sum of a read before and
  // a read after writing r1.
  constexpr std::uint16_t kReadWriteRead[] = {0x6802, 0x6001, 0x6800, 0x1880, 0x4770};
  constexpr std::uint32_t kRoutine = Cpu::kRamBase + 0x3000;
  struct Case {
    std::uint32_t address;
    bool answers;
  };
  const Case cases[] = {
      {kUsart2Base + 0x1C, false},          // past GTPR
      {kAfioBase + 0x18, false},            // between EXTICR4 and MAPR2
      {kFlashInterfaceBase + 0x18, false},  // between AR and OBR
      {kRccBase + 0x3FC, false},            // the block's last word
      {kRccBase + Rcc::kCfgr, true},
  };
  for (const Case& c : cases) {
    Board board(echo_image("cpu_injection"));
    board.run_for(kMs);
    BusReports reports;
    board.add_observer(&reports);
    ASSERT_TRUE(board.cpu().write_memory(kRoutine, kReadWriteRead, sizeof kReadWriteRead));
    board.cpu().begin_call(kRoutine | 1u, {c.address, 0x0000'0003u});
    board.run_until([&] { return board.cpu().call_returned(); }, board.now() + kMs);
    ASSERT_TRUE(board.cpu().call_returned()) << std::hex << c.address;
    const std::uint32_t sum = board.cpu().end_call();
    if (c.answers) {
      EXPECT_TRUE(reports.addresses.empty()) << std::hex << c.address;
      EXPECT_EQ(sum, 3u) << "CFGR reads back the SW bits written";
    } else {
      EXPECT_EQ(reports.addresses, std::vector<std::uint32_t>{c.address}) << std::hex << c.address;
      EXPECT_EQ(sum, 0u) << std::hex << c.address;
      EXPECT_EQ(board.unmodelled().count(c.address), 1u);
    }
  }
}

TEST(BoardBus, AProcessorFaultIsReportedWithWhereItHappened) {
  Board board(echo_image("cpu_faults"));
  board.run_for(kMs);
  BusReports reports;
  board.add_observer(&reports);
  board.cpu().begin_call(board.image().symbol("fault_read").address, {});
  board.run_for(kMs);
  ASSERT_EQ(board.faults().size(), 1u);
  EXPECT_EQ(board.faults()[0].kind, BoardFault::Kind::kCpu);
  ASSERT_EQ(reports.faults.size(), 1u);
  EXPECT_NE(reports.faults[0].find("0x30000004"), std::string::npos) << reports.faults[0];
  EXPECT_NE(reports.faults[0].find("fault_read+"), std::string::npos) << reports.faults[0];
  EXPECT_EQ(board.counters().faults, 1u);
}

}  // namespace
}  // namespace sim
