#include "chip/spi.h"

namespace sim {

namespace {

constexpr std::uint32_t kCr2Writable = 0xE7u;  // RXDMAEN, TXDMAEN, SSOE, ERRIE, RXNEIE, TXEIE

}  // namespace

// SR's CRCERR is cleared by writing 0; the other flags follow the transfers. RXCRCR and
// TXCRCR are read-only (RM0008 25.5).
constexpr RegisterTable<Spi, 7> Spi::kRegisters{{{
    {kCr1, 0, 0xFFFFu, &Spi::cr1_, nullptr, &Spi::write_cr1},
    {kCr2, 0, kCr2Writable, &Spi::cr2_},
    {kSr, kTxe, kCrcerr, &Spi::sr_, &Spi::read_sr, &Spi::write_sr},
    {kDr, 0, 0xFFFFu, nullptr, &Spi::read_dr, &Spi::write_dr},
    {kCrcpr, 0x0007, 0xFFFFu, &Spi::crcpr_},
    {kRxcrcr, 0, 0, &Spi::rxcrcr_},
    {kTxcrcr, 0, 0, &Spi::txcrcr_},
}}};
static_assert(Spi::kRegisters.well_formed());

void Spi::reset() {
  kRegisters.reset(*this);
  dr_ = 0;
  tx_buffer_ = 0;
  tx_full_ = false;
  shifting_ = 0;
  crc_frame_ = false;
  ovr_armed_ = false;
  frame_end_ = kNever;
  irq_level_ = false;
}

std::uint32_t Spi::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  const std::uint32_t value = RegisterBlock<Spi>::read(offset, size, now);
  update_irq();
  return value;
}

void Spi::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  advance(now);
  RegisterBlock<Spi>::write(offset, value, size, now);
  update_irq();
}

void Spi::set_clock(std::uint32_t hz, Picos now) {
  advance(now);
  clock_hz_ = hz;
}

std::uint32_t Spi::crc_step(std::uint32_t crc, std::uint32_t frame, unsigned bits,
                            std::uint32_t polynomial) {
  const std::uint32_t top = 1u << (bits - 1);
  const std::uint32_t mask = (top << 1) - 1;
  for (unsigned bit = bits; bit-- > 0;) {
    const bool feedback = ((crc & top) != 0) != (((frame >> bit) & 1u) != 0);
    crc = ((crc << 1) & mask) ^ (feedback ? polynomial & mask : 0);
  }
  return crc;
}

// TXE, RXNE and the error flags, each with its enable, on the one line (RM0008 25.4.10).
bool Spi::irq_wanted() const {
  return ((sr_ & kTxe) && (cr2_ & kTxeie)) || ((sr_ & kRxne) && (cr2_ & kRxneie)) ||
         ((sr_ & (kOvr | kModf | kCrcerr)) && (cr2_ & kErrie));
}

void Spi::update_irq() {
  const bool level = irq_wanted();
  if (level == irq_level_) return;
  irq_level_ = level;
  irq_(level);
}

// A read of SR after one of DR completes the OVR clearing sequence (RM0008 25.4.7); one with
// MODF set arms MODF's, which a write of CR1 completes (25.4.8).
std::uint32_t Spi::read_sr(Picos /*now*/) {
  const std::uint32_t value = sr_;
  if (ovr_armed_) {
    sr_ &= ~kOvr;
    ovr_armed_ = false;
  }
  if (sr_ & kModf) modf_armed_ = true;
  return value;
}

std::uint32_t Spi::read_dr(Picos /*now*/) {
  sr_ &= ~kRxne;
  if (sr_ & kOvr) ovr_armed_ = true;
  return dr_;
}

void Spi::write_sr(std::uint32_t word, Picos /*now*/) {
  sr_ &= word | ~kCrcerr;
}

// A master whose NSS is low by software (SSM set, SSI clear) is in mode fault: SPE and MSTR
// clear (25.3.10). Setting CRCEN clears both CRC registers (25.3.6). SPE set with a frame
// waiting starts it; SPE cleared stops the transfer.
void Spi::write_cr1(std::uint32_t word, Picos now) {
  const std::uint32_t before = cr1_;
  cr1_ = word;
  if (modf_armed_) {
    sr_ &= ~kModf;
    modf_armed_ = false;
  }
  if ((cr1_ & kCrcen) && !(before & kCrcen)) {
    rxcrcr_ = 0;
    txcrcr_ = 0;
  }
  if ((cr1_ & kMstr) && (cr1_ & kSsm) && !(cr1_ & kSsi)) {
    sr_ |= kModf;
    cr1_ &= ~(kSpe | kMstr);
  }
  if (!(cr1_ & kSpe)) {
    frame_end_ = kNever;
    crc_frame_ = false;
    if (!tx_full_) sr_ &= ~kBsy;
    return;
  }
  if (frame_end_ == kNever && tx_full_ && master_enabled()) start_frame(now);
}

// A frame written while the shift register is free moves there at once, TXE staying set;
// otherwise it waits in the buffer with TXE clear (25.3.5).
void Spi::write_dr(std::uint32_t word, Picos now) {
  tx_buffer_ = word & frame_mask();
  tx_full_ = true;
  sr_ &= ~kTxe;
  sr_ |= kBsy;
  if (frame_end_ == kNever && master_enabled()) start_frame(now);
}

// SCK runs at PCLK / 2^(BR + 1): a frame lasts its 8 or 16 bits of that (25.3.3).
void Spi::start_frame(Picos now) {
  if (clock_hz_ == 0) return;
  shifting_ = tx_buffer_;
  tx_full_ = false;
  sr_ |= kTxe | kBsy;
  const unsigned divider = 2u << ((cr1_ >> kBrShift) & 7u);
  frame_end_ = now + cycles_to_picos(std::uint64_t{frame_bits()} * divider, clock_hz_);
}

void Spi::advance(Picos now) {
  while (frame_end_ <= now) end_frame(frame_end_);
  update_irq();
}

// MISO idles high with nothing attached, so a frame reads all ones. A frame that finds RXNE
// still set is lost with OVR (25.4.7). With CRCNEXT set after the last data, TXCRCR follows
// as one more frame and the received CRC is checked against RXCRCR (25.3.6).
void Spi::end_frame(Picos now) {
  frame_end_ = kNever;
  const std::uint32_t received = loopback_ ? shifting_ : frame_mask();
  if (crc_frame_) {
    crc_frame_ = false;
    cr1_ &= ~kCrcnext;
    if (received != rxcrcr_) sr_ |= kCrcerr;
  } else if (cr1_ & kCrcen) {
    txcrcr_ = crc_step(txcrcr_, shifting_, frame_bits(), crcpr_);
    rxcrcr_ = crc_step(rxcrcr_, received, frame_bits(), crcpr_);
  }
  if (sr_ & kRxne) {
    sr_ |= kOvr;
  } else {
    dr_ = received;
    sr_ |= kRxne;
  }
  if (tx_full_) {
    start_frame(now);
  } else if ((cr1_ & (kCrcen | kCrcnext)) == (kCrcen | kCrcnext) && !crc_frame_) {
    crc_frame_ = true;
    tx_buffer_ = txcrcr_;
    start_frame(now);
  } else {
    sr_ &= ~kBsy;
  }
}

}  // namespace sim
