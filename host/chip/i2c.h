// The I2C interfaces I2C1 and I2C2 as masters (RM0008 chapter 26): the start condition, the
// address byte and the stop condition at the SCL rate CCR sets, SB, AF, MSL, BUSY and the
// event and error interrupts.
//
// Nothing is attached to the bus: no address is acknowledged, so an address byte ends with AF
// and the master must send a stop. Each condition and byte on the bus is one event.
#pragma once

#include <array>
#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class I2c final : public RegisterBlock<I2c> {
 public:
  // RM0008 26.6 register map.
  static constexpr std::uint32_t kCr1 = 0x00;
  static constexpr std::uint32_t kCr2 = 0x04;
  static constexpr std::uint32_t kOar1 = 0x08;
  static constexpr std::uint32_t kOar2 = 0x0C;
  static constexpr std::uint32_t kDr = 0x10;
  static constexpr std::uint32_t kSr1 = 0x14;
  static constexpr std::uint32_t kSr2 = 0x18;
  static constexpr std::uint32_t kCcr = 0x1C;
  static constexpr std::uint32_t kTrise = 0x20;

  // CR1
  static constexpr std::uint32_t kPe = 1u << 0;
  static constexpr std::uint32_t kStart = 1u << 8;
  static constexpr std::uint32_t kStop = 1u << 9;
  static constexpr std::uint32_t kSwrst = 1u << 15;
  // CR2
  static constexpr std::uint32_t kIterren = 1u << 8;
  static constexpr std::uint32_t kItevten = 1u << 9;
  static constexpr std::uint32_t kItbufen = 1u << 10;
  // SR1
  static constexpr std::uint32_t kSb = 1u << 0;
  static constexpr std::uint32_t kAddr = 1u << 1;
  static constexpr std::uint32_t kBtf = 1u << 2;
  static constexpr std::uint32_t kAdd10 = 1u << 3;
  static constexpr std::uint32_t kStopf = 1u << 4;
  static constexpr std::uint32_t kRxne = 1u << 6;
  static constexpr std::uint32_t kTxe = 1u << 7;
  static constexpr std::uint32_t kAf = 1u << 10;
  static constexpr std::uint32_t kErrors = 0xDF00u;  // BERR ARLO AF OVR PECERR TIMEOUT SMBALERT
  // SR2
  static constexpr std::uint32_t kMsl = 1u << 0;
  static constexpr std::uint32_t kBusy = 1u << 1;
  static constexpr std::uint32_t kTra = 1u << 2;
  // CCR
  static constexpr std::uint32_t kDuty = 1u << 14;
  static constexpr std::uint32_t kFs = 1u << 15;

  // Line 0 the event interrupt, line 1 the error interrupt.
  static constexpr unsigned kIrqLines = 2;

  I2c() { reset(); }

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  Picos next_event() const override { return phase_end_; }
  void advance(Picos now) override;
  void set_clock(std::uint32_t hz, Picos now) override;
  void reset() override;
  Line<bool>* interrupt(unsigned index) override {
    return index < kIrqLines ? &irq_[index] : nullptr;
  }
  bool interrupt_level(unsigned index) const override { return line_wanted(index); }

  // One SCL period in PCLK1 cycles, as CCR sets it (RM0008 26.6.8); 0 when CCR is 0.
  std::uint32_t scl_period_cycles() const;

  static const RegisterTable<I2c, 9> kRegisters;

 private:
  enum class Phase : std::uint8_t { kIdle, kStarting, kStartSent, kAddress, kNacked, kStopping };

  bool line_wanted(unsigned index) const;
  void update_irq();
  void begin(Phase phase, unsigned periods, Picos now);
  void finish_phase(Picos now);
  void go_idle();

  std::uint32_t read_sr1(Picos now);
  std::uint32_t read_sr2(Picos now);
  void write_cr1(std::uint32_t word, Picos now);
  void write_dr(std::uint32_t word, Picos now);
  void write_sr1(std::uint32_t word, Picos now);

  std::uint32_t cr1_;
  std::uint32_t cr2_;
  std::uint32_t oar1_;
  std::uint32_t oar2_;
  std::uint32_t dr_;
  std::uint32_t sr1_;
  std::uint32_t sr2_;
  std::uint32_t ccr_;
  std::uint32_t trise_;

  Phase phase_ = Phase::kIdle;
  Picos phase_end_ = kNever;
  bool sb_read_ = false;  // SR1 read with SB set: the DR write that follows clears SB
  std::uint32_t clock_hz_ = 0;
  std::uint8_t irq_levels_ = 0;
  std::array<Line<bool>, kIrqLines> irq_;
};

}  // namespace sim
