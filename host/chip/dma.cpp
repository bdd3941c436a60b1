#include "chip/dma.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint32_t kChannelFlags = Dma::kGif | Dma::kTcif | Dma::kHtif | Dma::kTeif;
constexpr std::uint32_t kCndtrMask = 0xFFFFu;

unsigned flag_shift(unsigned index) {
  return 4 * index;
}

}  // namespace

// CCR's writes are the controller's (enabling a channel starts it); the count and the two
// addresses are taken only while the channel is off (RM0008 13.4.4-13.4.6).
constexpr RegisterTable<DmaChannel, 4> DmaChannel::kRegisters{{{
    {kCcr, 0, kCcrWritable, &DmaChannel::ccr},
    {kCndtr, 0, kCndtrMask, &DmaChannel::cndtr, nullptr, &DmaChannel::write_cndtr},
    {kCpar, 0, 0xFFFF'FFFFu, &DmaChannel::cpar, nullptr, &DmaChannel::write_cpar},
    {kCmar, 0, 0xFFFF'FFFFu, &DmaChannel::cmar, nullptr, &DmaChannel::write_cmar},
}}};
static_assert(DmaChannel::kRegisters.well_formed());

void DmaChannel::restart() {
  peripheral_at = cpar;
  memory_at = cmar;
}

void DmaChannel::write_cndtr(std::uint32_t word, Picos /*now*/) {
  if (enabled()) return;
  cndtr = word & kCndtrMask;
  reload = cndtr;
}

void DmaChannel::write_address(std::uint32_t& reg, std::uint32_t word) {
  if (!enabled()) reg = word;
}

void Dma::reset() {
  for (DmaChannel& ch : channels_) {
    ch = DmaChannel{};
    DmaChannel::kRegisters.reset(ch);
  }
  requests_ = {};
  pending_ = {};
  isr_ = 0;
  free_at_ = 0;
  next_ = kNever;
  transferring_ = false;
  owed_cycles_ = 0;
  irq_levels_ = 0;
}

bool Dma::has_register(std::uint32_t offset) const {
  if (offset < kFirstChannel) return true;
  const std::uint32_t at = offset - kFirstChannel;
  return at < kChannels * kChannelStride &&
         DmaChannel::kRegisters.has_register(at % kChannelStride);
}

std::uint32_t Dma::read(std::uint32_t offset, unsigned size, Picos now) {
  if (offset < kFirstChannel) {
    // IFCR is write-only and reads 0.
    return register_offset(offset) == kIsr ? read_lanes(isr_, offset, size) : 0;
  }
  const std::uint32_t at = offset - kFirstChannel;
  const unsigned index = at / kChannelStride;
  if (index >= kChannels) return 0;
  return DmaChannel::kRegisters.read(channels_[index], at % kChannelStride, size, now);
}

// Nothing of the controller changes on a read.
std::uint32_t Dma::peek(std::uint32_t offset, unsigned size, Picos now) const {
  Dma copy = *this;
  return copy.read(offset, size, now);
}

void Dma::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  advance(now);
  if (offset < kFirstChannel) {
    if (register_offset(offset) == kIfcr) {
      // Each bit written 1 clears its flag; CGIFx clears all four of the channel.
      const std::uint32_t clears = written_lanes(value, offset, size);
      for (unsigned i = 0; i < kChannels; ++i) {
        std::uint32_t mine = (clears >> flag_shift(i)) & kChannelFlags;
        if (mine & kGif) mine = kChannelFlags;
        isr_ &= ~(mine << flag_shift(i));
        flag(i, 0);
      }
      update_irqs();
    }
    return;
  }
  const std::uint32_t at = offset - kFirstChannel;
  const unsigned index = at / kChannelStride;
  if (index >= kChannels) return;
  const std::uint32_t reg = at % kChannelStride;
  if (reg == DmaChannel::kCcr) {
    const std::uint32_t word = merge_lanes(channels_[index].ccr, value, reg + (offset & 3u), size);
    write_ccr(index, word & DmaChannel::kCcrWritable, now);
  } else {
    DmaChannel::kRegisters.write(channels_[index], at % kChannelStride, value, size, now);
  }
}

// Setting EN starts the channel from CPAR and CMAR with the count CNDTR holds.
void Dma::write_ccr(unsigned index, std::uint32_t word, Picos now) {
  DmaChannel& ch = channels_[index];
  const bool starting = (word & DmaChannel::kEn) && !ch.enabled();
  ch.ccr = word;
  if (starting) ch.restart();
  update_irqs();
  schedule(now);
}

void Dma::set_clock(std::uint32_t hz, Picos now) {
  advance(now);
  hz_ = hz;
  schedule(now);
}

void Dma::set_request(unsigned channel, unsigned input, bool level, Picos now) {
  if (channel >= kChannels || input >= kRequestInputs) return;
  const auto bit = static_cast<std::uint8_t>(1u << input);
  requests_[channel] =
      static_cast<std::uint8_t>(level ? requests_[channel] | bit : requests_[channel] & ~bit);
  schedule(now);
}

void Dma::pulse_request(unsigned channel, unsigned input, Picos now) {
  if (channel >= kChannels || input >= kRequestInputs) return;
  pending_[channel] = static_cast<std::uint8_t>(pending_[channel] | 1u << input);
  schedule(now);
}

bool Dma::ready(unsigned index) const {
  const DmaChannel& ch = channels_[index];
  if (!ch.enabled() || ch.cndtr == 0) return false;
  return (ch.ccr & DmaChannel::kMem2mem) != 0 || requests_[index] != 0 || pending_[index] != 0;
}

int Dma::pick() const {
  int best = -1;
  for (unsigned i = 0; i < kChannels; ++i) {
    if (!ready(i)) continue;
    // Equal priorities: the lower channel number wins (RM0008 13.3.2).
    if (best < 0 || channels_[i].priority() > channels_[static_cast<unsigned>(best)].priority()) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

void Dma::schedule(Picos now) {
  next_ = hz_ != 0 && pick() >= 0 ? std::max(now, free_at_) : kNever;
}

Picos Dma::next_event() const {
  return next_;
}

void Dma::advance(Picos now) {
  if (transferring_) return;
  while (next_ <= now) {
    const Picos at = next_;
    const int index = pick();
    if (index < 0 || hz_ == 0) {
      next_ = kNever;
      break;
    }
    transferring_ = true;
    transfer(static_cast<unsigned>(index), at);
    transferring_ = false;
    schedule(at);
  }
}

bool Dma::access(DmaAccess& a) {
  a.error = true;
  a.cycles = 1;
  bus(a);
  owed_cycles_ += a.cycles;
  return !a.error;
}

// One transfer (RM0008 13.3.3): a read at the current source address, the write of what was
// read at the current destination, both addresses stepped by their own sizes where
// incremented, and the count decreased. A bus error on either access stops the channel.
void Dma::transfer(unsigned index, Picos now) {
  DmaChannel& ch = channels_[index];
  pending_[index] = 0;  // the transfer acknowledges the events that asked for it
  const bool from_memory = (ch.ccr & DmaChannel::kDir) != 0;
  const unsigned psize = ch.peripheral_size();
  const unsigned msize = ch.memory_size();
  // An address is aligned to its side's size: the low bits are ignored (13.4.5, 13.4.6).
  const std::uint32_t paddr = ch.peripheral_at & ~(psize - 1);
  const std::uint32_t maddr = ch.memory_at & ~(msize - 1);

  DmaAccess read;
  read.address = from_memory ? maddr : paddr;
  read.size = from_memory ? msize : psize;
  read.at = now;
  std::uint32_t cycles = 1;  // arbitration
  bool ok = access(read);
  cycles += read.cycles;

  if (ok) {
    // The packing table (13.3.4): a wider source is cut to its low bytes, a narrower one
    // padded with zeros; a narrow write repeats its data on the word's other lanes, for a
    // slave that takes whole words only.
    DmaAccess write;
    write.write = true;
    write.address = from_memory ? paddr : maddr;
    write.size = from_memory ? psize : msize;
    const std::uint32_t width = write.size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * write.size)) - 1u;
    std::uint32_t data =
        read.value & (read.size >= 4 ? 0xFFFF'FFFFu : (1u << (8 * read.size)) - 1u);
    data &= width;
    if (write.size == 1) data *= 0x0101'0101u;
    if (write.size == 2) data *= 0x0001'0001u;
    write.value = data;
    write.at = now;
    ok = access(write);
    cycles += write.cycles;
  }
  free_at_ = now + cycles_to_picos(cycles, hz_);
  ++transfers_;

  if (!ok) {
    // 13.3.6: the channel is disabled and TEIF set; the count is left as it was.
    ch.ccr &= ~DmaChannel::kEn;
    flag(index, kTeif);
    update_irqs();
    return;
  }
  if (ch.ccr & DmaChannel::kPinc) ch.peripheral_at = paddr + psize;
  if (ch.ccr & DmaChannel::kMinc) ch.memory_at = maddr + msize;
  --ch.cndtr;
  std::uint32_t flags = 0;
  if (ch.cndtr == ch.reload / 2) flags |= kHtif;
  if (ch.cndtr == 0) {
    flags |= kTcif;
    // Circular mode reloads the count and the addresses; memory-to-memory never circles.
    if ((ch.ccr & DmaChannel::kCirc) && !(ch.ccr & DmaChannel::kMem2mem)) {
      ch.cndtr = ch.reload;
      ch.restart();
    }
  }
  flag(index, flags);
  update_irqs();
}

// GIF stands for any of the channel's three flags.
void Dma::flag(unsigned index, std::uint32_t flags) {
  const unsigned shift = flag_shift(index);
  std::uint32_t mine = ((isr_ >> shift) & (kTcif | kHtif | kTeif)) | flags;
  if (mine != 0) mine |= kGif;
  isr_ = (isr_ & ~(kChannelFlags << shift)) | (mine << shift);
}

bool Dma::interrupt_level(unsigned index) const {
  if (index >= kChannels) return false;
  const std::uint32_t flags = (isr_ >> flag_shift(index)) & kChannelFlags;
  const std::uint32_t ccr = channels_[index].ccr;
  return ((flags & kTcif) && (ccr & DmaChannel::kTcie)) ||
         ((flags & kHtif) && (ccr & DmaChannel::kHtie)) ||
         ((flags & kTeif) && (ccr & DmaChannel::kTeie));
}

void Dma::update_irqs() {
  for (unsigned i = 0; i < kChannels; ++i) {
    const bool level = interrupt_level(i);
    if (level == (((irq_levels_ >> i) & 1u) != 0)) continue;
    irq_levels_ = static_cast<std::uint8_t>(irq_levels_ ^ (1u << i));
    irq_[i](level);
  }
}

}  // namespace sim
