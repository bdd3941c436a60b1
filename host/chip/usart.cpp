#include "chip/usart.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint32_t kLbd = 1u << 8;
constexpr std::uint32_t kCts = 1u << 9;
// SR bits software clears by writing 0; writing 1 leaves them.
constexpr std::uint32_t kClearByZero = Usart::kRxne | Usart::kTc | kLbd | kCts;
// Flags a read of SR followed by a read of DR clears.
constexpr std::uint32_t kClearedBySrDr =
    Usart::kPe | Usart::kFe | Usart::kNe | Usart::kOre | Usart::kIdle;

constexpr std::uint32_t kCr1Writable = 0x3FFFu;
constexpr std::uint32_t kCr2Writable = 0x7F7Fu;
constexpr std::uint32_t kCr3Writable = 0x7FFu;

// STOP's codes 00, 01, 10, 11 in half stop bits: 1, 0.5, 2, 1.5 stop bits (RM0008 27.6.5).
constexpr std::uint8_t kStopHalves[4] = {2, 1, 4, 3};

// Whether `bits` has an odd number of ones.
bool odd_ones(std::uint32_t bits) {
  unsigned ones = 0;
  for (; bits != 0; bits &= bits - 1) ++ones;
  return (ones & 1u) != 0;
}

}  // namespace

// DR writes go to the transmit data register and reads come from the receive one.
constexpr RegisterTable<Usart, 7> Usart::kRegisters{{{
    {kSr, kSrReset, kClearByZero, &Usart::sr_, &Usart::read_sr, &Usart::write_sr},
    {kDr, 0, 0x1FFu, &Usart::tdr_, &Usart::read_dr, &Usart::write_dr},
    {kBrr, 0, 0xFFFFu, &Usart::brr_, nullptr, &Usart::write_brr},
    {kCr1, 0, kCr1Writable, &Usart::cr1_, nullptr, &Usart::write_cr1},
    {kCr2, 0, kCr2Writable, &Usart::cr2_},
    {kCr3, 0, kCr3Writable, &Usart::cr3_},
    {kGtpr, 0, 0xFFFFu, &Usart::gtpr_},
}}};
static_assert(Usart::kRegisters.well_formed());

Picos Usart::bit_time() const {
  // USARTDIV = BRR / 16 and one bit is 16 x USARTDIV cycles of PCLK, i.e. BRR cycles.
  if (!(cr1_ & kUe) || brr_ < 16 || pclk_hz_ == 0) return 0;
  return cycles_to_picos(brr_, pclk_hz_);
}

bool Usart::transmitter_enabled() const {
  return (cr1_ & kTe) && bit_time() != 0;
}

bool Usart::receiver_enabled() const {
  return (cr1_ & kRe) && bit_time() != 0;
}

FrameFormat Usart::frame_format() const {
  return {static_cast<std::uint8_t>((cr1_ & kM) ? 9 : 8), kStopHalves[(cr2_ >> kStopShift) & 0x3u]};
}

bool Usart::irq_line() const {
  return ((cr1_ & kRxneie) && (sr_ & (kRxne | kOre))) || ((cr1_ & kTxeie) && (sr_ & kTxe)) ||
         ((cr1_ & kTcie) && (sr_ & kTc)) || ((cr1_ & kIdleie) && (sr_ & kIdle)) ||
         ((cr1_ & kPeie) && (sr_ & kPe));
}

bool Usart::dma_request_level(unsigned index) const {
  if (index == kDmaTx) return (cr3_ & kDmat) && (sr_ & kTxe);
  if (index == kDmaRx) return (cr3_ & kDmar) && (sr_ & kRxne);
  return false;
}

void Usart::update_lines(Picos now) {
  const bool level = irq_line();
  if (level != irq_level_) {
    irq_level_ = level;
    irq(level);
  }
  for (unsigned i = 0; i < dma_.size(); ++i) {
    const bool request = dma_request_level(i);
    if (request == (((dma_levels_ >> i) & 1u) != 0)) continue;
    dma_levels_ = static_cast<std::uint8_t>(dma_levels_ ^ (1u << i));
    dma_[i](request, now);
  }
}

bool Usart::tx_level(Picos now) const {
  if (shifting_ && shifting_data_) return level_at(current_, now);
  return true;
}

// Setting TE makes the transmitter send one idle frame, as long as a data frame of the current
// format, before the first data frame.
void Usart::start_preamble(Picos now) {
  shifting_ = true;
  shifting_data_ = false;
  shift_end_ = now + frame_time(frame_format(), bit_time());
}

// The word in DR moves into the shift register: DR is free again (TXE) and the start bit
// begins. With PCE the parity bit takes the place of the last data bit (RM0008 27.3.7): even
// parity (PS = 0) makes the ones of the data bits and the parity bit even, odd parity odd.
void Usart::start_frame(Picos now) {
  const FrameFormat format = frame_format();
  const unsigned bits = format.data_bits;
  std::uint32_t data = tdr_ & ((1u << bits) - 1);
  if (cr1_ & kPce) {
    const std::uint32_t parity_bit = 1u << (bits - 1);
    data &= ~parity_bit;
    if (odd_ones(data) != ((cr1_ & kPs) != 0)) data |= parity_bit;
  }
  current_ = Frame{now, bit_time(), static_cast<std::uint16_t>(data), {}, format};
  shifting_ = true;
  shifting_data_ = true;
  shift_end_ = frame_end(current_);
  sr_ |= kTxe;
  ++bytes_sent_;
  tx(current_);
}

void Usart::update_transmitter(Picos now) {
  const bool enabled = transmitter_enabled();
  if (enabled && !transmitter_was_enabled_ && !shifting_) start_preamble(now);
  transmitter_was_enabled_ = enabled;
}

void Usart::update_receiver(Picos now) {
  const bool enabled = receiver_enabled();
  if (enabled == receiver_.listening()) return;
  idle_at_ = kNever;
  if (enabled) {
    receiver_.listen(now);
  } else {
    receiver_.stop();
  }
}

void Usart::complete(const LineReceiver::Byte& byte) {
  if (sr_ & kRxne) {
    // The shift register is overwritten; DR keeps the byte software has not read yet.
    sr_ |= kOre;
    ++overruns_;
  } else {
    // With parity the parity bit reads back in the MSB position (RM0008 27.3.7).
    rdr_ = byte.received.data;
    sr_ |= kRxne;
    if (byte.received.framing_error) {
      sr_ |= kFe;
      ++framing_errors_;
    }
    if ((cr1_ & kPce) && odd_ones(rdr_) != ((cr1_ & kPs) != 0)) {
      sr_ |= kPe;
      ++parity_errors_;
    }
    if (byte.received.noise) {
      sr_ |= kNe;
      ++noise_errors_;
    }
    ++bytes_received_;
  }
  // IDLE rises when a whole frame time of idle line follows the frame as the receiver times
  // it, unless the next one has started by then.
  const Picos frame = frame_time(byte.format, byte.bit_time);
  if (!receiver_.receiving()) idle_at_ = byte.start + 2 * frame;
}

Picos Usart::next_event() const {
  Picos next = idle_at_;
  if (shifting_) next = std::min(next, shift_end_);
  next = std::min(next, receiver_.next_done());
  return next;
}

void Usart::advance(Picos now) {
  Picos at = next_event();
  if (at > now) return;
  for (; at <= now; at = next_event()) {
    if (receiver_.next_done() == at) {
      // A start edge that turns out to be no start bit gives nothing.
      if (const auto byte = receiver_.finish(bit_time(), frame_format())) complete(*byte);
    } else if (shifting_ && shift_end_ == at) {
      shifting_ = false;
      if (!(sr_ & kTxe) && transmitter_enabled()) {
        start_frame(at);  // back to back: the next start bit follows the stop bit
      } else {
        sr_ |= kTc;
      }
    } else {
      idle_at_ = kNever;
      sr_ |= kIdle;
    }
  }
  update_lines(now);
}

void Usart::set_pclk_hz(std::uint32_t hz, Picos now) {
  advance(now);
  pclk_hz_ = hz;
  update_transmitter(now);
  update_receiver(now);
  update_lines(now);
}

void Usart::receive_frame(const Frame& frame, Picos now) {
  advance(now);
  if (!receiver_enabled()) return;
  if (idle_at_ > frame.start) idle_at_ = kNever;
  receiver_.frame_started(frame, bit_time(), frame_format());
  update_lines(now);
}

void Usart::receive_byte_now(std::uint16_t data, Picos now) {
  advance(now);
  if (!receiver_enabled()) return;
  const Picos bit = bit_time();
  const FrameFormat format = frame_format();
  const Picos lead = stop_bit_sampled(Frame{0, bit, data, {}, format}, bit, format);
  const auto bits = static_cast<std::uint16_t>(data & ((1u << format.data_bits) - 1));
  complete({now >= lead ? now - lead : 0, now, bit, format, Received{bits}});
  update_lines(now);
}

void Usart::write_cr1(std::uint32_t word, Picos now) {
  cr1_ = word;
  update_receiver(now);
  update_transmitter(now);
}

void Usart::write_brr(std::uint32_t word, Picos now) {
  brr_ = word;
  update_receiver(now);
  update_transmitter(now);
}

std::uint32_t Usart::read_sr(Picos /*now*/) {
  sr_seen_ = sr_;
  return sr_;
}

// The clear-by-0 flags written 0 are cleared; writing 1 leaves them, and the others are
// read-only.
void Usart::write_sr(std::uint32_t word, Picos /*now*/) {
  sr_ &= word | ~kClearByZero;
}

void Usart::write_dr(std::uint32_t word, Picos now) {
  tdr_ = word;
  sr_ &= ~kTxe;
  if (sr_seen_ & kTc) sr_ &= ~kTc;
  sr_seen_ &= ~kTc;
  if (transmitter_enabled() && !shifting_) start_frame(now);
}

std::uint32_t Usart::read_dr(Picos /*now*/) {
  sr_ &= ~(kRxne | (sr_seen_ & kClearedBySrDr));
  sr_seen_ &= ~kClearedBySrDr;
  return rdr_;
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  const std::uint32_t value = RegisterBlock::read(offset, size, now);
  update_lines(now);
  return value;
}

void Usart::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  advance(now);
  RegisterBlock::write(offset, value, size, now);
  update_lines(now);
}

}  // namespace sim
