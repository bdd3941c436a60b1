#include "chip/adc.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kAdcClock = 12'000'000;  // 72 MHz PCLK2 through ADCPRE /6
constexpr Picos kUs = kPicosPerMicro;

// `half_cycles` half periods of ADCCLK: conversion times are whole and half cycles.
constexpr Picos half_cycles(std::uint64_t n) {
  return cycles_to_picos(n, 2ULL * kAdcClock);
}

// An ADC powered up and past t_STAB at 10 us, its inputs set, its interrupt line recorded.
struct Converter {
  explicit Converter(Adc::Kind kind = Adc::Kind::kAdc1) : adc(kind) {
    adc.set_clock(kAdcClock, 0);
    adc.interrupt(0)->connect([this](bool level) { irq = level; });
    for (unsigned ch = 0; ch < 16; ++ch) adc.set_input(ch, 0.1 * ch);
    adc.write(Adc::kCr2, Adc::kAdon, 4, 0);
  }
  std::uint32_t reg(std::uint32_t offset, Picos t) { return adc.read(offset, 4, t); }
  void set(std::uint32_t offset, std::uint32_t value, Picos t) { adc.write(offset, value, 4, t); }
  // Starts the regular group with SWSTART at `t`, keeping CR2's other bits.
  void swstart(Picos t, std::uint32_t cr2 = 0) {
    set(Adc::kCr2, Adc::kAdon | cr2 | Adc::kExttrig | 7u << Adc::kExtselShift | Adc::kSwstart, t);
  }
  Adc adc;
  bool irq = false;
};

// RM0008 11.6: T_CONV = sampling time + 12.5 cycles; SMPx 000 is 1.5 cycles, 111 239.5.
TEST(Adc, ConversionTakesTheSampleTimePlusTwelveAndAHalfCycles) {
  struct Case {
    unsigned channel;
    unsigned smp;
    std::uint64_t half;  // T_CONV in half cycles
  };
  for (const Case c : {Case{1, 0, 28}, Case{4, 3, 82}, Case{9, 5, 136}, Case{12, 7, 504}}) {
    Converter conv;
    const std::uint32_t smpr = c.smp << (3 * (c.channel % 10));
    conv.set(c.channel < 10 ? Adc::kSmpr2 : Adc::kSmpr1, smpr, kUs);
    conv.set(Adc::kSqr3, c.channel, kUs);
    const Picos start = 10 * kUs;
    conv.swstart(start);
    EXPECT_EQ(conv.reg(Adc::kSr, start) & Adc::kStrt, Adc::kStrt) << c.channel;
    EXPECT_EQ(conv.reg(Adc::kCr2, start) & Adc::kSwstart, 0u) << "cleared as it starts";
    const Picos end = start + half_cycles(c.half);
    EXPECT_EQ(conv.adc.next_event(), end) << c.channel;
    EXPECT_EQ(conv.reg(Adc::kSr, end - 1) & Adc::kEoc, 0u) << c.channel;
    EXPECT_EQ(conv.reg(Adc::kSr, end) & Adc::kEoc, Adc::kEoc) << c.channel;
    EXPECT_EQ(conv.reg(Adc::kDr, end), conv.adc.code(c.channel)) << c.channel;
    EXPECT_EQ(conv.reg(Adc::kSr, end) & Adc::kEoc, 0u) << "reading DR clears EOC";
  }
}

// The ideal 12-bit converter on V_REF+ = V_DDA = 3.3 V: 4096 steps, clamped at full scale.
TEST(Adc, CodeFromTheVoltageWithTwelveBits) {
  struct Case {
    double volts;
    std::uint16_t code;
  };
  Adc adc;
  for (const Case c : {Case{0.0, 0}, Case{1.65, 2048}, Case{3.3, 4095}, Case{3.6, 4095},
                       Case{3.3 / 4096, 1}, Case{1.0, 1241}}) {
    adc.set_input(3, c.volts);
    EXPECT_EQ(adc.code(3), c.code) << c.volts;
  }
  adc.set_vdda(2.0);
  adc.set_input(3, 1.0);
  EXPECT_EQ(adc.code(3), 2048u) << "the scale follows V_DDA";
}

// RM0008 11.10: IN16 and IN17 of ADC1 are the sensor (V_25 1.43 V) and V_REFINT (1.20 V),
// connected by TSVREFE; ADC2 has neither.
TEST(Adc, TemperatureSensorAndReferenceNeedTsvrefe) {
  Converter conv;
  EXPECT_EQ(conv.adc.code(Adc::kVrefintChannel), 0u);
  conv.set(Adc::kCr2, Adc::kAdon | Adc::kTsvrefe, kUs);
  EXPECT_EQ(conv.adc.code(Adc::kTemperatureChannel), 1775u);  // 1.43 / 3.3 * 4096
  EXPECT_EQ(conv.adc.code(Adc::kVrefintChannel), 1489u);      // 1.20 / 3.3 * 4096
  Converter adc2(Adc::Kind::kAdc2);
  adc2.set(Adc::kCr2, Adc::kAdon | Adc::kTsvrefe, kUs);
  EXPECT_EQ(adc2.reg(Adc::kCr2, kUs) & Adc::kTsvrefe, 0u) << "reserved on ADC2";
  EXPECT_EQ(adc2.adc.code(Adc::kVrefintChannel), 0u);
}

// RM0008 11.3.1: the first ADON wakes the converter; converting takes a second ADON, and not
// before t_STAB. 11.4: CAL clears after the calibration's 83 ADCCLK cycles.
TEST(Adc, PowerUpThenSecondAdonStartsAfterTstab) {
  Adc adc;
  adc.set_clock(kAdcClock, 0);
  adc.write(Adc::kSqr3, 2, 4, 0);
  adc.write(Adc::kCr2, Adc::kAdon, 4, 0);
  EXPECT_EQ(adc.next_event(), kNever) << "the first ADON converts nothing";
  adc.write(Adc::kCr2, Adc::kAdon | Adc::kCal, 4, 100'000);
  EXPECT_EQ(adc.next_event(), Adc::kStabilisation + cycles_to_picos(83, kAdcClock));
  EXPECT_NE(adc.read(Adc::kCr2, 4, adc.next_event() - 1) & Adc::kCal, 0u);
  EXPECT_EQ(adc.read(Adc::kCr2, 4, adc.next_event()) & Adc::kCal, 0u);
  adc.write(Adc::kCr2, Adc::kAdon, 4, 20 * kUs);
  EXPECT_EQ(adc.next_event(), 20 * kUs + half_cycles(28));
  adc.write(Adc::kCr2, Adc::kAdon | Adc::kCont, 4, 30 * kUs);
  EXPECT_EQ(adc.next_event(), kNever) << "a write changing another bit starts nothing";
  adc.write(Adc::kCr2, 0, 4, 40 * kUs);
  adc.write(Adc::kCr2, Adc::kAdon, 4, 50 * kUs);
  adc.write(Adc::kCr2, Adc::kAdon, 4, 50 * kUs);
  EXPECT_EQ(adc.next_event(), 51 * kUs + half_cycles(28)) << "powered down: t_STAB again";
}

// RM0008 11.3.8 scan mode: SQ1 to SQ(L+1) in turn, DR overwritten by each, EOC at the group's
// end; 11.3.6 continuous mode starts the group again.
TEST(Adc, ScanConvertsTheSequenceAndContinuousRepeatsIt) {
  Converter conv;
  conv.set(Adc::kCr1, Adc::kScan | Adc::kEocie, kUs);
  conv.set(Adc::kSqr1, 2u << 20, kUs);                // L = 2: three conversions
  conv.set(Adc::kSqr3, 5 | 7u << 5 | 9u << 10, kUs);  // SQ1 5, SQ2 7, SQ3 9
  std::vector<std::uint16_t> results;
  conv.adc.regular_converted.connect([&](std::uint16_t v, Picos) { results.push_back(v); });
  conv.swstart(10 * kUs, Adc::kCont);
  const Picos each = half_cycles(28);
  EXPECT_EQ(conv.reg(Adc::kSr, 10 * kUs + 2 * each) & Adc::kEoc, 0u) << "not after SQ2";
  EXPECT_FALSE(conv.irq);
  conv.adc.advance(10 * kUs + 3 * each);
  EXPECT_TRUE(conv.irq) << "EOC with EOCIE";
  conv.adc.advance(10 * kUs + 4 * each);
  EXPECT_EQ(results, (std::vector<std::uint16_t>{conv.adc.code(5), conv.adc.code(7),
                                                 conv.adc.code(9), conv.adc.code(5)}));
  conv.set(Adc::kCr2, Adc::kAdon, 10 * kUs + 4 * each);  // CONT off: this group ends
  conv.adc.advance(20 * kUs);
  EXPECT_EQ(results.size(), 6u);
  EXPECT_EQ(conv.adc.next_event(), kNever);
}

// RM0008 11.3.10: each trigger converts the next DISCNUM + 1 channels; the sequence does not
// wrap inside a trigger's run, and the next run after its end starts again at SQ1.
TEST(Adc, DiscontinuousModeConvertsNChannelsPerTrigger) {
  Converter conv;
  conv.set(Adc::kCr1, Adc::kDiscen | 1u << Adc::kDiscnumShift | Adc::kScan, kUs);  // n = 2
  conv.set(Adc::kSqr1, 2u << 20, kUs);
  conv.set(Adc::kSqr3, 1 | 2u << 5 | 3u << 10, kUs);
  std::vector<std::uint16_t> results;
  conv.adc.regular_converted.connect([&](std::uint16_t v, Picos) { results.push_back(v); });
  const std::vector<std::uint16_t> expected = {conv.adc.code(1), conv.adc.code(2), conv.adc.code(3),
                                               conv.adc.code(1), conv.adc.code(2)};
  for (unsigned trigger = 0; trigger < 3; ++trigger) {
    conv.swstart((10 + 10 * trigger) * kUs);
    conv.adc.advance((19 + 10 * trigger) * kUs);
    EXPECT_EQ(conv.reg(Adc::kSr, (19 + 10 * trigger) * kUs) & Adc::kEoc,
              trigger == 1 ? Adc::kEoc : 0u)
        << "EOC at the sequence's end, trigger " << trigger;
    conv.set(Adc::kSr, 0, (19 + 10 * trigger) * kUs);
  }
  EXPECT_EQ(results, expected);
}

// RM0008 11.3.7 triggered injection: an injected trigger during a regular conversion resets
// it; the injected group (JL = 1: JSQ3, JSQ4 into JDR1, JDR2) runs, less its offsets and
// sign-extended, then the regular conversion starts again.
TEST(Adc, InjectedGroupInterruptsTheRegularOneWhichResumes) {
  Converter conv;
  conv.set(Adc::kCr1, Adc::kJeocie, kUs);
  conv.set(Adc::kSqr3, 2, kUs);
  conv.set(Adc::kJsqr, 1u << 20 | 4u << 10 | 6u << 15, kUs);  // JL 1, JSQ3 4, JSQ4 6
  conv.set(Adc::kJofr1, 100, kUs);
  conv.set(Adc::kJofr1 + 4, 4095, kUs);
  const Picos start = 10 * kUs;
  const Picos each = half_cycles(28);
  conv.swstart(start);
  const std::uint32_t jstart = Adc::kAdon | Adc::kJexttrig | 7u << Adc::kJextselShift;
  conv.set(Adc::kCr2, jstart | Adc::kJswstart, start + each / 2);
  EXPECT_EQ(conv.reg(Adc::kSr, start + each / 2) & Adc::kJstrt, Adc::kJstrt);
  const Picos injected_end = start + each / 2 + 2 * each;
  EXPECT_EQ(conv.reg(Adc::kSr, injected_end - 1) & (Adc::kJeoc | Adc::kEoc), 0u);
  EXPECT_EQ(conv.reg(Adc::kSr, injected_end) & (Adc::kJeoc | Adc::kEoc), Adc::kJeoc);
  EXPECT_TRUE(conv.irq);
  EXPECT_EQ(conv.reg(Adc::kJdr1, injected_end), conv.adc.code(4) - 100u);
  EXPECT_EQ(conv.reg(Adc::kJdr1 + 4, injected_end),
            static_cast<std::uint32_t>(conv.adc.code(6) - 4095) & 0xFFFFu);
  EXPECT_EQ(conv.reg(Adc::kSr, injected_end + each) & Adc::kEoc, Adc::kEoc);
  EXPECT_EQ(conv.reg(Adc::kDr, injected_end + each), conv.adc.code(2));
  // Left alignment: regular data in 15:4; injected in 14:3 with the sign in 15.
  conv.set(Adc::kCr2, jstart | Adc::kAlign | Adc::kJswstart, 30 * kUs);
  conv.adc.advance(40 * kUs);
  EXPECT_EQ(conv.reg(Adc::kJdr1 + 4, 40 * kUs),
            static_cast<std::uint32_t>((conv.adc.code(6) - 4095) * 8) & 0xFFFFu);
}

// RM0008 11.3.5: the watchdog compares the 12-bit result with LTR and HTR, on every guarded
// channel or on AWDCH alone with AWDSGL.
TEST(Adc, AnalogWatchdogFlagsResultsOutsideItsThresholds) {
  struct Case {
    const char* what;
    std::uint32_t cr1;
    unsigned channel;
    bool flagged;
  };
  const std::uint32_t all = Adc::kAwden | Adc::kAwdie;
  for (const Case c :
       {Case{"above HTR", all, 10, true}, Case{"inside", all, 6, false},
        Case{"below LTR", all, 2, true}, Case{"not AWDCH", all | Adc::kAwdsgl | 6u, 10, false},
        Case{"AWDCH", all | Adc::kAwdsgl | 10u, 10, true},
        Case{"regular not guarded", Adc::kJawden | Adc::kAwdie, 10, false}}) {
    Converter conv;  // input n at 0.1 n V: code 124 n
    conv.set(Adc::kLtr, 500, kUs);
    conv.set(Adc::kHtr, 1000, kUs);
    conv.set(Adc::kCr1, c.cr1, kUs);
    conv.set(Adc::kSqr3, c.channel, kUs);
    conv.swstart(10 * kUs);
    conv.adc.advance(20 * kUs);
    EXPECT_EQ(conv.reg(Adc::kSr, 20 * kUs) & Adc::kAwd, c.flagged ? Adc::kAwd : 0u) << c.what;
    EXPECT_EQ(conv.irq, c.flagged) << c.what;
    conv.set(Adc::kSr, ~Adc::kAwd, 20 * kUs);
    EXPECT_FALSE(conv.irq) << c.what << ": written 0, the flag clears";
  }
}

// RM0008 11.8: with CR2.DMA, ADC1 asks for a transfer at each new regular result, the DMA's
// read of DR ending the request; ADC2 has no request of its own.
TEST(Adc, DmaRequestForEachRegularResult) {
  for (const Adc::Kind kind : {Adc::Kind::kAdc1, Adc::Kind::kAdc2}) {
    Converter conv(kind);
    std::vector<std::pair<bool, Picos>> levels;
    conv.adc.dma_request(Adc::kDmaRegular)->connect([&](bool level, Picos t) {
      levels.emplace_back(level, t);
    });
    conv.set(Adc::kCr1, Adc::kScan, kUs);
    conv.set(Adc::kSqr1, 1u << 20, kUs);
    conv.swstart(10 * kUs, Adc::kDma);
    const Picos each = half_cycles(28);
    conv.adc.advance(10 * kUs + each);
    (void)conv.reg(Adc::kDr, 10 * kUs + each);
    conv.adc.advance(10 * kUs + 2 * each);
    const bool adc1 = kind == Adc::Kind::kAdc1;
    using Levels = std::vector<std::pair<bool, Picos>>;
    const Levels expected = {
        {true, 10 * kUs + each}, {false, 10 * kUs + each}, {true, 10 * kUs + 2 * each}};
    EXPECT_EQ(levels, adc1 ? expected : Levels{});
    EXPECT_EQ(conv.adc.dma_request_level(Adc::kDmaRegular), adc1);
  }
}

// An external trigger starts its group only when EXTTRIG enables it and EXTSEL selects it.
TEST(Adc, ExternalTriggerNeedsItsSelectionAndEnable) {
  Converter conv;
  conv.set(Adc::kCr2, Adc::kAdon | 4u << Adc::kExtselShift, kUs);
  conv.adc.trigger(false, 4, 10 * kUs);
  EXPECT_EQ(conv.adc.next_event(), kNever) << "EXTTRIG clear";
  conv.set(Adc::kCr2, Adc::kAdon | Adc::kExttrig | 4u << Adc::kExtselShift, kUs);
  conv.adc.trigger(false, 3, 10 * kUs);
  EXPECT_EQ(conv.adc.next_event(), kNever) << "another source";
  conv.adc.trigger(true, 4, 10 * kUs);
  EXPECT_EQ(conv.adc.next_event(), kNever) << "the injected group's trigger";
  conv.adc.trigger(false, 4, 10 * kUs);
  EXPECT_EQ(conv.adc.next_event(), 10 * kUs + half_cycles(28));
}

}  // namespace
}  // namespace sim
