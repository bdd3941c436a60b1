// Probe images: small bare-metal programs, each showing one behaviour of the chip that
// firmware may rely on, with the outcome the real part gives.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

std::string probe_image(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

constexpr Picos kUs = kPicosPerMicro;
constexpr Picos kMs = kPicosPerMilli;

struct Entries : BoardObserver {
  void on_exception_entry(const ExceptionEvent& event) override {
    if (event.exception == SystemControl::kSysTick) systick.push_back(event.at);
  }
  std::vector<Picos> systick;
};

// LOAD 7999 on an 8 MHz HCLK: exception 15 every 1 ms, within the few instructions the core
// takes to reach the handler; COUNTFLAG then shows each wrap to a poll of CTRL.
TEST(ProbeSysTick, TicksEveryMillisecondAndCountFlagShowsEachWrap) {
  Board board(probe_image("probe_systick"));
  Entries entries;
  board.add_observer(&entries);
  board.run_for(10 * kMs + 500 * kUs);
  EXPECT_EQ(probe_word(board, "g_calib"), 9000u);
  EXPECT_EQ(probe_word(board, "g_ticks"), 10u);
  ASSERT_EQ(entries.systick.size(), 10u);
  const Picos started = entries.systick[0] - kMs;
  for (std::size_t i = 0; i < entries.systick.size(); ++i) {
    const Picos due = started + static_cast<Picos>(i + 1) * kMs;
    EXPECT_GE(entries.systick[i], due) << i;
    EXPECT_LT(entries.systick[i], due + 2 * kUs) << i;
  }
  // With TICKINT off from the tenth tick on, the busy loop sees the tenth wrap (nothing read
  // CTRL since) and wraps 11 to 15, each once, through the flag.
  board.run_for(5 * kMs);
  EXPECT_EQ(probe_word(board, "g_polled"), 6u);
  EXPECT_EQ(entries.systick.size(), 10u);
}

// The part's identity as the factory leaves it, and the cycle counter counting the core's
// clock: each turn of the probe's loop is a handful of instructions of one to three cycles.
TEST(ProbeIds, FlashSizeUniqueIdOptionBytesIdcodeAndCycleCounter) {
  Board board(probe_image("probe_ids"));
  board.run_until([&] { return probe_word(board, "g_done") == 0xD0; }, board.now() + 10 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 0xD0u);
  struct Case {
    const char* symbol;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"g_flash_kib", 64},              // F_SIZE
      {"g_option_bytes", 0x00FF'5AA5},  // RDP 0xA5: no read protection; USER erased
      {"g_obr", 0x03FF'FFFC},           // FLASH_OBR: no protection, USER bits from the option byte
      {"g_idcode", 0x2003'6410},        // DEV_ID 0x410: medium density
      {"g_cycles_off", 0},              // the DWT reads 0 until TRCENA
  };
  for (const Case& c : cases) EXPECT_EQ(probe_word(board, c.symbol), c.expected) << c.symbol;
  EXPECT_NE(probe_word(board, "g_uid"), 0u);
  const std::uint32_t cycles = probe_word(board, "g_cycles");
  EXPECT_GE(cycles, 4000u);
  EXPECT_LE(cycles, 20000u);
}

// RM0008 7.3.10: PINRSTF and PORRSTF after power-up, RMVF clears them, a software reset sets
// SFTRSTF (with PINRSTF: it drives NRST), and the reset follows the store to AIRCR before the
// next instruction; 7.3.4: APB1RSTR holds USART2 in reset.
TEST(ProbeReset, ResetFlagsAndUsart2ResetBit) {
  Board board(probe_image("probe_reset"));
  const auto result = [&](std::uint32_t n) {
    return board.cpu().read_word(0x2000'4000 + 4 * n).value_or(0xDEAD'BEEF);
  };
  for (int ms = 0; ms < 20 && result(7) != 1; ++ms) board.run_for(kMs);
  struct Case {
    const char* what;
    std::uint32_t n;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"CSR after power-up: PORRSTF, PINRSTF", 1, 0x0C00'0000},
      {"CSR after RMVF", 2, 0},
      {"CSR after SYSRESETREQ: SFTRSTF, PINRSTF", 3, 0x1400'0000},
      {"BRR written", 4, 0x1A1},
      {"BRR after its reset", 5, 0},
      {"CR1 after its reset", 6, 0},
      {"done", 7, 1},
      {"the store after SYSRESETREQ", 8, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(result(c.n), c.expected) << c.what;
}

// A fault handler may recover (ARMv7-M B1.5.6: the return resumes at the stacked PC, here
// stepped over the faulting instruction), and interrupts with handlers of their own return:
// IRQ 0 pended through ISPR, SysTick.
TEST(ProbeRecovery, FaultHandlersAndInterruptHandlersReturnAndTheProgramGoesOn) {
  Board board(probe_image("probe_recovery"));
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, board.now() + 20 * kMs);
  struct Case {
    const char* symbol;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"g_recovered", 2}, {"g_steps", 2}, {"g_irq0", 1}, {"g_ticks", 3}, {"g_done", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_word(board, c.symbol), c.expected) << c.symbol;
  EXPECT_EQ(board.cpu().current_exception(), 0u);
  ASSERT_EQ(board.faults().size(), 2u);
  EXPECT_EQ(board.faults()[0].cpu->kind, FaultKind::kUndefinedInstruction);
  EXPECT_EQ(board.faults()[1].cpu->kind, FaultKind::kReadUnmapped);
}

// Cortex-M3 TRM, bit-banding: each alias word reads as its bit and writes it from bit 0 of the
// value, whatever the access size; a register's alias write is a read-modify-write of the
// register, so its gate, its write-only and clear-by-0 bits and its read side effects act as
// for the plain accesses.
TEST(ProbeBitBand, AliasWordsSetClearAndReadBitsOfRamAndRegisters) {
  struct Accesses : BoardObserver {
    void on_register_access(const RegisterAccess& access) override {
      if (access.address == kUsart2Base + 0x0C) cr1.push_back(access);
    }
    std::vector<RegisterAccess> cr1;
  };
  Board board(probe_image("probe_bitband"));
  Accesses accesses;
  board.add_observer(&accesses);
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, board.now() + 10 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  EXPECT_TRUE(board.cpu().faults().empty());
  struct Case {
    const char* symbol;
    std::uint32_t expected;
  };
  const Case cases[] = {
      // 0xF0 with bit 0 set, 4 cleared, 5 cleared (0xFFFFFFFE is even), 31 set, 8 by a byte.
      {"g_ram", 0x8000'01C1},
      {"g_ram_bits", 0b11001},   // bits 0, 8 and 31 set; 1 and 4 (by a halfword) clear
      {"g_odr_gated", 0},        // GPIOB unclocked: the alias write was lost
      {"g_apb2enr", 1u << 3},    // IOPBEN
      {"g_odr_set", 0x700},      // ODR 8 and 9 by their aliases, 10 by BSRR's
      {"g_gpio_bits", 0b011},    // ODR 8 and 9 read 1, BSRR 10 reads 0 (write-only)
      {"g_odr_cleared", 0x600},  // BSRR 24 reset pin 8; writing BSRR 9 a 0 did nothing
      {"g_cr1_txeie", 1u << 7},
      {"g_txeie_bit", 1},  // by a byte
      {"g_cr1_cleared", 0},
      {"g_cr1_enabled", 1u << 13 | 1u << 3},  // UE by a halfword, then TE
      {"g_sr_tc_cleared", Usart::kTxe},       // TC written 0, TXE written back as read
      {"g_sr_after_dr", Usart::kTxe},         // TC cleared by the SR read through the alias
  };
  for (const Case& c : cases) EXPECT_EQ(probe_word(board, c.symbol), c.expected) << c.symbol;
  // Each CR1 alias write is seen as the register's read, then its write.
  ASSERT_GE(accesses.cr1.size(), 2u);
  EXPECT_FALSE(accesses.cr1[0].write);
  EXPECT_EQ(accesses.cr1[0].value, 0u);
  EXPECT_TRUE(accesses.cr1[1].write);
  EXPECT_EQ(accesses.cr1[1].value, 1u << 7);
  EXPECT_EQ(accesses.cr1[1].size, 4u);
  // bxCAN MCR's alias word is reported as bxCAN's register.
  EXPECT_EQ(board.unmodelled().count(0x4000'6400), 1u);
}

// Cortex-M3 TRM r1p1 18.2 and the flash interface's fetch rules, counted by hand for 100
// passes of each loop of the probe (P: the refill after a taken branch, 1 for these aligned
// targets; W: the wait states of a flash fetch). Each count is exact: so is the model.
TEST(ProbeCycles, LoopsTakeTheCyclesTheTrmGives) {
  Board board(probe_image("probe_cycles"));
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, board.now() + 50 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  struct Case {
    const char* loop;
    std::uint32_t cycles;  // by hand, for 100 passes
  };
  const Case cases[] = {
      // LDR 2, LDR 1 (pipelined), STR 1, STR 1, ADDS 1, SUBS 1, BNE 1 + P = 9.
      {"load/store, flash 0 WS, prefetch", 900},
      // Odd passes: LSLS 1, BEQ not taken 1, six ADDS 6, ADDS 1, SUBS 1, BNE 2 = 12; even
      // ones: LSLS 1, BEQ 1 + P, ADDS 1, SUBS 1, BNE 2 = 7; 50 of each.
      {"branchy, flash 0 WS, prefetch", 950},
      // MULS 1, MULS 1, MLA 2, MLA 2, SUBS 1, BNE 2 = 9.
      {"MUL/MLA, flash 0 WS, prefetch", 900},
      // UDIV 0xFFFFFFFF / 1 12 (a 32-bit quotient, the longest), UDIV 1000 / 999 2 (operands
      // of one size), SUBS 1, BNE 2 = 17.
      {"UDIV, flash 0 WS, prefetch", 1700},
      // LDMIA 1 + 4, STMIA 1 + 4, SUBS 1, SUBS 1, BNE 2 = 14.
      {"LDM/STM, flash 0 WS, prefetch", 1400},
      // No wait states: a line fetch costs nothing, as above.
      {"branchy, flash 0 WS, no prefetch", 950},
      // Each taken branch waits W = 2 more, its target two lines on (not in the buffer):
      // odd passes 12 + 2, even ones 7 + 2 + 2.
      {"branchy, flash 2 WS, prefetch", 1250},
      // And each line entered in sequence waits 2: odd passes 12 + 2 + 2 + 2, even ones 11.
      {"branchy, flash 2 WS, no prefetch", 1450},
      // 9 + 2 for BNE's target.
      {"load/store, flash 2 WS, prefetch", 1100},
      // 9 + 2 for BNE's target + 2 for the second line.
      {"load/store, flash 2 WS, no prefetch", 1300},
      // SRAM has no wait states: as from flash at 0.
      {"branchy, SRAM", 950},
      {"UDIV, SRAM", 1700},
      // BL 1 + P, PUSH {r4, lr} 1 + 2, ADDS 1, POP {r4, pc} 1 + 2 + P, SUBS 1, BNE 1 + P = 13.
      {"a call, flash 0 WS, prefetch", 1300},
  };
  const std::uint32_t results = board.image().symbol("g_cycles").address;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(board.cpu().read_word(results + 4 * i).value_or(0), cases[i].cycles) << cases[i].loop;
  }
}

// ARMv7-M B1.5.19 and B1.5.18: WFI sleeps until an interrupt that would be taken, WFE until
// an event or an interrupt taken; SysTick's wraps (TICKINT off) and USART2's own events on
// the way are none. Each returns with the transmission-complete handler run.
TEST(ProbeSleep, WfiAndWfeSleepUntilTheInterruptThatWakesThem) {
  Board board(probe_image("probe_sleep"));
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, board.now() + 10 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  EXPECT_EQ(probe_word(board, "g_after_wfi"), 1u) << "WFI returned before its wake-up";
  EXPECT_EQ(probe_word(board, "g_after_wfe"), 2u) << "WFE returned before its wake-up";
  EXPECT_TRUE(board.cpu().faults().empty());
}

// Reads of a counter inside straight-line code see the cycles of the instructions between
// them, and exception entry, return and tail-chaining take the TRM's 12, 10 and 6 cycles
// (r1p1 5.5, 18.2), counted by hand. A read's value is taken at its data phase, the last of
// its 2 cycles (1 when pipelined after a load or store). All at 0 wait states.
TEST(ProbeTiming, ReadsInsideABlockAndExceptionLatencyTakeTheTrmsCycles) {
  Board board(probe_image("probe_timing"));
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, board.now() + 10 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  struct Case {
    const char* what;
    std::uint32_t cycles;  // by hand
  };
  const Case cases[] = {
      // The second LDR pipelines with the first: its one cycle is its data phase.
      {"CYCCNT, LDR, LDR", 1},
      // LDR's data phase, four NOPs, then LDR 2 to its data phase: 4 + 2.
      {"CYCCNT, 4 NOPs between", 6},
      {"CYCCNT, 20 ADDS between", 22},
      // MLA 2 each.
      {"CYCCNT, 8 MLA between", 18},
      // VAL counts HCLK down with CLKSOURCE set.
      {"SysTick VAL, 4 NOPs between", 6},
      // The ISPR store pipelines (1), entry 12, the handler's LDR 2.
      {"IRQ entry: CYCCNT, ISPR store, handler's first LDR", 15},
      // The handler's BX LR 1, return 10, LDR 2.
      {"return: the handler's LDR, BX LR, Thread's LDR", 13},
      // BX LR 1, tail-chaining 6, the next handler's LDR 2.
      {"tail-chaining: one handler's LDR to the next's", 9},
      {"return after a tail-chain", 13},
      // SVC 1, entry 12, LDR 2.
      {"SVC entry: CYCCNT, SVC, handler's first LDR", 15},
  };
  const std::uint32_t results = board.image().symbol("g_cycles").address;
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(board.cpu().read_word(results + 4 * i).value_or(0), cases[i].cycles) << cases[i].what;
  }
}

// SysTick reaching 0 three cycles into IRQ 2's entry arrives late (TRM r1p1 5.7, 5.10): it
// takes the frame being stacked, its handler starts when IRQ 2's would have (its own vector
// fetch, 6 cycles from the arrival, ends sooner), and IRQ 2 stays pending and tail-chains after
// it. Preempting IRQ 2's handler instead would stack a second frame, 12 cycles more.
TEST(ProbeTiming, LateArrivalTakesTheFrameBeingStackedAndTheFirstTailChains) {
  Board board(probe_image("probe_timing"));
  board.run_until([&] { return probe_word(board, "g_done") == 1; }, board.now() + 10 * kMs);
  ASSERT_EQ(probe_word(board, "g_done"), 1u);
  const std::uint32_t late = board.image().symbol("g_late").address;
  const auto word = [&](std::uint32_t i) {
    return board.cpu().read_word(late + 4 * i).value_or(0);
  };
  // The ISPR store 1 (pipelined), entry 12, the handler's LDR 2.
  EXPECT_EQ(word(1) - word(0), 15u) << "late arrival: CYCCNT, ISPR store, SysTick's first LDR";
  // BX LR 1, tail-chaining 6, LDR 2.
  EXPECT_EQ(word(3) - word(2), 9u) << "SysTick's last LDR to IRQ 2's first, tail-chained";
  EXPECT_EQ(word(5) - word(4), 13u) << "IRQ 2's last LDR, BX LR, return, Thread's LDR";
  EXPECT_EQ(word(6), 0xF2u) << "SysTick's handler first, then IRQ 2's";
  // One frame of eight words under Thread's SP for both handlers (ARMv7-M B1.5.6).
  EXPECT_EQ(word(7), 32u) << "SysTick's handler";
  EXPECT_EQ(word(8), 32u) << "IRQ 2's handler";
  EXPECT_TRUE(board.cpu().faults().empty());
}

}  // namespace
}  // namespace sim
