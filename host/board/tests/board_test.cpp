#include "board/board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

std::string echo_image(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

constexpr Picos kMs = kPicosPerMilli;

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
    EXPECT_GE(counters.isr_rx + counters.isr_both, 27u + 7u) << "one entry per received byte";
    EXPECT_GT(counters.isr_tx, 0u);
    EXPECT_EQ(counters.rx_overruns, 0u);
    EXPECT_GT(counters.stack_high_water_bytes, 32u) << "at least one exception frame";
  }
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

TEST(BoardClock, WritesToAnUnclockedPeripheralAreLoggedAsIgnored) {
  Board board(echo_image("echo_no_usart_clock"));
  board.set_write_log(true);
  board.run_for(5 * kMs);
  int usart_writes = 0;
  for (const RegisterWrite& write : board.write_log()) {
    if ((write.address & ~0x3FFu) == Usart::kUsart2Base) {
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
  board.run_for(3 * kMs);
  board.connect_terminal();
  board.run_for(10 * kMs);
  board.terminal_send("led_1_on\r\nabc");
  board.run_for(40 * kMs);
  return {board.counters().instructions, board.terminal().received(),
          std::vector<std::uint8_t>(board.cpu().ram(), board.cpu().ram() + Cpu::kRamSize),
          board.counters().isr_entries, board.counters().skipped_instructions};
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
  EXPECT_EQ(board.counters().isr_entries, whole.isr_entries);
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
  const std::uint64_t ran = after.instructions - before.instructions;
  const std::uint64_t skipped = after.skipped_instructions - before.skipped_instructions;
  EXPECT_EQ(ran, 720'000'000u) << "ten seconds at 72 MHz";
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
  void on_unmodelled(std::uint32_t address, bool, Picos) override { addresses.push_back(address); }
  void on_fault(const BoardFault& fault) override { faults.push_back(fault.message); }
  std::vector<std::uint32_t> addresses;
  std::vector<std::string> faults;
};

TEST(BoardBus, AnUnmodelledPeripheralReadsZeroAndIsReportedOnce) {
  Board board(echo_image("cpu_injection"));
  board.run_for(kMs);
  BusReports reports;
  board.add_observer(&reports);
  // Polls 0x4000_0100 (no model there) until it reads non-zero: for ever.
  board.cpu().begin_call(board.image().symbol("wait_for_bus").address, {});
  board.run_for(5 * kMs);
  EXPECT_FALSE(board.cpu().call_returned());
  EXPECT_EQ(reports.addresses, std::vector<std::uint32_t>{0x4000'0100});
  EXPECT_EQ(board.unmodelled(), std::set<std::uint32_t>{0x4000'0100});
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
