// The debugger's view of the board running the real firmware image.
#include "gdb/target.h"

#include <gtest/gtest.h>
#include <malloc.h>

// The sanitizers' allocator keeps its own count (their public interface).
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <array>
#include <string>

namespace sim::gdb {
namespace {

using Motion = BoardTarget::Motion;

constexpr Picos kLongEnough = 2 * kPicosPerSecond;

class TargetTest : public ::testing::Test {
 protected:
  TargetTest() : board_(std::string(QUOREL_FIRMWARE_DIR) + "/quorel.elf"), target_(board_) {}

  std::uint32_t symbol(const char* name) const { return board_.image().symbol(name).address; }

  // Lets the board run until it stops; the stop reply, or "" when it ran to the limit.
  std::string run_to_stop(Picos limit = kLongEnough) {
    const Picos deadline = board_.now() + limit;
    while (board_.now() < deadline) {
      if (auto stop = target_.run(deadline)) return *stop;
      if (!target_.running()) return "";
    }
    return "";
  }

  std::string resume(Motion motion) {
    target_.resume(motion);
    return run_to_stop();
  }

  // Past the bring-up, connected and greeted, with `line` typed by the terminal.
  void type_after_greeting(const std::string& line) {
    target_.resume(Motion::kContinue);
    run_to_stop(kPicosPerSecond / 2);
    ASSERT_TRUE(board_.connect_terminal());
    target_.note_external_change();
    target_.resume(Motion::kContinue);
    run_to_stop(kPicosPerSecond / 2);
    board_.terminal_send(line);
    target_.note_external_change();
  }

  std::array<std::uint32_t, BoardTarget::kRegisters> registers() const {
    std::array<std::uint32_t, BoardTarget::kRegisters> r{};
    for (int i = 0; i < BoardTarget::kRegisters; ++i)
      r[static_cast<std::size_t>(i)] = target_.read_register(i);
    return r;
  }

  Board board_;
  BoardTarget target_;
};

TEST_F(TargetTest, BreakpointsStopBeforeTheirInstructionAtBlockStartsAndInside) {
  const std::uint32_t handler = symbol("USART2_IRQHandler");
  // The handler's first instruction starts a block; two halfwords on lies inside it.
  for (const std::uint32_t at : {handler, handler + 4}) {
    target_.reset();
    target_.set_stop_reasons(true, true);
    ASSERT_TRUE(target_.insert_breakpoint(at, true));
    const std::string stop = resume(Motion::kContinue);
    EXPECT_EQ(stop.rfind("T05hwbreak:;", 0), 0u) << stop;
    EXPECT_EQ(board_.cpu().pc(), at);
    EXPECT_EQ(board_.cpu().current_exception(), Board::kUsart2Exception);
    target_.remove_breakpoint(at, true);
  }
}

// A range step asked for and replaced by another motion before the board ran (packets that
// came together) must not hold the next one to it: that made every block a stop.
TEST_F(TargetTest, ARangeFromAMotionThatNeverRanDoesNotOutliveIt) {
  target_.set_stop_reasons(true, true);
  const std::uint32_t main = symbol("main");
  target_.insert_breakpoint(main, true);
  target_.resume(Motion::kRange, 0x2200'0000, 0x4000'4400);
  const std::string stop = resume(Motion::kContinue);
  EXPECT_EQ(stop.rfind("T05hwbreak:;", 0), 0u) << stop;
  EXPECT_EQ(board_.cpu().pc(), main);
}

TEST_F(TargetTest, AResetKeepsTheBreakpointsAndHaltsAtTheResetVector) {
  const std::uint32_t main = symbol("main");
  target_.insert_breakpoint(main, false);
  for (int round = 0; round < 3; ++round) {
    target_.reset();
    EXPECT_EQ(board_.cpu().pc(), symbol("Reset_Handler"));
    EXPECT_FALSE(target_.running());
    resume(Motion::kContinue);
    EXPECT_EQ(board_.cpu().pc(), main) << round;
  }
}

TEST_F(TargetTest, AWatchpointOverAllOfRxBufferStopsAtTheStoreBeforeItRuns) {
  const std::uint32_t buffer = symbol("RxBuffer");
  type_after_greeting("led_3_on\r\n");
  const std::uint8_t before = static_cast<std::uint8_t>(target_.read_memory(buffer, 1)[0]);
  ASSERT_TRUE(target_.insert_watchpoint(WatchKind::kWrite, buffer, 128));
  const std::string stop = resume(Motion::kContinue);
  ASSERT_EQ(stop.rfind("T05watch:", 0), 0u) << stop;
  const std::uint32_t pc = board_.cpu().pc();
  EXPECT_EQ(board_.cpu().current_exception(), Board::kUsart2Exception);
  // Not yet stored: one step stores the 'l'.
  EXPECT_EQ(static_cast<std::uint8_t>(target_.read_memory(buffer, 1)[0]), before);
  resume(Motion::kStep);
  EXPECT_EQ(target_.read_memory(buffer, 1), "l");
  EXPECT_NE(board_.cpu().pc(), pc);
}

TEST_F(TargetTest, ReadAndAccessWatchpointsAreToldApart) {
  const std::uint32_t counter = symbol("RxCounter");
  type_after_greeting("?\r\n");
  target_.insert_watchpoint(WatchKind::kRead, counter, 2);
  EXPECT_EQ(resume(Motion::kContinue).rfind("T05rwatch:", 0), 0u);
  target_.remove_watchpoint(WatchKind::kRead, counter, 2);
  target_.insert_watchpoint(WatchKind::kAccess, counter, 2);
  EXPECT_EQ(resume(Motion::kContinue).rfind("T05awatch:", 0), 0u);
}

TEST_F(TargetTest, DebuggerReadsOfPeripheralRegistersHaveNoSideEffects) {
  type_after_greeting("x");
  // Until the byte is in DR.
  target_.insert_breakpoint(symbol("USART2_IRQHandler"), true);
  resume(Motion::kContinue);
  constexpr std::uint32_t kSr = 0x4000'4400;
  constexpr std::uint32_t kDr = 0x4000'4404;
  const std::string sr = target_.read_memory(kSr, 4);
  ASSERT_EQ(sr.size(), 4u);
  ASSERT_TRUE(sr[0] & Usart::kRxne);
  EXPECT_EQ(target_.read_memory(kDr, 1), "x");
  EXPECT_EQ(target_.read_memory(kSr, 4), sr);
  EXPECT_TRUE(board_.usart2().sr() & Usart::kRxne);
}

// What `x/8xw` and an editor's peripheral view read inside the regions the memory map gives:
// a reserved offset and a block the board does not model read 0, as on the chip, and the
// factory words read their values; nothing is noted as an access of the firmware's.
TEST_F(TargetTest, ReservedOffsetsAndUnmodelledBlocksReadZeroWithoutSideEffects) {
  resume(Motion::kContinue);  // the clocks on: a gated block would read 0 anyway
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
    std::size_t zero_from;  // the first byte that must read 0
  };
  const Case cases[] = {
      {"USART2 and its reserved word", 0x4000'4400, 32, 28},
      {"GPIOB and its reserved word", 0x4001'0C00, 32, 28},
      {"USART3, not modelled", 0x4000'4800, 32, 0},
      {"GPIOC, not modelled", 0x4001'1000, 32, 0},
      {"DBGMCU's reserved word", 0xE004'2008, 8, 0},
      {"the ROM table, not modelled", 0xE00F'F000, 8, 0},
  };
  const std::size_t notes = board_.unmodelled().size();
  for (const Case& c : cases) {
    const std::string bytes = target_.read_memory(c.address, c.length);
    ASSERT_EQ(bytes.size(), c.length) << c.name;
    EXPECT_EQ(bytes.substr(c.zero_from), std::string(c.length - c.zero_from, '\0')) << c.name;
  }
  EXPECT_EQ(target_.read_memory(0x1FFF'F7E0, 2), std::string("\x40\x00", 2)) << "64 KiB";
  EXPECT_EQ(board_.unmodelled().size(), notes);
  EXPECT_NE(memory_map_xml().find("start=\"0xe0000000\""), std::string::npos);
  EXPECT_NE(memory_map_xml().find("type=\"rom\" start=\"0x1ffff000\""), std::string::npos);
}

TEST_F(TargetTest, MemoryOutsideTheBoardIsRefused) {
  EXPECT_EQ(target_.read_memory(0x3000'0000, 4), "");
  // A read that runs off the end of RAM stops there.
  EXPECT_EQ(target_.read_memory(Cpu::kRamBase + Cpu::kRamSize - 2, 8).size(), 2u);
  EXPECT_FALSE(target_.write_memory(0x3000'0000, "abcd"));
  EXPECT_FALSE(target_.write_memory(Cpu::kRamBase + Cpu::kRamSize - 2, "abcd"));
  EXPECT_FALSE(target_.write_memory(0xFFFF'FFFE, "abcd"));
  EXPECT_FALSE(target_.write_register(BoardTarget::kRegisters, 1));
}

// A voltage set from the debugger reaches both converters' input; a pin with no ADC input or
// a voltage out of range is refused with the reason, and nothing changes.
TEST_F(TargetTest, MonitorSetsAnAnalogInput) {
  EXPECT_EQ(target_.monitor("analog PA1 1.65"), "PA1 at 1.65 V (ADC input 1)\n");
  EXPECT_EQ(board_.adc(1).code(1), 2048u);
  EXPECT_EQ(board_.adc(2).code(1), 2048u);
  EXPECT_EQ(target_.monitor("analog PC5=3.3"), "PC5 at 3.3 V (ADC input 15)\n");
  EXPECT_EQ(board_.adc(1).code(15), 4095u);
  EXPECT_NE(target_.monitor("analog PA9 1").find("no analog input on 'PA9'"), std::string::npos);
  EXPECT_NE(target_.monitor("analog PA1 4").find("'4' is no voltage"), std::string::npos);
  EXPECT_NE(target_.monitor("analog PA1").find("'' is no voltage"), std::string::npos);
  EXPECT_EQ(board_.adc(1).code(1), 2048u);
}

TEST_F(TargetTest, AnUndefinedInstructionWrittenToFlashStopsTheBoardThere) {
  const std::uint32_t main = symbol("main");
  // Flash is reprogrammed in place, as `load` does it.
  ASSERT_TRUE(target_.write_memory(main, std::string("\xff\xde", 2)));  // udf #255
  target_.reset();
  const std::string stop = resume(Motion::kContinue);
  EXPECT_EQ(stop.rfind("T04", 0), 0u) << stop;  // SIGILL
  EXPECT_EQ(board_.cpu().pc(), main);
  EXPECT_NE(target_.monitor("fault").find("UNDEFINSTR"), std::string::npos);
  // Continuing with the signal enters the handler.
  target_.resume(Motion::kContinue, 0, 0, true);
  run_to_stop(kPicosPerSecond / 100);
  EXPECT_EQ(board_.cpu().current_exception(), SystemControl::kHardFault);
}

TEST_F(TargetTest, AStepPassesOverAnInterruptUnlessAskedNotTo) {
  type_after_greeting("led_1_on\r\n");
  const std::uint32_t handler = symbol("USART2_IRQHandler");
  target_.insert_breakpoint(handler, true);
  resume(Motion::kContinue);
  target_.remove_breakpoint(handler, true);
  // One instruction back: in the interrupted code, with the interrupt due after it.
  resume(Motion::kReverseStep);
  ASSERT_EQ(board_.cpu().current_exception(), 0u);
  const std::uint32_t interrupted = board_.cpu().pc();
  for (const bool into : {false, true}) {
    target_.monitor(into ? "step-irq on" : "step-irq off");
    resume(Motion::kStep);
    if (into) {
      EXPECT_EQ(board_.cpu().pc(), handler);
    } else {
      // The handler ran: the byte is in the buffer, and the step ended in the thread.
      EXPECT_EQ(board_.cpu().current_exception(), 0u);
      EXPECT_NE(board_.cpu().pc(), interrupted);
      EXPECT_NE(board_.cpu().pc(), handler);
      resume(Motion::kReverseStep);
      EXPECT_EQ(board_.cpu().pc(), interrupted);
    }
  }
}

TEST_F(TargetTest, ReverseStepsRetraceTheForwardRunExactly) {
  type_after_greeting("led_2_on\r\n");
  target_.insert_breakpoint(symbol("USART2_IRQHandler"), true);
  resume(Motion::kContinue);
  target_.remove_breakpoint(symbol("USART2_IRQHandler"), true);
  target_.monitor("step-irq on");
  std::vector<std::array<std::uint32_t, BoardTarget::kRegisters>> seen;
  for (int i = 0; i < 200; ++i) {
    seen.push_back(registers());
    resume(Motion::kStep);
  }
  for (int i = 199; i >= 0; --i) {
    resume(Motion::kReverseStep);
    ASSERT_EQ(registers(), seen[static_cast<std::size_t>(i)]) << i;
  }
  EXPECT_TRUE(target_.in_past());
}

TEST_F(TargetTest, ReverseContinueReturnsToTheLastBreakpointHitOrToTheStart) {
  type_after_greeting("led_5_on\r\n");
  const std::uint32_t handler = symbol("USART2_IRQHandler");
  target_.insert_breakpoint(handler, true);
  resume(Motion::kContinue);
  const auto first = registers();
  const std::uint64_t first_cycle = board_.cpu().cycles();
  target_.remove_breakpoint(handler, true);
  resume(Motion::kStep);
  target_.insert_breakpoint(handler, true);
  resume(Motion::kContinue);
  ASSERT_GT(board_.cpu().cycles(), first_cycle);
  resume(Motion::kReverseContinue);
  EXPECT_EQ(registers(), first);
  EXPECT_EQ(board_.cpu().cycles(), first_cycle);
  // Forward again along the same history: the same second hit.
  target_.remove_breakpoint(handler, true);
  resume(Motion::kStep);
  target_.insert_breakpoint(handler, true);
  resume(Motion::kContinue);
  EXPECT_GT(board_.cpu().cycles(), first_cycle);
  target_.clear_debug_points();
  EXPECT_NE(resume(Motion::kReverseContinue).find("replaylog:begin"), std::string::npos);
  EXPECT_EQ(board_.cpu().cycles(), 0u);
  EXPECT_EQ(board_.cpu().pc(), symbol("Reset_Handler"));
}

// Heap in use, as the allocator counts it.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The history's budget holds for the memory itself: a snapshot is counted at what it holds
// (here a long queue of typed bytes), and the terminal's log of what it received, which
// grows with every reply, is not copied into each one.
TEST(TargetHistory, TheSnapshotsMemoryStaysWithinItsBudget) {
  struct Case {
    const char* name;
    int bursts;
    std::string typed;      // in each burst
    Picos gap;              // after each burst
    std::size_t snapshots;  // at least: the budget holds many of the board's size
  };
  std::string lines;
  for (int i = 0; i < 4000; ++i) lines += "led_" + std::to_string(1 + i % 8) + "_inv\r\n";
  const Case cases[] = {
      {"all typed at once", 1, lines, 8 * kPicosPerSecond, 2},
      {"help asked for as the replies come", 200, "?\r\n", kPicosPerSecond / 20, 40}};
  constexpr std::size_t kBudget = 2u << 20;
  for (const Case& c : cases) {
    Board board(std::string(QUOREL_FIRMWARE_DIR) + "/quorel.elf");
    BoardTarget target(board, TargetSettings{kBudget});
    const auto run_for = [&](Picos span) {
      const Picos deadline = board.now() + span;
      target.resume(Motion::kContinue);
      while (board.now() < deadline) {
        if (target.run(deadline)) target.resume(Motion::kContinue);
      }
    };
    run_for(kPicosPerSecond / 2);
    ASSERT_TRUE(board.connect_terminal());
    target.note_external_change();
    const std::size_t before = heap_in_use();
    for (int burst = 0; burst < c.bursts; ++burst) {
      board.terminal_send(c.typed);
      target.note_external_change();
      run_for(c.gap);
    }
    const auto history = target.history();
    EXPECT_LE(history.bytes, history.limit) << c.name;
    EXPECT_GE(history.snapshots, c.snapshots) << c.name;
    EXPECT_GT(board.terminal().received().size(), 5'000u) << c.name;
    // The board's own growth (the live log) is well under half the budget.
    EXPECT_LT(heap_in_use() - before, kBudget + kBudget / 2) << c.name;
  }
}

// The SRAM's bit-band alias as the debugger sees it: words of 0 or 1 (the bit in byte 0) to
// read and write, a watchpoint on the RAM word that an alias store trips, and a reverse step
// that takes the store back.
TEST(TargetBitBand, AliasWordsReadWriteTripWatchpointsAndStepBack) {
  Board board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_bitband.elf");
  BoardTarget target(board);
  const auto run_to_stop = [&] {
    const Picos deadline = board.now() + kPicosPerSecond / 100;
    while (board.now() < deadline) {
      if (auto stop = target.run(deadline)) return *stop;
      if (!target.running()) return std::string();
    }
    return std::string();
  };
  const auto ram_word = [&](std::uint32_t address) {
    return board.cpu().read_word(address).value_or(0xDEAD'BEEF);
  };
  const std::uint32_t word = board.image().symbol("g_word").address;
  const std::uint32_t main = board.image().symbol("main").address;
  target.insert_breakpoint(main, true);
  target.resume(Motion::kContinue);
  run_to_stop();
  target.remove_breakpoint(main, true);
  ASSERT_EQ(board.cpu().pc(), main);
  ASSERT_EQ(ram_word(word), 0xF0u);

  // Bits 3 and 4 of 0xF0.
  EXPECT_EQ(target.read_memory(bit_band_alias(word, 3), 8), std::string("\0\0\0\0\1\0\0\0", 8));
  ASSERT_TRUE(target.write_memory(bit_band_alias(word, 1), std::string("\1\0\0\0", 4)));
  EXPECT_EQ(ram_word(word), 0xF2u);
  // A byte above byte 0 of an alias word holds nothing: the bit stays.
  ASSERT_TRUE(target.write_memory(bit_band_alias(word, 1) + 1, std::string("\0", 1)));
  EXPECT_EQ(ram_word(word), 0xF2u);
  ASSERT_TRUE(target.write_memory(bit_band_alias(word, 1), std::string("\0", 1)));
  EXPECT_EQ(ram_word(word), 0xF0u);

  // The probe's first store to the word is through the alias (bit 0).
  ASSERT_TRUE(target.insert_watchpoint(WatchKind::kWrite, word, 4));
  target.resume(Motion::kContinue);
  const std::string stop = run_to_stop();
  EXPECT_EQ(stop.rfind("T05watch:", 0), 0u) << stop;
  EXPECT_EQ(ram_word(word), 0xF0u);
  const std::uint32_t store = board.cpu().pc();
  target.remove_watchpoint(WatchKind::kWrite, word, 4);
  target.resume(Motion::kStep);
  run_to_stop();
  EXPECT_EQ(ram_word(word), 0xF1u);
  target.resume(Motion::kReverseStep);
  run_to_stop();
  EXPECT_EQ(ram_word(word), 0xF0u);
  EXPECT_EQ(board.cpu().pc(), store);
}

}  // namespace
}  // namespace sim::gdb
