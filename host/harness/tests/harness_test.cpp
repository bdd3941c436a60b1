#include "harness/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "bench/service_meter.h"

namespace sim {
namespace {

constexpr Picos kMs = kPicosPerMilli;

struct EntryTimes : BoardObserver {
  void on_exception_entry(const ExceptionEvent& entry) override {
    entries.push_back({entry.exception, entry.at});
  }
  std::vector<std::pair<unsigned, Picos>> entries;
};

TEST(Harness, StepsReadLikeAUserAtTheTerminal) {
  Harness board(Harness::test_image("echo"));
  board.run_for(5 * kMs);
  ASSERT_TRUE(board.connect_terminal());
  EXPECT_EQ(board.wait_for_reply().substr(0, 8), "CONNECT ");
  board.type("abc");
  EXPECT_EQ(board.wait_for_reply(), "abc");
  EXPECT_EQ(board.wait_for_reply(20 * kMs), "") << "nothing more arrives";
  // By count: the echo of the third byte is still a byte time away when two have come.
  board.type("xyz");
  EXPECT_EQ(board.wait_for_bytes(2), "xy");
  EXPECT_EQ(board.wait_for_bytes(5, 20 * kMs), "z") << "what came within the time";
  EXPECT_EQ(board.u32("g_pclk1"), 36'000'000u);
}

// What the firmware touched that the board cannot show is kept, once per peripheral, in the
// order it came, and among the events of a recording session.
TEST(Harness, KeepsTheFirstAccessToEachUnmodelledPeripheral) {
  Harness board(Harness::test_image("probe_unmodelled"));
  board.record_events();
  board.run_for(kMs);
  ASSERT_EQ(board.unmodelled().size(), 2u);
  EXPECT_EQ(board.unmodelled()[0].describe(), "USB (read at 0x40005c44)");
  EXPECT_EQ(board.unmodelled()[1].describe(), "bxCAN (write at 0x40006400)");
  EXPECT_EQ(board.take_events().unmodelled.size(), 2u);
  EXPECT_FALSE(board.firmware_fault());
  board.power_up();
  EXPECT_TRUE(board.unmodelled().empty()) << "a new board starts with none";
}

TEST(Harness, CallsRoutinesAndEditsVariablesBySymbol) {
  Harness board(Harness::test_image("cpu_injection"));
  board.run_for(kMs);
  EXPECT_EQ(board.call("count_down", {5}), 0u);
  board.set_u32("g_counter", 41);
  board.call("unprotected_increment", {board.address("g_counter")});
  EXPECT_EQ(board.u32("g_counter"), 42u);
  board.set_bytes("g_counter", {1, 2, 3, 4});
  EXPECT_EQ(board.u16("g_counter", 1), 0x0403u);
  EXPECT_EQ(board.u8("g_counter", 2), 3u);
  EXPECT_THROW(board.call("halt", {}, kMs), std::runtime_error);
  EXPECT_THROW(board.u32("no_such_variable"), ImageError);
}

// A routine that has returned runs no further: a run of instructions asked for then ends at
// once, however many are left.
TEST(Harness, RunOfInstructionsEndsOnceACallHasReturned) {
  Harness board(Harness::test_image("cpu_injection"));
  board.run_for(kMs);
  sim::Cpu& cpu = board.board().cpu();
  cpu.begin_call(board.address("count_down"), {3});
  board.run_instructions(1'000'000);
  ASSERT_TRUE(cpu.call_returned());
  board.run_instructions(1'000'000);
  EXPECT_EQ(cpu.end_call(), 0u);
}

TEST(Harness, ReceiveInterruptIsTakenExactlyAfterKInstructions) {
  for (const std::uint64_t k : {0u, 1u, 7u, 1000u}) {
    Harness board(Harness::test_image("echo"));
    board.run_for(5 * kMs);
    EntryTimes times;
    board.board().add_observer(&times);
    const bench::ServiceMeter meter(board.board());
    const std::uint64_t start = board.counters().instructions;
    board.receive_interrupt_after(k, 'q');
    const Picos injected = board.now();
    EXPECT_EQ(board.counters().instructions, start + k);
    board.run_instructions(1);
    ASSERT_FALSE(times.entries.empty());
    EXPECT_EQ(times.entries[0].first, Board::kUsart2Exception);
    EXPECT_EQ(times.entries[0].second, injected) << "k=" << k;
    board.run_for(5 * kMs);
    EXPECT_EQ(meter.counts().isr_rx + meter.counts().isr_both, 1u);
  }
}

TEST(Harness, LogsRegisterWritesPerPeripheral) {
  Harness board(Harness::test_image("echo"));
  board.log_writes();
  board.run_for(5 * kMs);
  const auto usart = board.writes_to(kUsart2Base);
  ASSERT_FALSE(usart.empty());
  for (const RegisterWrite& write : usart) EXPECT_FALSE(write.ignored);
  // The clock gate opens (RCC_APB1ENR) before USART2's first register write.
  const auto& log = board.board().write_log();
  const auto gate = std::find_if(log.begin(), log.end(), [](const RegisterWrite& w) {
    return w.address == kRccBase + Rcc::kApb1enr && (w.value >> Rcc::kUsart2EnBit) & 1u;
  });
  const auto first_usart = std::find_if(log.begin(), log.end(), [](const RegisterWrite& w) {
    return (w.address & ~0x3FFu) == kUsart2Base;
  });
  EXPECT_LT(gate, first_usart);
  EXPECT_LE(gate->at, first_usart->at);
}

// A session's slices up to `end`, as the CLI runs them: what it would say at the end.
std::optional<std::string> session_fault(Harness& board, Picos end) {
  while (!board.firmware_fault() && board.now() < end) board.run_until_change(end);
  return board.firmware_fault();
}

// A fault handler that recovers is a fault taken, not one that stops the firmware, even when
// it waits for a peripheral on the way; so is an interrupt with a handler of its own.
TEST(HarnessFaultWatch, AHandlerThatReturnsIsNoFirmwareFault) {
  Harness board(Harness::test_image("probe_recovery"));
  board.record_events();
  EXPECT_EQ(session_fault(board, 20 * kMs), std::nullopt);
  EXPECT_EQ(board.u32("g_done"), 1u);
  const BoardEvents events = board.take_events();
  ASSERT_EQ(events.faults.size(), 2u);
  EXPECT_EQ(events.faults[0].exception, SystemControl::kHardFault);
  EXPECT_EQ(events.faults[1].exception, SystemControl::kHardFault);
  EXPECT_NE(events.faults[0].describe().find("HardFault taken: undefined instruction at pc "),
            std::string::npos)
      << events.faults[0].describe();
  EXPECT_NE(events.faults[1].message.find("read of unmapped memory"), std::string::npos)
      << events.faults[1].message;
}

// The firmware's own fault and default handlers loop for good: that stops the session, with
// a message naming the fault and where the core stayed.
TEST(HarnessFaultWatch, TheFirmwaresHandlerLoopsAreFirmwareFaults) {
  struct Case {
    const char* what;
    void (*provoke)(Harness&);
    const char* expected[2];
  };
  const Case cases[] = {
      {"a branch into unmapped memory",
       [](Harness& b) { b.board().cpu().begin_call(0x0010'0001, {}); },
       {"instruction fetch from unmapped memory at pc 0x100000", "; HardFault taken, stopped in "}},
      {"EXTI9_5 with no handler of its own",
       [](Harness& b) {
         SystemControl& nvic = b.board().cpu().system_control();
         nvic.write(SystemControl::kIser, 1u << 23, 4);
         nvic.write(SystemControl::kIspr, 1u << 23, 4);
       },
       {"stray interrupt EXTI9_5 (exception 39) with no handler of its own",
        "entered Default_Handler"}},
  };
  for (const Case& c : cases) {
    Harness board;
    ASSERT_TRUE(board.boot_to_service_loop());
    EXPECT_EQ(session_fault(board, board.now() + 10 * kMs), std::nullopt) << c.what;
    c.provoke(board);
    const auto fault = session_fault(board, board.now() + 100 * kMs);
    ASSERT_TRUE(fault) << c.what;
    for (const char* text : c.expected) {
      EXPECT_NE(fault->find(text), std::string::npos) << c.what << ": " << *fault;
    }
  }
}

// The shipped image, through the same steps.
TEST(HarnessFirmware, BootsConnectsAndSwitchesAnLed) {
  Harness board;  // build/firmware/quorel.elf
  const bench::ServiceMeter meter(board.board());
  ASSERT_TRUE(board.boot_to_service_loop()) << "the bring-up did not finish";
  EXPECT_FALSE(board.led(3));
  board.run_for(50 * kMs);  // the service loop answers the module's leftover replies first
  ASSERT_TRUE(board.connect_terminal());
  const std::string help = board.wait_for_reply();
  EXPECT_GT(help.size(), 100u) << "the CONNECT line draws the help text";
  board.type_line("led_3_on");
  EXPECT_EQ(board.wait_for_reply(), "OK\r\n");
  EXPECT_TRUE(board.led(3));
  EXPECT_TRUE(board.pin(Port::kB, 10));
  EXPECT_TRUE(board.faults().empty());
  EXPECT_GT(meter.counts().reply_latency_max_instructions, 0u);
}

struct SessionRecord {
  std::vector<Terminal::TimedByte> received;
  std::uint64_t instructions;
  std::vector<std::uint8_t> ram;
  std::uint8_t leds;
};

SessionRecord command_session(bool fast_forward) {
  BoardConfig config;
  config.fast_forward = fast_forward;
  Harness board(Harness::firmware_image(), config);
  EXPECT_TRUE(board.boot_to_service_loop());
  board.run_for(50 * kMs);
  board.connect_terminal();
  board.wait_for_reply();
  for (const char* line : {"led_2_on", "led_all_inv", "led_status", "led_9_on"}) {
    board.type_line(line);
    board.wait_for_reply();
  }
  const Cpu& cpu = board.board().cpu();
  return {board.board().terminal().received(), board.counters().instructions,
          std::vector<std::uint8_t>(cpu.ram(), cpu.ram() + Cpu::kRamSize), board.leds()};
}

TEST(HarnessFirmware, IdleFastForwardChangesNothingInACommandSession) {
  const SessionRecord fast = command_session(true);
  const SessionRecord slow = command_session(false);
  EXPECT_EQ(fast.received, slow.received);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.ram, slow.ram);
  EXPECT_EQ(fast.leds, 0xFDu) << "LED 2 on, then all inverted";
}

}  // namespace
}  // namespace sim
