// The backup domain probe (tests/images/probe_backup.cpp) on the board, each expectation from
// RM0008 5, 6, 7.3.9, 7.3.10, 10.2.5 and 18 and the datasheet's LSI.
#include <gtest/gtest.h>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

constexpr std::uint32_t kStage = 0x2000'4000;
constexpr std::uint32_t kDone = 0xBAC0'0D0E;

std::uint32_t result(const Board& board, unsigned index) {
  return probe_word_at(board, kStage + 4 + 4 * index);
}

enum : unsigned {
  kBdcrReset,
  kDrWithoutDbp,
  kDr1,
  kDr10,
  kDrWide,
  kLsiAtOnce,
  kLsiStartup,
  kCrlReset,
  kRtoffInWrite,
  kWriteCycles,
  kRsfCleared,
  kRsfCycles,
  kSeconds,
  kAlarmCycles,
  kAlarmCrl,
  kCntAtAlarm,
  kCntUnconfigured,
  kCntBeforeReset,
  kDr1AfterReset,
  kBdcrAfterReset,
  kCsrLsiAfterReset,
  kPwrCrAfterReset,
  kCrlAfterReset,
  kCntAfterReset,
  kDr1AfterBdrst,
  kBdcrAfterBdrst,
  kCntAfterBdrst,
  kLseStartup,
  kLseTick,
};

// 5.1.2: without DBP the backup domain takes no writes. 6.4.1: 16-bit data registers. 7.3.9:
// BDCR 0 at power-on, kept by a system reset, cleared by BDRST with the whole domain. 7.3.10:
// LSION cleared by a system reset. 18.4.2: CRL resets to 0x0020 (RTOFF). 18.3.4: PRL, CNT and
// ALR written only in configuration mode, RTOFF low while the write goes through. 18.3.1: a
// second every PRL + 1 RTCCLK periods, the alarm when CNT reaches ALR, on EXTI line 17.
TEST(ProbeBackup, DomainRtcAndOscillators) {
  BoardConfig config;
  config.rcc.lse_startup = 10 * kPicosPerMilli;
  config.rcc.lsi_startup = 85 * kPicosPerMicro;  // the datasheet's most
  Board board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_backup.elf", config);
  board.run_until([&] { return probe_word_at(board, kStage) == kDone; }, kPicosPerSecond);
  ASSERT_EQ(probe_word_at(board, kStage), kDone) << std::hex << probe_word_at(board, kStage);

  constexpr std::uint32_t kRtcsel_Lsi_Rtcen = (2u << 8) | (1u << 15);
  struct Case {
    const char* what;
    unsigned index;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"BDCR at power-on", kBdcrReset, 0},
      {"DR1 written without DBP", kDrWithoutDbp, 0},
      {"DR1 with DBP", kDr1, 0xA5A5},
      {"DR10 with DBP", kDr10, 0x1234},
      {"DR2 after 0xFFFFFFFF", kDrWide, 0xFFFF},
      {"LSIRDY right after LSION", kLsiAtOnce, 0},
      {"CRL before any write", kCrlReset, 0x20},
      {"RTOFF right after CNF cleared", kRtoffInWrite, 0},
      {"RSF right after it was cleared", kRsfCleared, 0},
      {"seconds by the alarm", kSeconds, 5},
      {"ALRF in the alarm's handler", kAlarmCrl, 1u << 1},
      {"CNT at the alarm", kCntAtAlarm, 5},
      {"DR1 after a software reset", kDr1AfterReset, 0xA5A5},
      {"BDCR after a software reset", kBdcrAfterReset, kRtcsel_Lsi_Rtcen},
      {"LSION and LSIRDY after a software reset", kCsrLsiAfterReset, 0},
      {"PWR_CR after a software reset", kPwrCrAfterReset, 0},
      {"CRL after a software reset", kCrlAfterReset, 0x20},
      {"DR1 after BDRST", kDr1AfterBdrst, 0},
      {"BDCR after BDRST", kBdcrAfterBdrst, 0},
      {"CNT after BDRST", kCntAfterBdrst, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(result(board, c.index), c.expected) << c.what;

  // The counter goes on from 5 with CNTL's write lost; the reset stops nothing but the LSI,
  // which stops the count (its value kept).
  EXPECT_GE(result(board, kCntUnconfigured), 5u);
  EXPECT_LT(result(board, kCntUnconfigured), 7u);
  EXPECT_EQ(result(board, kCntAfterReset), result(board, kCntBeforeReset));

  // Cycles at 8 MHz: the LSI's 85 us start-up the test set; the write's 3 LSI periods at 40 kHz,
  // 75 us; RSF within one period, 25 us; the alarm 5 seconds of 40 periods, 5 ms, after the
  // write's end; the LSE start-up the test set, 10 ms; 328 LSE periods, 10.0098 ms.
  struct Span {
    const char* what;
    unsigned index;
    std::uint32_t low;
    std::uint32_t high;
  };
  const Span spans[] = {
      {"LSI start-up", kLsiStartup, 1, 680 + 20},
      {"RTOFF low", kWriteCycles, 600 - 20, 600 + 20},
      {"RSF back", kRsfCycles, 1, 200 + 20},
      {"to the alarm", kAlarmCycles, 40'000 - 20, 40'000 + 40},
      {"LSE start-up", kLseStartup, 80'000 - 20, 80'000 + 20},
      {"a second on the LSE", kLseTick, 80'078 - 20, 80'078 + 20},
  };
  for (const Span& s : spans) {
    EXPECT_GE(result(board, s.index), s.low) << s.what;
    EXPECT_LE(result(board, s.index), s.high) << s.what;
  }
}

}  // namespace
}  // namespace sim
