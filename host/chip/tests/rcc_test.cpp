/*
 * Drives the simulated reset and clock controller through register reads and writes, and checks
 * flags, derived frequencies, gates and the interrupt line. Each test builds its own bench, which
 * pairs the model with a picosecond clock that the test moves by hand. Every bench access carries
 * the current time, so the model gets no other notion of time passing, and timed behaviour is
 * checked one picosecond before a deadline and again on it. Bring-up order matters throughout:
 * start the oscillator, set the PLL fields, start the PLL, then select it.
 */
#include "chip/rcc.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// Values the driver kit writes.
constexpr std::uint32_t kPllSourceHseDiv1 = 0x0001'0000;
constexpr std::uint32_t kPllMul9 = 0x001C'0000;
constexpr std::uint32_t kHclkDiv2ForPclk1 = 0x400;
constexpr std::uint32_t kSwPll = 0x2;
// SWS reports the source in use, two bits above the SW request: SW 0x2 for the PLL shows up as 0x8
// here, SW 0x1 for the HSE as 0x4.
constexpr std::uint32_t kSwsMask = 0xC;

constexpr Picos kUs = kPicosPerMicro;

// Time moves only in wait() and wait_for_cr(), so successive reads and writes happen at the same
// instant unless a test waits between them.
struct RccBench {
  Rcc rcc;
  Picos now = 0;

  explicit RccBench(Rcc::Config config = {}) : rcc(config) {}

  std::uint32_t read(std::uint32_t offset) { return rcc.read(offset, 4, now); }
  void write(std::uint32_t offset, std::uint32_t value) { rcc.write(offset, value, 4, now); }
  void set(std::uint32_t offset, std::uint32_t bits) { write(offset, read(offset) | bits); }
  void clear(std::uint32_t offset, std::uint32_t bits) { write(offset, read(offset) & ~bits); }
  void wait(Picos span) { now += span; }

  // Waits like the firmware does, checking `bits` in CR; false if `limit` passes first.
  bool wait_for_cr(std::uint32_t bits, Picos limit, Picos poll = kUs) {
    // The end is inclusive, and the bits are checked before time moves. On success `now` stays at
    // the poll that saw them, up to one `poll` after they rose; on failure it has passed the
    // limit.
    for (const Picos end = now + limit; now <= end; now += poll) {
      if ((read(Rcc::kCr) & bits) == bits) return true;
    }
    return false;
  }

  // The crystal-to-72-MHz sequence of the board's bring-up.
  void run_at_72_mhz() {
    set(Rcc::kCr, Rcc::kHseon);
    // A failed ASSERT here returns from this helper only, and the calling test runs on.
    ASSERT_TRUE(wait_for_cr(Rcc::kHserdy, 10 * kPicosPerMilli));
    // The PLL fields must be in place before PLLON, because writes to them are ignored while the
    // PLL runs. The APB1 divider goes in now too, so PCLK1 is already halved when SYSCLK rises to
    // 72 MHz.
    write(Rcc::kCfgr, kHclkDiv2ForPclk1 | kPllSourceHseDiv1 | kPllMul9);
    set(Rcc::kCr, Rcc::kPllon);
    ASSERT_TRUE(wait_for_cr(Rcc::kPllrdy, 10 * kPicosPerMilli));
    set(Rcc::kCfgr, kSwPll);
    ASSERT_EQ(read(Rcc::kCfgr) & kSwsMask, 0x8u);
  }
};

TEST(RccReset, RegistersHoldTheirResetValues) {
  RccBench bench(Rcc::Config{.hsi_calibration = 0x5A});
  // The calibration byte 0x5A lands in bits 15:8; HSITRIM 16 shifted left by 3 gives 0x80, and the
  // HSI on and ready bits add 0x03.
  EXPECT_EQ(bench.read(Rcc::kCr), 0x0000'5A83u);  // HSI on and ready, HSITRIM 16
  EXPECT_EQ(bench.read(Rcc::kCfgr), 0u);
  EXPECT_EQ(bench.read(Rcc::kCir), 0u);
  EXPECT_EQ(bench.read(Rcc::kAhbenr), 0x14u);  // SRAM and flash interface clocked
  EXPECT_EQ(bench.read(Rcc::kApb2enr), 0u);
  EXPECT_EQ(bench.read(Rcc::kApb1enr), 0u);
  EXPECT_EQ(bench.read(Rcc::kCsr), 0x0C00'0000u);  // pin and power-on reset flags
  EXPECT_EQ(bench.rcc.sysclk_hz(), 8'000'000u);
  EXPECT_EQ(bench.rcc.next_event(), kNever);
}

TEST(RccOscillators, HseReadyAfterItsStartUpOnlyWithACrystal) {
  for (const bool crystal : {true, false}) {
    RccBench bench(Rcc::Config{.crystal = crystal, .hse_startup = 200 * kUs});
    // Starting at 3 us rather than 0 shows that the start-up time counts from the HSEON write.
    bench.wait(3 * kUs);
    bench.set(Rcc::kCr, Rcc::kHseon);
    bench.wait(200 * kUs - 1);
    EXPECT_FALSE(bench.read(Rcc::kCr) & Rcc::kHserdy) << "crystal " << crystal;
    bench.wait(1);
    EXPECT_EQ((bench.read(Rcc::kCr) & Rcc::kHserdy) != 0, crystal) << "crystal " << crystal;
    // A further second shows that the flag neither drops with a crystal nor turns up late without
    // one.
    bench.wait(kPicosPerSecond);
    EXPECT_EQ((bench.read(Rcc::kCr) & Rcc::kHserdy) != 0, crystal) << "crystal " << crystal;
  }
}

TEST(RccOscillators, DefaultHseStartUpIsTheTypical2Ms) {
  // A board with no setting of its own has a crystal as the datasheet gives it typically.
  RccBench bench;
  bench.set(Rcc::kCr, Rcc::kHseon);
  bench.wait(2 * kPicosPerMilli - 1);
  EXPECT_FALSE(bench.read(Rcc::kCr) & Rcc::kHserdy);
  bench.wait(1);
  EXPECT_TRUE(bench.read(Rcc::kCr) & Rcc::kHserdy);
}

TEST(RccOscillators, TurningHseOffDropsItsReadyFlag) {
  RccBench bench;
  bench.set(Rcc::kCr, Rcc::kHseon);
  ASSERT_TRUE(bench.wait_for_cr(Rcc::kHserdy, 10 * kPicosPerMilli));
  bench.clear(Rcc::kCr, Rcc::kHseon);
  // No wait comes before this read: the ready flag has to fall at the same instant as HSEON.
  EXPECT_FALSE(bench.read(Rcc::kCr) & (Rcc::kHseon | Rcc::kHserdy));
}

TEST(RccPll, LocksAPllLockTimeAfterItsInputRuns) {
  RccBench bench(Rcc::Config{.hse_startup = 200 * kUs, .pll_lock = 150 * kUs});
  bench.write(Rcc::kCfgr, kPllSourceHseDiv1 | kPllMul9);
  // PLL on before the crystal is ready: the lock starts once the HSE runs.
  bench.write(Rcc::kCr, bench.read(Rcc::kCr) | Rcc::kHseon | Rcc::kPllon);
  // Only the crystal's start-up is pending at first. The lock follows it, at 200 + 150 = 350 us,
  // and the single wait below steps over both stages, so the model has to catch up on them in
  // order.
  EXPECT_EQ(bench.rcc.next_event(), 200 * kUs);
  bench.wait(350 * kUs - 1);
  EXPECT_FALSE(bench.read(Rcc::kCr) & Rcc::kPllrdy);
  bench.wait(1);
  EXPECT_TRUE(bench.read(Rcc::kCr) & Rcc::kPllrdy);
}

TEST(RccPll, NeverLocksOnAMissingCrystal) {
  RccBench bench(Rcc::Config{.crystal = false});
  bench.write(Rcc::kCfgr, kPllSourceHseDiv1 | kPllMul9);
  bench.write(Rcc::kCr, bench.read(Rcc::kCr) | Rcc::kHseon | Rcc::kPllon);
  // The coarser 10 us poll keeps the 50 ms wait to about 5000 reads.
  EXPECT_FALSE(bench.wait_for_cr(Rcc::kPllrdy, 50 * kPicosPerMilli, 10 * kUs));
  EXPECT_EQ(bench.rcc.next_event(), kNever);
}

TEST(RccPll, ConfigurationIsLockedWhileThePllRuns) {
  RccBench bench;
  bench.write(Rcc::kCfgr, kPllMul9);  // PLL from HSI/2
  bench.set(Rcc::kCr, Rcc::kPllon);
  bench.write(Rcc::kCfgr, kPllSourceHseDiv1 | 0x0004'0000 /* x3 */ | 0x0002'0000 /* HSE/2 */);
  // The whole write to the PLL fields is dropped: source, multiplier and HSE divider all keep
  // their earlier values.
  EXPECT_EQ(bench.read(Rcc::kCfgr), kPllMul9);
  bench.clear(Rcc::kCr, Rcc::kPllon);
  bench.write(Rcc::kCfgr, kPllSourceHseDiv1 | 0x0004'0000);
  EXPECT_EQ(bench.read(Rcc::kCfgr), kPllSourceHseDiv1 | 0x0004'0000u);
}

TEST(RccSwitch, SwsFollowsSwOnceTheSourceIsReady) {
  RccBench bench;
  bench.write(Rcc::kCfgr, kHclkDiv2ForPclk1 | kPllSourceHseDiv1 | kPllMul9);
  bench.set(Rcc::kCr, Rcc::kHseon | Rcc::kPllon);
  bench.set(Rcc::kCfgr, kSwPll);  // selected before the PLL has locked
  EXPECT_EQ(bench.read(Rcc::kCfgr) & kSwsMask, 0x0u);
  EXPECT_EQ(bench.rcc.sysclk_hz(), 8'000'000u);
  ASSERT_TRUE(bench.wait_for_cr(Rcc::kPllrdy, 10 * kPicosPerMilli));
  // Nothing wrote CFGR since the early selection; the pending request took effect by itself when
  // the PLL locked.
  EXPECT_EQ(bench.read(Rcc::kCfgr) & kSwsMask, 0x8u);
  EXPECT_EQ(bench.rcc.system_clock_source(), Rcc::Source::kPll);

  bench.write(Rcc::kCfgr, (bench.read(Rcc::kCfgr) & ~0x3u) | 0x1u);  // to HSE, ready
  EXPECT_EQ(bench.read(Rcc::kCfgr) & kSwsMask, 0x4u);
  bench.write(Rcc::kCfgr, bench.read(Rcc::kCfgr) | 0x3u);  // not allowed: no switch
  EXPECT_EQ(bench.read(Rcc::kCfgr) & kSwsMask, 0x4u);
}

TEST(RccSwitch, SourcesInUseCannotBeStopped) {
  RccBench bench;
  bench.run_at_72_mhz();
  bench.clear(Rcc::kCr, Rcc::kPllon | Rcc::kHseon | Rcc::kHsion);
  // The PLL runs SYSCLK from the HSE; the HSI may stop.
  EXPECT_EQ(bench.read(Rcc::kCr) & (Rcc::kPllon | Rcc::kHseon | Rcc::kHsion | Rcc::kHsirdy),
            Rcc::kPllon | Rcc::kHseon);
  EXPECT_EQ(bench.rcc.sysclk_hz(), 72'000'000u);
}

TEST(RccSwitch, KitDeInitSequenceReturnsTo8MHzFromThePll) {
  RccBench bench;
  bench.run_at_72_mhz();
  bench.set(Rcc::kCr, 0x0000'0001);
  // Clears SW along with the bus prescalers, putting SYSCLK back on the HSI. This has to precede
  // the next write, since a PLL or HSE in use ignores being turned off.
  bench.write(Rcc::kCfgr, bench.read(Rcc::kCfgr) & 0xF8FF'0000);
  bench.write(Rcc::kCr, bench.read(Rcc::kCr) & 0xFEF6'FFFF);
  bench.write(Rcc::kCr, bench.read(Rcc::kCr) & 0xFFFB'FFFF);
  // Clears the PLL source, HSE divider and multiplier, which is accepted only because PLLON is
  // already off.
  bench.write(Rcc::kCfgr, bench.read(Rcc::kCfgr) & 0xFF80'FFFF);
  bench.write(Rcc::kCir, 0x009F'0000);
  // The mask leaves out bits 15:8, which hold the HSI calibration.
  EXPECT_EQ(bench.read(Rcc::kCr) & 0xFFFF'00FFu, 0x83u);
  EXPECT_EQ(bench.read(Rcc::kCfgr), 0u);
  EXPECT_EQ(bench.rcc.sysclk_hz(), 8'000'000u);
  EXPECT_EQ(bench.rcc.pclk1_hz(), 8'000'000u);
}

TEST(RccBuses, FrequenciesFollowTheClockTree) {
  struct Case {
    const char* what;
    std::uint32_t cfgr;  // SW included; the PLL and HSE are started as needed
    std::uint32_t sysclk, hclk, pclk1, pclk2;
  };
  // Both PLL rows without the x9 start from 4 MHz, half of 8: x16 gives 64 MHz and x4 gives 16
  // MHz. In the last row 8 MHz / 512 is 15,625 Hz, and a further / 16 is 976.56, cut to 976.
  const Case cases[] = {
      {"reset, HSI", 0, 8'000'000, 8'000'000, 8'000'000, 8'000'000},
      {"board: HSE x9, APB1 /2", kHclkDiv2ForPclk1 | kPllSourceHseDiv1 | kPllMul9 | kSwPll,
       72'000'000, 72'000'000, 36'000'000, 72'000'000},
      {"HSE direct", 0x1, 8'000'000, 8'000'000, 8'000'000, 8'000'000},
      {"HSI/2 x16", 0x003C'0000 | kSwPll, 64'000'000, 64'000'000, 64'000'000, 64'000'000},
      {"HSE/2 x4", 0x0003'0000 | 0x0008'0000 | kSwPll, 16'000'000, 16'000'000, 16'000'000,
       16'000'000},
      {"AHB /4, APB2 /8", 0x0000'0090 | 0x0000'3000, 8'000'000, 2'000'000, 2'000'000, 250'000},
      {"AHB /512, APB1 /16", 0x0000'00F0 | 0x0000'0700, 8'000'000, 15'625, 976, 15'625},
  };
  for (const Case& c : cases) {
    RccBench bench;
    bench.set(Rcc::kCr, Rcc::kHseon);
    ASSERT_TRUE(bench.wait_for_cr(Rcc::kHserdy, 10 * kPicosPerMilli));
    // Everything but SW goes in first, so the PLL starts with its final factors. The later full
    // write repeats those fields and changes only SW.
    bench.write(Rcc::kCfgr, c.cfgr & ~0x3u);
    if ((c.cfgr & 0x3u) == kSwPll) {
      bench.set(Rcc::kCr, Rcc::kPllon);
      ASSERT_TRUE(bench.wait_for_cr(Rcc::kPllrdy, kPicosPerMilli));
    }
    bench.write(Rcc::kCfgr, c.cfgr);
    EXPECT_EQ(bench.rcc.sysclk_hz(), c.sysclk) << c.what;
    EXPECT_EQ(bench.rcc.hclk_hz(), c.hclk) << c.what;
    EXPECT_EQ(bench.rcc.pclk1_hz(), c.pclk1) << c.what;
    EXPECT_EQ(bench.rcc.pclk2_hz(), c.pclk2) << c.what;
  }
}

TEST(RccBuses, RealCrystalFrequencyRunsTheTree) {
  // The kit assumes 8 MHz; a 12 MHz crystal with x9 really gives 108 MHz.
  RccBench bench(Rcc::Config{.hse_hz = 12'000'000});
  // The helper checks only ready flags and SWS, not frequencies, so it passes with this crystal as
  // well.
  bench.run_at_72_mhz();
  EXPECT_EQ(bench.rcc.sysclk_hz(), 108'000'000u);
  EXPECT_EQ(bench.rcc.pclk1_hz(), 54'000'000u);
}

TEST(RccGates, EnableBitsReadBackAndReport) {
  RccBench bench;
  bench.write(Rcc::kApb2enr, 0x0D);  // AFIO, GPIOA, GPIOB
  bench.write(Rcc::kApb1enr, 1u << Rcc::kUsart2EnBit);
  EXPECT_EQ(bench.read(Rcc::kApb2enr), 0x0Du);
  for (const unsigned bit : {Rcc::kAfioEnBit, Rcc::kIopaEnBit, Rcc::kIopbEnBit}) {
    EXPECT_TRUE(bench.rcc.apb2_enabled(bit)) << bit;
  }
  EXPECT_FALSE(bench.rcc.apb2_enabled(4));   // GPIOC
  EXPECT_FALSE(bench.rcc.apb2_enabled(14));  // USART1
  EXPECT_TRUE(bench.rcc.apb1_enabled(Rcc::kUsart2EnBit));
  EXPECT_FALSE(bench.rcc.apb1_enabled(18));  // USART3
  // A byte write reaches its own lane only.
  bench.rcc.write(Rcc::kApb1enr + 2, 0x04, 1, bench.now);
  // The byte at offset 2 covers bits 16 to 23, so 0x04 sets bit 18 and its zeros clear the USART2
  // enable set earlier in that lane.
  EXPECT_EQ(bench.read(Rcc::kApb1enr), 1u << 18);
}

TEST(RccInterrupts, ReadyFlagsRiseOnlyWhenEnabledAndClearByTheirClearBit) {
  RccBench bench;
  bench.write(Rcc::kCir, 1u << 11);                // HSERDYIE
  bench.set(Rcc::kCr, Rcc::kHseon | Rcc::kPllon);  // PLL from HSI/2, its flag not enabled
  bench.wait(10 * kPicosPerMilli);
  // The exact comparison also proves that the PLL's ready flag stayed down, though the wait was
  // long enough for its lock.
  EXPECT_EQ(bench.read(Rcc::kCir), (1u << 11) | (1u << 3));
  EXPECT_TRUE(bench.rcc.irq_line());
  // The enable bit is written again because a plain write replaces it; the clear bit itself reads
  // back as 0.
  bench.write(Rcc::kCir, (1u << 11) | (1u << 19));  // HSERDYC
  EXPECT_EQ(bench.read(Rcc::kCir), 1u << 11);
  EXPECT_FALSE(bench.rcc.irq_line());
}

}  // namespace
}  // namespace sim
