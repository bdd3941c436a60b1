// The flash programming probe (tests/images/probe_flash.cpp) on the board, each expectation
// from PM0075 (the STM32F10xxx flash programming manual) and the datasheet's flash memory
// characteristics. The probe runs at 8 MHz on HSI: a microsecond is 8 cycles.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

constexpr std::uint32_t kCyclesPerMicro = 8;
// What a measurement adds to BSY's time: the store or the STRT write before it, one pass of
// the poll loop after it and the counter's reads.
constexpr std::uint32_t kPollCycles = 16;
// PM0075 3.4 SR, 3.5 CR.
constexpr std::uint32_t kBsy = 1u << 0;
constexpr std::uint32_t kPgerr = 1u << 2;
constexpr std::uint32_t kWrprterr = 1u << 4;
constexpr std::uint32_t kEop = 1u << 5;
constexpr std::uint32_t kPer = 1u << 1;
constexpr std::uint32_t kStrt = 1u << 6;
constexpr std::uint32_t kLock = 1u << 7;
constexpr std::uint32_t kOptwre = 1u << 9;
// ARMv7-M B3.2.15: BFSR's PRECISERR and IMPRECISERR in CFSR.
constexpr std::uint32_t kBusError = (1u << 9) | (1u << 10);
// PM0075 3.7: OBR holds Data1 in 25:18, Data0 in 17:10, USER in 9:2, RDPRT 1, OPTERR 0.
constexpr std::uint32_t obr(std::uint32_t data1, std::uint32_t data0, std::uint32_t user) {
  return data1 << 18 | data0 << 10 | user << 2;
}

struct Probe {
  Probe() : board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_flash.elf") {
    // The first pass and the wrong key, then the second pass after the probe's system reset,
    // whose start-up clears the first pass's results: they are kept before it.
    first_pass =
        board.run_until([&] { return word("g_done") == 1; }, board.now() + kPicosPerSecond);
    set_go(1);
    wrong_key = board.run_until([&] { return word("g_done") == 3; }, board.now() + kPicosPerSecond);
    for (const char* name :
         {"g_reset", "g_locked_cr", "g_unlocked_cr", "g_program", "g_stall", "g_pgerr",
          "g_cleared_sr", "g_zero", "g_word", "g_erase", "g_options", "g_wrong_key"}) {
      for (unsigned i = 0; i < 5; ++i) first[name][i] = word(name, i);
    }
    set_go(2);
    second_pass =
        board.run_until([&] { return word("g_done") == 2; }, board.now() + kPicosPerSecond);
  }
  std::uint32_t word(const char* symbol, unsigned index = 0) const {
    return probe_word(board, symbol, index);
  }
  std::uint32_t before_reset(const char* symbol, unsigned index = 0) const {
    return first.at(symbol)[index];
  }
  std::uint16_t flash(std::uint32_t address) const {
    std::uint16_t value = 0;
    board.cpu().read_memory(address, &value, 2);
    return value;
  }
  void set_go(std::uint32_t value) {
    board.cpu().write_memory(board.image().symbol("g_go").address, &value, 4);
  }

  Board board;
  std::map<std::string, std::array<std::uint32_t, 5>> first;
  bool first_pass = false;
  bool wrong_key = false;
  bool second_pass = false;
};

const Probe& probe() {
  static const Probe* const p = new Probe;
  return *p;
}

// PM0075 3.4-3.8: SR resets to 0, CR to LOCK; OBR and WRPR show the option bytes as shipped
// (RDP 0xA5, the others erased). 2.3.1: CR takes no write until KEY1 and KEY2 unlock it.
TEST(ProbeFlash, ResetValuesAndTheKeys) {
  const Probe& p = probe();
  ASSERT_TRUE(p.first_pass);
  EXPECT_EQ(p.before_reset("g_reset", 0), kLock);
  EXPECT_EQ(p.before_reset("g_reset", 1), 0u);
  EXPECT_EQ(p.before_reset("g_reset", 2), obr(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(p.before_reset("g_reset", 3), 0xFFFF'FFFFu);
  EXPECT_EQ(p.before_reset("g_locked_cr"), kLock);
  EXPECT_EQ(p.before_reset("g_unlocked_cr"), 0u);
}

// Datasheet: t_prog is 40 to 70 us; BSY covers it, then EOP (PM0075 2.3.2). The core's
// fetches from flash wait while BSY is set, so code in flash after the store resumes only
// once it has fallen.
TEST(ProbeFlash, HalfWordProgrammingTakesTprogAndStallsFlashFetches) {
  const Probe& p = probe();
  EXPECT_GE(p.before_reset("g_program", 0), 40 * kCyclesPerMicro);
  EXPECT_LE(p.before_reset("g_program", 0), 70 * kCyclesPerMicro + kPollCycles);
  EXPECT_EQ(p.before_reset("g_program", 1), kEop);
  EXPECT_EQ(p.before_reset("g_program", 2), 0x1234u);
  EXPECT_GE(p.before_reset("g_stall", 0), 40 * kCyclesPerMicro);
  EXPECT_EQ(p.before_reset("g_stall", 1), kEop);
  EXPECT_EQ(p.flash(0x0800'F002), 0x5678u);
}

// PM0075 2.3.2: a half-word not erased is skipped with PGERR, except 0x0000, which is
// written; the flags clear when written 1. A store that is not a half-word is a bus error.
TEST(ProbeFlash, ProgrammingRulesAndTheirErrors) {
  const Probe& p = probe();
  EXPECT_EQ(p.before_reset("g_pgerr", 0) & (kPgerr | kBsy | kEop), kPgerr);
  EXPECT_EQ(p.before_reset("g_pgerr", 1), 0x1234u);
  EXPECT_EQ(p.before_reset("g_cleared_sr"), 0u);
  EXPECT_EQ(p.before_reset("g_zero", 0) & (kPgerr | kEop), kEop);
  EXPECT_EQ(p.before_reset("g_zero", 1), 0u);
  EXPECT_EQ(p.before_reset("g_word", 0), 1u);
  EXPECT_NE(p.before_reset("g_word", 1) & kBusError, 0u);
  EXPECT_EQ(p.before_reset("g_word", 2), 0xFFFF'FFFFu);
}

// Datasheet: t_ERASE is 20 to 40 ms. PM0075 2.3.3: the page FAR falls in is erased, STRT
// clears with BSY and EOP is set.
TEST(ProbeFlash, PageEraseTakesTeraseAndErasesThePage) {
  const Probe& p = probe();
  EXPECT_GE(p.before_reset("g_erase", 0), 20'000 * kCyclesPerMicro);
  EXPECT_LE(p.before_reset("g_erase", 0), 40'000 * kCyclesPerMicro + kPollCycles);
  EXPECT_EQ(p.before_reset("g_erase", 1), kEop);
  EXPECT_EQ(p.before_reset("g_erase", 2) & (kStrt | kPer), kPer);
  EXPECT_EQ(p.before_reset("g_erase", 3), 0xFFFF'FFFFu);
  EXPECT_EQ(p.before_reset("g_erase", 4), 0xFFFF'FFFFu);
}

// PM0075 2.3.4: OPTWRE follows the keys on OPTKEYR, each option byte is written with its
// complement above it; 2.5: they take effect at the next reset, not before.
TEST(ProbeFlash, OptionBytesProgramWithTheirComplementAndWaitForAReset) {
  const Probe& p = probe();
  EXPECT_NE(p.before_reset("g_options", 0) & kOptwre, 0u);
  EXPECT_EQ(p.before_reset("g_options", 1), 0xBD42u);
  EXPECT_EQ(p.before_reset("g_options", 2), obr(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(p.before_reset("g_options", 3), 0xFFFF'FFFFu);
}

// PM0075 2.3.1: a wrong key is answered with a bus error and locks the interface until the
// next reset: the right keys after it do not unlock it; after the reset they do.
TEST(ProbeFlash, AWrongKeyLocksUntilReset) {
  const Probe& p = probe();
  ASSERT_TRUE(p.wrong_key);
  EXPECT_EQ(p.before_reset("g_wrong_key", 0), 1u);
  EXPECT_NE(p.before_reset("g_wrong_key", 1) & kBusError, 0u);
  EXPECT_EQ(p.before_reset("g_wrong_key", 2), kLock);
  ASSERT_TRUE(p.second_pass);
  EXPECT_EQ(p.word("g_pass2", 2), 0u);
}

// After the reset, OBR and WRPR hold the new option bytes (Data0 0x42; WRP1 bit 7 clear
// protects pages 60-63, PM0075 2.4.2): programming or erasing there is skipped with WRPRTERR.
// The marker the first pass programmed survived the reset, which is how the probe knew.
TEST(ProbeFlash, WriteProtectionFromTheOptionBytesAfterReset) {
  const Probe& p = probe();
  ASSERT_TRUE(p.second_pass);
  EXPECT_EQ(p.word("g_pass2", 0), obr(0xFF, 0x42, 0xFF));
  EXPECT_EQ(p.word("g_pass2", 1), 0xFFFF'7FFFu);
  EXPECT_EQ(p.word("g_pass2", 3) & (kWrprterr | kEop | kBsy), kWrprterr);
  EXPECT_EQ(p.word("g_pass2", 4), 0xFFFFu);
  EXPECT_EQ(p.word("g_pass2_erase", 0) & (kWrprterr | kEop | kBsy), kWrprterr);
  EXPECT_EQ(p.word("g_pass2_erase", 1), 0x0001u);
}

// Flash and the option bytes are non-volatile: a power cycle keeps what was programmed.
TEST(ProbeFlash, ProgrammedFlashSurvivesAPowerCycle) {
  Probe p;
  p.board.power_up();
  ASSERT_TRUE(
      p.board.run_until([&] { return p.word("g_done") == 2; }, p.board.now() + kPicosPerSecond));
  EXPECT_EQ(p.flash(0x0800'F000), 0x0000u);
  EXPECT_EQ(p.flash(0x0800'F002), 0x5678u);
  EXPECT_EQ(p.flash(0x0800'F400), 0x0001u);
  EXPECT_EQ(p.word("g_pass2", 0), obr(0xFF, 0x42, 0xFF));
}

}  // namespace
}  // namespace sim
