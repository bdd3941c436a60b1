// The ADC probe (tests/images/probe_adc.cpp) on the board, PA1 at 1.65 V and PA4 at 0.8 V,
// each expectation from RM0008 chapter 11 and the datasheet's ADC and sensor tables.
#include <gtest/gtest.h>

#include <cmath>

#include "board/board.h"
#include "board/tests/probe_words.h"

namespace sim {
namespace {

constexpr double kPa1 = 1.65;
constexpr double kPa4 = 0.8;

// The ideal 12-bit code on V_REF+ = V_DDA = 3.3 V (datasheet: 1 LSB = V_REF+ / 4096).
std::uint32_t ideal_code(double volts) {
  return static_cast<std::uint32_t>(std::lround(volts / 3.3 * 4096));
}

struct Probe {
  Probe() : board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/probe_adc.elf") {
    board.set_analog_input(*analog_pin("PA1"), kPa1);
    board.set_analog_input(*analog_pin("PA4"), kPa4);
    board.run_until([&] { return word("g_done") == 1; }, 10 * kPicosPerMilli);
  }
  std::uint32_t word(const char* symbol, unsigned index = 0) const {
    return probe_word(board, symbol, index);
  }
  Board board;
};

// 7.3.7: without ADC1EN the write is lost. 11.12: SR, CR2 and DR reset to 0, HTR to 0xFFF.
// 11.4: RSTCAL and CAL are cleared by the hardware; the calibration takes t_CAL, 83 ADCCLK
// cycles (datasheet), 166 core cycles at ADCCLK = HCLK / 2.
TEST(ProbeAdc, ResetValuesAndCalibration) {
  Probe probe;
  ASSERT_EQ(probe.word("g_done"), 1u);
  EXPECT_EQ(probe.word("g_gated"), 0u);
  EXPECT_EQ(probe.word("g_reset", 0), 0u);
  EXPECT_EQ(probe.word("g_reset", 1), 0u);
  EXPECT_EQ(probe.word("g_reset", 2), 0xFFFu);
  EXPECT_EQ(probe.word("g_reset", 3), 0u);
  EXPECT_EQ(probe.word("g_rstcal"), 0u);
  EXPECT_GE(probe.word("g_calibration"), 166u);
  EXPECT_LE(probe.word("g_calibration"), 166u + 24u) << "the poll loop's granularity";
}

// 11.6: T_CONV = 239.5 + 12.5 = 252 ADCCLK cycles, 504 core cycles; 11.5 right alignment,
// then left (15:4); reading DR clears EOC (11.12.1).
TEST(ProbeAdc, SingleConversionTimeValueAndAlignment) {
  Probe probe;
  EXPECT_GE(probe.word("g_single", 0), 504u);
  EXPECT_LE(probe.word("g_single", 0), 504u + 24u);
  EXPECT_EQ(probe.word("g_single", 1), ideal_code(kPa1));
  EXPECT_EQ(probe.word("g_single", 2) & 0x2u, 0u);
  EXPECT_EQ(probe.word("g_left"), ideal_code(kPa1) << 4);
}

// 11.5: EOC with EOCIE raises ADC1_2 (IRQ 18); 11.3.5: a result above HTR sets AWD.
TEST(ProbeAdc, EndOfConversionInterruptAndAnalogWatchdog) {
  Probe probe;
  EXPECT_EQ(probe.word("g_irq", 0) & 0x2u, 0x2u);
  EXPECT_EQ(probe.word("g_irq", 1), ideal_code(kPa1));
  EXPECT_EQ(probe.word("g_irq", 2) & 0x2u, 0u);
  EXPECT_EQ(probe.word("g_awd"), 0x3u) << "AWD and EOC";
}

// 11.10 and the datasheet: V_SENSE at 25 degrees C 1.34-1.52 V, V_REFINT 1.16-1.24 V; with
// JL = 1 the injected group is JSQ3 then JSQ4, into JDR1 and JDR2 (11.12.12); JEOC alone.
TEST(ProbeAdc, TemperatureSensorAndInternalReference) {
  Probe probe;
  EXPECT_GE(probe.word("g_internal", 0), ideal_code(1.34));
  EXPECT_LE(probe.word("g_internal", 0), ideal_code(1.52));
  EXPECT_GE(probe.word("g_internal", 1), ideal_code(1.16));
  EXPECT_LE(probe.word("g_internal", 1), ideal_code(1.24));
  EXPECT_EQ(probe.word("g_internal", 2), 0x4u);
}

// 11.9.2: in regular simultaneous mode ADC1's DR holds ADC2's result in 31:16, its own in
// 15:0, and ADC2 has converted too.
TEST(ProbeAdc, RegularSimultaneousDualMode) {
  Probe probe;
  EXPECT_EQ(probe.word("g_dual", 0), ideal_code(kPa4) << 16 | ideal_code(kPa1));
  EXPECT_EQ(probe.word("g_dual", 1), 0x2u);
}

// 11.8: in scan mode with DMA each result goes out as DR takes it, channel 1 (13.3.7).
TEST(ProbeAdc, ScanResultsMovedByDma) {
  Probe probe;
  EXPECT_EQ(probe.word("g_dma"), ideal_code(kPa4) << 16 | ideal_code(kPa1));
}

// The vector table's ADC1_2 entry: both converters request IRQ 18, and while ADC1's EOC with
// EOCIE stands, ADC2's request dropping leaves it pending.
TEST(ProbeAdc, BothConvertersShareTheirInterrupt) {
  Probe probe;
  EXPECT_EQ(probe.word("g_shared", 0), 1u << 18);
  EXPECT_EQ(probe.word("g_shared", 1), 0u);
}

}  // namespace
}  // namespace sim
