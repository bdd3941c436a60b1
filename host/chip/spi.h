// The serial peripheral interfaces SPI1 and SPI2 as masters (RM0008 chapter 25): the transmit
// buffer and the shift register, frames of 8 or 16 bits at PCLK / 2^(BR + 1), TXE, RXNE, BSY,
// OVR and MODF with their interrupt, and the hardware CRC.
//
// Nothing is attached to the pins: MISO idles high, so a frame reads all ones, unless the board
// loops MOSI back to MISO. A frame is one event.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Spi final : public RegisterBlock<Spi> {
 public:
  // RM0008 25.5 register map.
  static constexpr std::uint32_t kCr1 = 0x00;
  static constexpr std::uint32_t kCr2 = 0x04;
  static constexpr std::uint32_t kSr = 0x08;
  static constexpr std::uint32_t kDr = 0x0C;
  static constexpr std::uint32_t kCrcpr = 0x10;
  static constexpr std::uint32_t kRxcrcr = 0x14;
  static constexpr std::uint32_t kTxcrcr = 0x18;

  // CR1
  static constexpr std::uint32_t kMstr = 1u << 2;
  static constexpr unsigned kBrShift = 3;
  static constexpr std::uint32_t kSpe = 1u << 6;
  static constexpr std::uint32_t kLsbfirst = 1u << 7;
  static constexpr std::uint32_t kSsi = 1u << 8;
  static constexpr std::uint32_t kSsm = 1u << 9;
  static constexpr std::uint32_t kRxonly = 1u << 10;
  static constexpr std::uint32_t kDff = 1u << 11;
  static constexpr std::uint32_t kCrcnext = 1u << 12;
  static constexpr std::uint32_t kCrcen = 1u << 13;
  // CR2
  static constexpr std::uint32_t kErrie = 1u << 5;
  static constexpr std::uint32_t kRxneie = 1u << 6;
  static constexpr std::uint32_t kTxeie = 1u << 7;
  // SR
  static constexpr std::uint32_t kRxne = 1u << 0;
  static constexpr std::uint32_t kTxe = 1u << 1;
  static constexpr std::uint32_t kCrcerr = 1u << 4;
  static constexpr std::uint32_t kModf = 1u << 5;
  static constexpr std::uint32_t kOvr = 1u << 6;
  static constexpr std::uint32_t kBsy = 1u << 7;

  Spi() { reset(); }

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  Picos next_event() const override { return frame_end_; }
  void advance(Picos now) override;
  void set_clock(std::uint32_t hz, Picos now) override;
  void reset() override;
  Line<bool>* interrupt(unsigned index) override { return index == 0 ? &irq_ : nullptr; }
  bool interrupt_level(unsigned index) const override { return index == 0 && irq_wanted(); }

  // MOSI wired to MISO: each frame receives what it sends.
  void set_loopback(bool on) { loopback_ = on; }
  bool loopback() const { return loopback_; }

  // The CRC of `bits` (8 or 16) of `frame` appended to `crc`, most significant bit first, with
  // the polynomial `polynomial` (RM0008 25.3.6).
  static std::uint32_t crc_step(std::uint32_t crc, std::uint32_t frame, unsigned bits,
                                std::uint32_t polynomial);

  static const RegisterTable<Spi, 7> kRegisters;

 private:
  bool irq_wanted() const;
  void update_irq();
  bool master_enabled() const { return (cr1_ & (kSpe | kMstr)) == (kSpe | kMstr); }
  unsigned frame_bits() const { return (cr1_ & kDff) ? 16 : 8; }
  std::uint32_t frame_mask() const { return (cr1_ & kDff) ? 0xFFFFu : 0xFFu; }
  void start_frame(Picos now);
  void end_frame(Picos now);

  std::uint32_t read_sr(Picos now);
  std::uint32_t read_dr(Picos now);
  void write_cr1(std::uint32_t word, Picos now);
  void write_sr(std::uint32_t word, Picos now);
  void write_dr(std::uint32_t word, Picos now);

  std::uint32_t cr1_;
  std::uint32_t cr2_;
  std::uint32_t sr_;
  std::uint32_t dr_;  // the receive buffer
  std::uint32_t crcpr_;
  std::uint32_t rxcrcr_;
  std::uint32_t txcrcr_;

  std::uint32_t tx_buffer_ = 0;
  bool tx_full_ = false;        // a frame waits in the transmit buffer
  std::uint32_t shifting_ = 0;  // the frame in the shift register
  bool crc_frame_ = false;      // the frame shifting is TXCRCR, sent for CRCNEXT
  bool ovr_armed_ = false;      // DR read while OVR: the next SR read clears it
  bool modf_armed_ = false;     // SR read while MODF: the next CR1 write clears it
  Picos frame_end_ = kNever;
  std::uint32_t clock_hz_ = 0;
  bool loopback_ = false;
  bool irq_level_ = false;
  Line<bool> irq_;
};

}  // namespace sim
