// The ADC's registers, its inputs and its interrupt.
#include "chip/adc.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr std::uint32_t kSrFlags = 0x1Fu;
// CR1: DUALMOD (19:16) exists on ADC1 alone (RM0008 11.12.2).
constexpr std::uint32_t kCr1Writable = 0x00CF'FFFFu;
constexpr std::uint32_t kCr1WritableAdc2 = 0x00C0'FFFFu;
constexpr std::uint32_t kCr2Writable = 0x00FE'F90Fu;

}  // namespace

// SR's flags are cleared by writing 0 (rc_w0); DR and the JDRs are read-only.
constexpr RegisterTable<Adc, 20> Adc::kRegisters{{{
    {kSr, 0, kSrFlags, &Adc::sr_, nullptr, &Adc::write_sr},
    {kCr1, 0, kCr1Writable, &Adc::cr1_, nullptr, &Adc::write_cr1},
    {kCr2, 0, kCr2Writable, &Adc::cr2_, nullptr, &Adc::write_cr2},
    {kSmpr1, 0, 0x00FF'FFFFu, &Adc::smpr1_},
    {kSmpr2, 0, 0x3FFF'FFFFu, &Adc::smpr2_},
    {kJofr1, 0, 0xFFFu, &Adc::jofr1_},
    {kJofr1 + 4, 0, 0xFFFu, &Adc::jofr2_},
    {kJofr1 + 8, 0, 0xFFFu, &Adc::jofr3_},
    {kJofr1 + 12, 0, 0xFFFu, &Adc::jofr4_},
    {kHtr, 0xFFF, 0xFFFu, &Adc::htr_},
    {kLtr, 0, 0xFFFu, &Adc::ltr_},
    {kSqr1, 0, 0x00FF'FFFFu, &Adc::sqr1_},
    {kSqr2, 0, 0x3FFF'FFFFu, &Adc::sqr2_},
    {kSqr3, 0, 0x3FFF'FFFFu, &Adc::sqr3_},
    {kJsqr, 0, 0x003F'FFFFu, &Adc::jsqr_},
    {kJdr1, 0, 0, &Adc::jdr1_},
    {kJdr1 + 4, 0, 0, &Adc::jdr2_},
    {kJdr1 + 8, 0, 0, &Adc::jdr3_},
    {kJdr1 + 12, 0, 0, &Adc::jdr4_},
    {kDr, 0, 0, &Adc::dr_, &Adc::read_dr},
}}};
static_assert(Adc::kRegisters.well_formed());

void Adc::reset() {
  kRegisters.reset(*this);
  ready_at_ = 0;
  calibration_end_ = kNever;
  conversion_end_ = kNever;
  converting_ = Group::kNone;
  channel_ = 0;
  regular_index_ = 0;
  injected_index_ = 0;
  burst_left_ = 0;
  regular_pending_ = false;
  slave_data_ = 0;
  result_unread_ = false;
  irq_level_ = false;
  dma_level_ = false;
}

std::uint32_t Adc::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  const std::uint32_t value = RegisterBlock<Adc>::read(offset, size, now);
  update_dma(now);
  return value;
}

void Adc::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  advance(now);
  RegisterBlock<Adc>::write(offset, value, size, now);
  update_irq();
  update_dma(now);
}

bool Adc::dma_request_level(unsigned index) const {
  return index == kDmaRegular && kind_ == Kind::kAdc1 && (cr2_ & kDma) && result_unread_;
}

void Adc::update_dma(Picos now) {
  const bool level = dma_request_level(kDmaRegular);
  if (level == dma_level_) return;
  dma_level_ = level;
  dma_(level, now);
}

void Adc::set_clock(std::uint32_t hz, Picos now) {
  advance(now);
  clock_hz_ = hz;
  // Without ADCCLK nothing converts: a conversion or calibration under way stops.
  if (hz == 0) {
    calibration_end_ = kNever;
    conversion_end_ = kNever;
    converting_ = Group::kNone;
  }
}

void Adc::set_input(unsigned channel, double volts) {
  if (channel < kChannels) inputs_[channel] = volts;
}

// The ideal 12-bit transfer: V_REF+ (tied to V_DDA on this package) divided into 4096 steps,
// the first code change half a step above 0, clamped to the range. ADC1's inputs 16 and 17
// see the sensor and the reference only while TSVREFE is set; ADC2's are not connected.
std::uint16_t Adc::code(unsigned channel) const {
  double volts = channel < kChannels ? inputs_[channel] : 0.0;
  if (channel == kTemperatureChannel || channel == kVrefintChannel) {
    const bool connected = kind_ == Kind::kAdc1 && (cr2_ & kTsvrefe) != 0;
    volts = !connected ? 0.0 : channel == kTemperatureChannel ? kV25 : kVrefint;
  }
  if (!(vdda_ > 0.0) || !std::isfinite(volts)) return 0;
  const double steps = std::round(volts / vdda_ * 4096.0);
  return static_cast<std::uint16_t>(std::clamp(steps, 0.0, 4095.0));
}

// EOC, JEOC and AWD, each with its enable, share the one line (RM0008 11.5).
bool Adc::irq_wanted() const {
  return ((sr_ & kEoc) && (cr1_ & kEocie)) || ((sr_ & kJeoc) && (cr1_ & kJeocie)) ||
         ((sr_ & kAwd) && (cr1_ & kAwdie));
}

void Adc::update_irq() {
  const bool level = irq_wanted();
  if (level == irq_level_) return;
  irq_level_ = level;
  irq_(level);
}

// DUALMOD (RM0008 11.12.2): the combined modes 0001, 0010, 0011 and 0100 start the groups
// they name together; 0101 and 0110 are the simultaneous modes alone.
bool Adc::regular_simultaneous() const {
  const unsigned mode = dual_mode();
  return mode == 1 || mode == 2 || mode == 6;
}

bool Adc::injected_simultaneous() const {
  const unsigned mode = dual_mode();
  return mode == 1 || mode == 3 || mode == 4 || mode == 5;
}

// SQ1-SQ6 in SQR3, SQ7-SQ12 in SQR2, SQ13-SQ16 in SQR1, five bits each (RM0008 11.12.9-11).
unsigned Adc::regular_channel(unsigned index) const {
  const std::uint32_t reg = index < 6 ? sqr3_ : index < 12 ? sqr2_ : sqr1_;
  return (reg >> (5 * (index % 6))) & 0x1Fu;
}

// With JL + 1 conversions, the sequence is the last JL + 1 of JSQ1-JSQ4 (RM0008 11.12.12):
// JL = 0 converts JSQ4 alone, whose result goes to JDR1.
unsigned Adc::injected_channel(unsigned index) const {
  const unsigned position = 4 - injected_length() + index;
  return (jsqr_ >> (5 * position)) & 0x1Fu;
}

// T_CONV = sampling time + 12.5 ADCCLK cycles (RM0008 11.6); SMPx gives 1.5 to 239.5 cycles.
// Counted in half cycles, exactly.
Picos Adc::conversion_time(unsigned channel) const {
  static constexpr std::uint32_t kSampleHalfCycles[8] = {3, 15, 27, 57, 83, 111, 143, 479};
  const std::uint32_t smpr = channel < 10 ? smpr2_ : smpr1_;
  const unsigned smp = (smpr >> (3 * (channel % 10))) & 0x7u;
  return cycles_to_picos(kSampleHalfCycles[smp] + 25, 2ULL * clock_hz_);
}

// In a dual mode ADC1's DR holds ADC2's regular data in its upper half (RM0008 11.12.14).
// Reading DR clears EOC (11.12.1).
std::uint32_t Adc::read_dr(Picos /*now*/) {
  sr_ &= ~kEoc;
  result_unread_ = false;
  update_irq();
  const std::uint32_t upper = dual_mode() != 0 ? std::uint32_t{slave_data_} << 16 : 0;
  return (dr_ & 0xFFFFu) | upper;
}

void Adc::write_sr(std::uint32_t word, Picos /*now*/) {
  sr_ &= word | ~kSrFlags;
}

void Adc::write_cr1(std::uint32_t word, Picos /*now*/) {
  cr1_ = word & (kind_ == Kind::kAdc1 ? kCr1Writable : kCr1WritableAdc2);
}

}  // namespace sim
