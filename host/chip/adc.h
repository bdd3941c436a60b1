// The 12-bit analog-to-digital converters ADC1 and ADC2 (RM0008 chapter 11): power-up and
// calibration, the regular and injected groups in single, continuous, scan and discontinuous
// modes, sample times on ADCCLK, alignment, the analog watchdog, software and external triggers,
// and ADC1's temperature sensor, V_REFINT and the simultaneous dual modes.
//
// A conversion is one event: the model knows when the one under way ends and does nothing
// between. The voltages on its 18 inputs are set from outside (the board, from the pins).
#pragma once

#include <array>
#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Adc final : public RegisterBlock<Adc> {
 public:
  enum class Kind : std::uint8_t { kAdc1, kAdc2 };

  // RM0008 11.12 register map.
  static constexpr std::uint32_t kSr = 0x00;
  static constexpr std::uint32_t kCr1 = 0x04;
  static constexpr std::uint32_t kCr2 = 0x08;
  static constexpr std::uint32_t kSmpr1 = 0x0C;
  static constexpr std::uint32_t kSmpr2 = 0x10;
  static constexpr std::uint32_t kJofr1 = 0x14;  // JOFR2-4 at 4-byte steps
  static constexpr std::uint32_t kHtr = 0x24;
  static constexpr std::uint32_t kLtr = 0x28;
  static constexpr std::uint32_t kSqr1 = 0x2C;
  static constexpr std::uint32_t kSqr2 = 0x30;
  static constexpr std::uint32_t kSqr3 = 0x34;
  static constexpr std::uint32_t kJsqr = 0x38;
  static constexpr std::uint32_t kJdr1 = 0x3C;  // JDR2-4 at 4-byte steps
  static constexpr std::uint32_t kDr = 0x4C;

  // SR
  static constexpr std::uint32_t kAwd = 1u << 0;
  static constexpr std::uint32_t kEoc = 1u << 1;
  static constexpr std::uint32_t kJeoc = 1u << 2;
  static constexpr std::uint32_t kJstrt = 1u << 3;
  static constexpr std::uint32_t kStrt = 1u << 4;
  // CR1
  static constexpr std::uint32_t kEocie = 1u << 5;
  static constexpr std::uint32_t kAwdie = 1u << 6;
  static constexpr std::uint32_t kJeocie = 1u << 7;
  static constexpr std::uint32_t kScan = 1u << 8;
  static constexpr std::uint32_t kAwdsgl = 1u << 9;
  static constexpr std::uint32_t kJauto = 1u << 10;
  static constexpr std::uint32_t kDiscen = 1u << 11;
  static constexpr std::uint32_t kJdiscen = 1u << 12;
  static constexpr unsigned kDiscnumShift = 13;
  static constexpr unsigned kDualmodShift = 16;
  static constexpr std::uint32_t kJawden = 1u << 22;
  static constexpr std::uint32_t kAwden = 1u << 23;
  // CR2
  static constexpr std::uint32_t kAdon = 1u << 0;
  static constexpr std::uint32_t kCont = 1u << 1;
  static constexpr std::uint32_t kCal = 1u << 2;
  static constexpr std::uint32_t kRstcal = 1u << 3;
  static constexpr std::uint32_t kDma = 1u << 8;
  static constexpr std::uint32_t kAlign = 1u << 11;
  static constexpr unsigned kJextselShift = 12;
  static constexpr std::uint32_t kJexttrig = 1u << 15;
  static constexpr unsigned kExtselShift = 17;
  static constexpr std::uint32_t kExttrig = 1u << 20;
  static constexpr std::uint32_t kJswstart = 1u << 21;
  static constexpr std::uint32_t kSwstart = 1u << 22;
  static constexpr std::uint32_t kTsvrefe = 1u << 23;
  // EXTSEL and JEXTSEL 111: the software start bit is the trigger.
  static constexpr unsigned kSoftwareTrigger = 7;

  static constexpr unsigned kChannels = 18;
  static constexpr unsigned kTemperatureChannel = 16;
  static constexpr unsigned kVrefintChannel = 17;
  // Datasheet typical values: V_SENSE at 25 degrees C, the internal reference.
  static constexpr double kV25 = 1.43;
  static constexpr double kVrefint = 1.20;
  static constexpr double kDefaultVdda = 3.3;
  // Datasheet: t_STAB, power-up time (1 us at most), and t_CAL, 83 ADCCLK periods.
  static constexpr Picos kStabilisation = kPicosPerMicro;
  static constexpr unsigned kCalibrationCycles = 83;

  Adc() : Adc(Kind::kAdc1) {}
  explicit Adc(Kind kind) : kind_(kind) { reset(); }

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  Picos next_event() const override;
  void advance(Picos now) override;
  void set_clock(std::uint32_t hz, Picos now) override;
  void reset() override;
  Line<bool>* interrupt(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
  bool interrupt_level(unsigned index) const override { return index == 0 && irq_wanted(); }
  // ADC1's DMA request: each new regular result while CR2.DMA is set (RM0008 11.8); ADC2 has
  // none of its own.
  static constexpr unsigned kDmaRegular = 0;
  Line<bool, Picos>* dma_request(unsigned index) override {
    return index == kDmaRegular ? &dma_ : nullptr;
  }
  bool dma_request_level(unsigned index) const override;

  // The voltage on input `channel` (0-15 from the pins; 16 and 17 are ADC1's own sources).
  void set_input(unsigned channel, double volts);
  void set_vdda(double volts) { vdda_ = volts; }
  double vdda() const { return vdda_; }
  // The 12-bit code the input's voltage converts to now.
  std::uint16_t code(unsigned channel) const;

  // An external trigger's rising edge: `source` is EXTSEL's (regular) or JEXTSEL's
  // (injected) number for it (RM0008 tables 69 and 70).
  void trigger(bool injected, unsigned source, Picos now);
  // Dual mode, the slave's side: ADC1 starts this ADC's group with its own.
  void start_by_master(bool injected, Picos now);
  // Dual mode, the master's side: ADC2's regular data, kept in DR's upper half.
  void set_slave_data(std::uint16_t data) { slave_data_ = data; }

  // ADC1 in a simultaneous dual mode starts ADC2's group with its own (regular: false).
  Line<bool, Picos> master_started;
  // Each new regular result in DR (for the master's DR and the DMA request).
  Line<std::uint16_t, Picos> regular_converted;

  static const RegisterTable<Adc, 20> kRegisters;

 private:
  enum class Group : std::uint8_t { kNone, kRegular, kInjected };

  bool powered() const { return (cr2_ & kAdon) != 0; }
  bool irq_wanted() const;
  void update_irq();
  void update_dma(Picos now);
  unsigned dual_mode() const { return kind_ == Kind::kAdc1 ? (cr1_ >> kDualmodShift) & 0xFu : 0; }
  bool regular_simultaneous() const;
  bool injected_simultaneous() const;
  unsigned regular_length() const { return ((sqr1_ >> 20) & 0xFu) + 1; }
  unsigned injected_length() const { return ((jsqr_ >> 20) & 0x3u) + 1; }
  unsigned regular_channel(unsigned index) const;
  unsigned injected_channel(unsigned index) const;
  Picos conversion_time(unsigned channel) const;
  // JOFRx and JDRx, x = index + 1.
  std::uint32_t jofr(unsigned index) const;
  std::uint32_t& jdr(unsigned index);

  std::uint32_t read_dr(Picos now);
  void write_sr(std::uint32_t word, Picos now);
  void write_cr1(std::uint32_t word, Picos now);
  void write_cr2(std::uint32_t word, Picos now);

  // adc_convert.cpp: the conversions.
  void start_regular(Picos now);
  void start_injected(Picos now);
  void begin(Group group, Picos now);
  void finish(Picos now);
  void finish_regular(unsigned channel, std::uint16_t value, Picos now);
  void finish_injected(unsigned channel, std::uint16_t value, Picos now);
  void next_after_regular(Picos now);
  void watch(unsigned channel, std::uint16_t value, bool injected);
  void power_down();

  Kind kind_;
  std::uint32_t sr_;
  std::uint32_t cr1_;
  std::uint32_t cr2_;
  std::uint32_t smpr1_;
  std::uint32_t smpr2_;
  std::uint32_t jofr1_;
  std::uint32_t jofr2_;
  std::uint32_t jofr3_;
  std::uint32_t jofr4_;
  std::uint32_t htr_;
  std::uint32_t ltr_;
  std::uint32_t sqr1_;
  std::uint32_t sqr2_;
  std::uint32_t sqr3_;
  std::uint32_t jsqr_;
  std::uint32_t jdr1_;
  std::uint32_t jdr2_;
  std::uint32_t jdr3_;
  std::uint32_t jdr4_;
  std::uint32_t dr_;

  std::array<double, kChannels> inputs_{};
  double vdda_ = kDefaultVdda;
  std::uint32_t clock_hz_ = 0;
  std::uint16_t slave_data_ = 0;

  Picos ready_at_ = 0;  // end of t_STAB after ADON
  Picos calibration_end_ = kNever;
  Picos conversion_end_ = kNever;
  Group converting_ = Group::kNone;
  unsigned channel_ = 0;          // the channel being converted
  unsigned regular_index_ = 0;    // next position in the regular sequence
  unsigned injected_index_ = 0;   // next position in the injected sequence
  unsigned burst_left_ = 0;       // discontinuous mode: conversions left of this trigger's run
  bool regular_pending_ = false;  // a regular conversion to resume after the injected group
  bool result_unread_ = false;    // a regular result DR holds that no one has read
  bool irq_level_ = false;
  bool dma_level_ = false;
  Line<bool> irq_;
  Line<bool, Picos> dma_;
};

}  // namespace sim
