// DMA controller 1 (RM0008 chapter 13): seven channels, each moving data between a peripheral
// address (CPAR) and a memory address (CMAR) CNDTR times, on a peripheral's request or, in
// memory-to-memory mode, on its own; the arbiter serves one transfer at a time, by software
// priority and then by channel number; half, complete and error flags with an interrupt line
// per channel.
//
// Event-driven: a channel with nothing to do costs nothing. A transfer is due when the
// controller is free and a channel is enabled with data left and its request up; each takes
// the bus for the cycles the bus reports for its two accesses, and the next is served no
// earlier than the end of it.
#pragma once

#include <array>
#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

// One access of the controller on the bus matrix. The bus carries it out at `at` and answers
// with the value read, the HCLK cycles it took and whether it completed: an address no slave
// answers is a bus error (RM0008 13.3.6).
struct DmaAccess {
  std::uint32_t address = 0;
  unsigned size = 4;  // bytes: 1, 2 or 4
  bool write = false;
  std::uint32_t value = 0;  // the word written, or the one read back
  Picos at = 0;
  bool error = true;  // an unconnected bus answers nothing
  std::uint32_t cycles = 1;
};

// One channel's registers (RM0008 13.4.3-13.4.6) and the internal state behind them: the
// current addresses and count, which software cannot read.
struct DmaChannel {
  static constexpr std::uint32_t kCcr = 0x00;
  static constexpr std::uint32_t kCndtr = 0x04;
  static constexpr std::uint32_t kCpar = 0x08;
  static constexpr std::uint32_t kCmar = 0x0C;

  // CCR
  static constexpr std::uint32_t kEn = 1u << 0;
  static constexpr std::uint32_t kTcie = 1u << 1;
  static constexpr std::uint32_t kHtie = 1u << 2;
  static constexpr std::uint32_t kTeie = 1u << 3;
  static constexpr std::uint32_t kDir = 1u << 4;  // 1: read from memory
  static constexpr std::uint32_t kCirc = 1u << 5;
  static constexpr std::uint32_t kPinc = 1u << 6;
  static constexpr std::uint32_t kMinc = 1u << 7;
  static constexpr unsigned kPsizeShift = 8;
  static constexpr unsigned kMsizeShift = 10;
  static constexpr unsigned kPlShift = 12;
  static constexpr std::uint32_t kMem2mem = 1u << 14;
  static constexpr std::uint32_t kCcrWritable = 0x7FFFu;

  std::uint32_t ccr = 0;
  std::uint32_t cndtr = 0;  // the remaining count as software reads it
  std::uint32_t cpar = 0;
  std::uint32_t cmar = 0;

  std::uint32_t reload = 0;  // the count programmed, for circular mode
  std::uint32_t peripheral_at = 0;
  std::uint32_t memory_at = 0;

  bool enabled() const { return (ccr & kEn) != 0; }
  unsigned priority() const { return (ccr >> kPlShift) & 3u; }
  // PSIZE/MSIZE in bytes; the reserved code 11 is taken as 32 bits.
  unsigned peripheral_size() const { return size_bytes((ccr >> kPsizeShift) & 3u); }
  unsigned memory_size() const { return size_bytes((ccr >> kMsizeShift) & 3u); }
  static unsigned size_bytes(unsigned code) { return code == 0 ? 1 : code == 1 ? 2 : 4; }
  // The current addresses start again from CPAR and CMAR (enable, circular reload).
  void restart();

  void write_cndtr(std::uint32_t word, Picos now);
  void write_address(std::uint32_t& reg, std::uint32_t word);
  void write_cpar(std::uint32_t word, Picos /*now*/) { write_address(cpar, word); }
  void write_cmar(std::uint32_t word, Picos /*now*/) { write_address(cmar, word); }

  static const RegisterTable<DmaChannel, 4> kRegisters;
};

class Dma final : public Device {
 public:
  static constexpr unsigned kChannels = 7;
  static constexpr std::uint32_t kIsr = 0x00;
  static constexpr std::uint32_t kIfcr = 0x04;
  static constexpr std::uint32_t kFirstChannel = 0x08;
  static constexpr std::uint32_t kChannelStride = 0x14;

  // ISR/IFCR: four bits a channel, from bit 4 x (channel - 1).
  static constexpr std::uint32_t kGif = 1u << 0;
  static constexpr std::uint32_t kTcif = 1u << 1;
  static constexpr std::uint32_t kHtif = 1u << 2;
  static constexpr std::uint32_t kTeif = 1u << 3;

  // The request inputs of a channel, ORed (RM0008 13.3.7): each peripheral's line drives one.
  static constexpr unsigned kRequestInputs = 8;

  Dma() { reset(); }

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  bool has_register(std::uint32_t offset) const override;
  std::uint32_t peek(std::uint32_t offset, unsigned size, Picos now) const override;
  Picos next_event() const override;
  void advance(Picos now) override;
  // HCLK through the DMA1EN gate: 0 stops the controller.
  void set_clock(std::uint32_t hz, Picos now) override;
  void reset() override;
  Line<bool>* interrupt(unsigned index) override {
    return index < kChannels ? &irq_[index] : nullptr;
  }
  bool interrupt_level(unsigned index) const override;

  // A peripheral's request line into `channel` (0-6) at input `input`: the level it drives.
  // Served from the next event on, never inside the peripheral's own call.
  void set_request(unsigned channel, unsigned input, bool level, Picos now);
  // An event that asks for one transfer (a timer's update): kept until the channel is served,
  // which acknowledges it, enabled or not in the meantime.
  void pulse_request(unsigned channel, unsigned input, Picos now);

  // The controller's accesses, carried out by whoever wired it (the board's bus matrix).
  Line<DmaAccess&> bus;

  // The HCLK cycles the controller held the bus since the last call: the core waits for them.
  std::uint64_t take_bus_cycles() {
    const std::uint64_t cycles = owed_cycles_;
    owed_cycles_ = 0;
    return cycles;
  }
  std::uint64_t transfers() const { return transfers_; }
  const DmaChannel& channel(unsigned index) const { return channels_[index]; }
  std::uint32_t isr() const { return isr_; }

 private:
  // The channel the arbiter serves next, or -1: priority first, then the lower number.
  int pick() const;
  bool ready(unsigned index) const;
  void transfer(unsigned index, Picos now);
  void write_ccr(unsigned index, std::uint32_t word, Picos now);
  void flag(unsigned index, std::uint32_t flags);
  void update_irqs();
  void schedule(Picos now);
  bool access(DmaAccess& a);

  std::array<DmaChannel, kChannels> channels_{};
  std::array<std::uint8_t, kChannels> requests_{};  // a bit per request input, as driven
  std::array<std::uint8_t, kChannels> pending_{};   // events not yet acknowledged
  std::uint32_t isr_ = 0;
  std::uint32_t hz_ = 0;
  Picos free_at_ = 0;  // the end of the transfer under way
  Picos next_ = kNever;
  std::uint8_t irq_levels_ = 0;
  std::array<Line<bool>, kChannels> irq_;
  // A transfer under way: an access it makes to the controller's own registers starts none.
  bool transferring_ = false;
  std::uint64_t owed_cycles_ = 0;
  std::uint64_t transfers_ = 0;
};

}  // namespace sim
