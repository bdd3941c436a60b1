// Probe images: small bare-metal programs, each showing one behaviour of the chip that
// firmware may rely on, with the outcome the real part gives.
#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"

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

std::uint32_t word(const Board& board, const char* symbol) {
  return board.cpu().read_word(board.image().symbol(symbol).address).value_or(0xDEAD'BEEF);
}

// LOAD 7999 on an 8 MHz HCLK: exception 15 every 1 ms, within the few instructions the core
// takes to reach the handler; COUNTFLAG then shows each wrap to a poll of CTRL.
TEST(ProbeSysTick, TicksEveryMillisecondAndCountFlagShowsEachWrap) {
  Board board(probe_image("probe_systick"));
  Entries entries;
  board.add_observer(&entries);
  board.run_for(10 * kMs + 500 * kUs);
  EXPECT_EQ(word(board, "g_calib"), 9000u);
  EXPECT_EQ(word(board, "g_ticks"), 10u);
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
  EXPECT_EQ(word(board, "g_polled"), 6u);
  EXPECT_EQ(entries.systick.size(), 10u);
}

// The part's identity as the factory leaves it, and the cycle counter counting the core's
// clock: each turn of the probe's loop is a handful of instructions, one cycle each here.
TEST(ProbeIds, FlashSizeUniqueIdOptionBytesIdcodeAndCycleCounter) {
  Board board(probe_image("probe_ids"));
  board.run_until([&] { return word(board, "g_done") == 0xD0; }, board.now() + 10 * kMs);
  ASSERT_EQ(word(board, "g_done"), 0xD0u);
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
  for (const Case& c : cases) EXPECT_EQ(word(board, c.symbol), c.expected) << c.symbol;
  EXPECT_NE(word(board, "g_uid"), 0u);
  const std::uint32_t cycles = word(board, "g_cycles");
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
  board.run_until([&] { return word(board, "g_done") == 1; }, board.now() + 20 * kMs);
  struct Case {
    const char* symbol;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"g_recovered", 2}, {"g_steps", 2}, {"g_irq0", 1}, {"g_ticks", 3}, {"g_done", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(word(board, c.symbol), c.expected) << c.symbol;
  EXPECT_EQ(board.cpu().current_exception(), 0u);
  ASSERT_EQ(board.faults().size(), 2u);
  EXPECT_EQ(board.faults()[0].cpu->kind, FaultKind::kUndefinedInstruction);
  EXPECT_EQ(board.faults()[1].cpu->kind, FaultKind::kReadUnmapped);
}

}  // namespace
}  // namespace sim
