#include "chip/i2c.h"

namespace sim {

namespace {

constexpr std::uint32_t kCr1Writable = 0xBFFBu;
constexpr std::uint32_t kEvents = I2c::kSb | I2c::kAddr | I2c::kAdd10 | I2c::kStopf | I2c::kBtf;

}  // namespace

// SR1's error flags are cleared by writing 0; SR2 is read-only (RM0008 26.6).
constexpr RegisterTable<I2c, 9> I2c::kRegisters{{{
    {kCr1, 0, kCr1Writable, &I2c::cr1_, nullptr, &I2c::write_cr1},
    {kCr2, 0, 0x1F3Fu, &I2c::cr2_},
    {kOar1, 0, 0x83FFu, &I2c::oar1_},
    {kOar2, 0, 0xFFu, &I2c::oar2_},
    {kDr, 0, 0xFFu, &I2c::dr_, nullptr, &I2c::write_dr},
    {kSr1, 0, kErrors, &I2c::sr1_, &I2c::read_sr1, &I2c::write_sr1},
    {kSr2, 0, 0, &I2c::sr2_, &I2c::read_sr2},
    {kCcr, 0, 0xCFFFu, &I2c::ccr_},
    {kTrise, 0x0002, 0x3Fu, &I2c::trise_},
}}};
static_assert(I2c::kRegisters.well_formed());

void I2c::reset() {
  kRegisters.reset(*this);
  phase_ = Phase::kIdle;
  phase_end_ = kNever;
  sb_read_ = false;
  irq_levels_ = 0;
}

std::uint32_t I2c::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  const std::uint32_t value = RegisterBlock<I2c>::read(offset, size, now);
  update_irq();
  return value;
}

void I2c::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  advance(now);
  RegisterBlock<I2c>::write(offset, value, size, now);
  update_irq();
}

void I2c::set_clock(std::uint32_t hz, Picos now) {
  advance(now);
  clock_hz_ = hz;
}

// Standard mode: SCL high and low each CCR periods of PCLK1. Fast mode: low twice high
// (DUTY 0, 3 x CCR in all) or 16/9 of it (DUTY 1, 25 x CCR) (26.6.8).
std::uint32_t I2c::scl_period_cycles() const {
  const std::uint32_t ccr = ccr_ & 0xFFFu;
  if (!(ccr_ & kFs)) return 2 * ccr;
  return (ccr_ & kDuty) ? 25 * ccr : 3 * ccr;
}

// The event interrupt: SB, ADDR, ADD10, STOPF, BTF with ITEVTEN, TxE and RxNE with ITBUFEN
// too; the error interrupt: an error flag with ITERREN (26.4).
bool I2c::line_wanted(unsigned index) const {
  if (index == 0) {
    if (!(cr2_ & kItevten)) return false;
    return (sr1_ & kEvents) != 0 || ((cr2_ & kItbufen) && (sr1_ & (kTxe | kRxne)));
  }
  return index == 1 && (cr2_ & kIterren) && (sr1_ & kErrors);
}

void I2c::update_irq() {
  for (unsigned i = 0; i < kIrqLines; ++i) {
    const bool level = line_wanted(i);
    if (level == (((irq_levels_ >> i) & 1u) != 0)) continue;
    irq_levels_ = static_cast<std::uint8_t>(irq_levels_ ^ (1u << i));
    irq_[i](level);
  }
}

// A condition or a byte on the bus lasts `periods` SCL periods; without SCL (no PCLK1, CCR 0)
// the bus does not move.
void I2c::begin(Phase phase, unsigned periods, Picos now) {
  phase_ = phase;
  const std::uint64_t cycles = std::uint64_t{periods} * scl_period_cycles();
  phase_end_ = clock_hz_ != 0 && cycles != 0 ? now + cycles_to_picos(cycles, clock_hz_) : kNever;
}

void I2c::go_idle() {
  phase_ = Phase::kIdle;
  phase_end_ = kNever;
  sr2_ &= ~(kMsl | kBusy | kTra);
}

void I2c::advance(Picos now) {
  while (phase_end_ <= now) finish_phase(phase_end_);
  update_irq();
}

// The start condition sets SB and makes the interface master (MSL, BUSY); the address byte,
// which no device acknowledges, ends with AF (26.3.3, 26.6.6); the stop condition frees the
// bus and clears STOP (26.6.1).
void I2c::finish_phase(Picos now) {
  phase_end_ = kNever;
  switch (phase_) {
    case Phase::kStarting:
      cr1_ &= ~kStart;
      sr1_ |= kSb;
      sr2_ |= kMsl | kBusy;
      phase_ = Phase::kStartSent;
      break;
    case Phase::kAddress:
      sr1_ |= kAf;
      phase_ = Phase::kNacked;
      if (cr1_ & kStop) begin(Phase::kStopping, 1, now);
      if (cr1_ & kStart) begin(Phase::kStarting, 1, now);
      break;
    case Phase::kStopping:
      cr1_ &= ~kStop;
      go_idle();
      break;
    default:
      break;
  }
}

// SB is cleared by a read of SR1 then a write of DR (26.6.6).
std::uint32_t I2c::read_sr1(Picos /*now*/) {
  sb_read_ = (sr1_ & kSb) != 0;
  return sr1_;
}

std::uint32_t I2c::read_sr2(Picos /*now*/) {
  return sr2_;
}

void I2c::write_sr1(std::uint32_t word, Picos /*now*/) {
  sr1_ &= word | ~kErrors;
}

// The address byte goes out once SB is cleared; its eight bits and the acknowledge bit take
// nine SCL periods. Its bit 0 (read/write) makes the master a receiver or a transmitter.
void I2c::write_dr(std::uint32_t word, Picos now) {
  dr_ = word & 0xFFu;
  if (!(sr1_ & kSb) || !sb_read_) return;
  sr1_ &= ~kSb;
  sb_read_ = false;
  sr2_ = (dr_ & 1u) ? sr2_ & ~kTra : sr2_ | kTra;
  begin(Phase::kAddress, 9, now);
}

// PE cleared, or SWRST set, stops everything; START sends a start condition once the bus is
// free (or a repeated one after a byte), STOP a stop condition after the byte under way.
void I2c::write_cr1(std::uint32_t word, Picos now) {
  if (word & kSwrst) {
    reset();
    cr1_ = kSwrst;
    return;
  }
  cr1_ = word;
  if (!(cr1_ & kPe)) {
    cr1_ &= ~(kStart | kStop);
    sr1_ = 0;
    go_idle();
    return;
  }
  if (phase_ == Phase::kAddress) return;  // both wait for the byte's end
  if (cr1_ & kStop) {
    if (phase_ == Phase::kIdle) {
      cr1_ &= ~kStop;
    } else if (phase_ != Phase::kStopping) {
      sr1_ &= ~kSb;
      begin(Phase::kStopping, 1, now);
    }
    return;
  }
  if ((cr1_ & kStart) && phase_ != Phase::kStarting) begin(Phase::kStarting, 1, now);
}

}  // namespace sim
