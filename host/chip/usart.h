// Universal synchronous/asynchronous receiver-transmitter, asynchronous use: baud from BRR and
// the bus clock, 8 or 9 data bits with optional parity and 0.5 to 2 stop bits, TXE/TC/RXNE/
// ORE/IDLE with their timing, a receiver that detects start bits and votes each bit from three
// samples (FE, NE) and checks parity (PE).
#pragma once

#include <array>
#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"
#include "wire/serial.h"

namespace sim {

class Usart final : public RegisterBlock<Usart> {
 public:
  static constexpr std::uint32_t kSr = 0x00;
  static constexpr std::uint32_t kDr = 0x04;
  static constexpr std::uint32_t kBrr = 0x08;
  static constexpr std::uint32_t kCr1 = 0x0C;
  static constexpr std::uint32_t kCr2 = 0x10;
  static constexpr std::uint32_t kCr3 = 0x14;
  static constexpr std::uint32_t kGtpr = 0x18;

  // SR
  static constexpr std::uint32_t kPe = 1u << 0;
  static constexpr std::uint32_t kFe = 1u << 1;
  static constexpr std::uint32_t kNe = 1u << 2;
  static constexpr std::uint32_t kOre = 1u << 3;
  static constexpr std::uint32_t kIdle = 1u << 4;
  static constexpr std::uint32_t kRxne = 1u << 5;
  static constexpr std::uint32_t kTc = 1u << 6;
  static constexpr std::uint32_t kTxe = 1u << 7;
  static constexpr std::uint32_t kSrReset = kTxe | kTc;

  // CR1
  static constexpr std::uint32_t kRe = 1u << 2;
  static constexpr std::uint32_t kTe = 1u << 3;
  static constexpr std::uint32_t kIdleie = 1u << 4;
  static constexpr std::uint32_t kRxneie = 1u << 5;
  static constexpr std::uint32_t kTcie = 1u << 6;
  static constexpr std::uint32_t kTxeie = 1u << 7;
  static constexpr std::uint32_t kPeie = 1u << 8;
  static constexpr std::uint32_t kPs = 1u << 9;
  static constexpr std::uint32_t kPce = 1u << 10;
  static constexpr std::uint32_t kM = 1u << 12;
  static constexpr std::uint32_t kUe = 1u << 13;

  // CR2 STOP: 1, 0.5, 2 or 1.5 stop bits.
  static constexpr unsigned kStopShift = 12;

  // CR3
  static constexpr std::uint32_t kDmar = 1u << 6;
  static constexpr std::uint32_t kDmat = 1u << 7;

  // The DMA requests (RM0008 27.3.13): TXE while DMAT is set, RXNE while DMAR is set.
  static constexpr unsigned kDmaTx = 0;
  static constexpr unsigned kDmaRx = 1;

  Usart() : Usart(8'000'000) {}
  // `pclk_hz`: the bus clock at power-up (both APBs run from the 8 MHz HSI after reset).
  explicit Usart(std::uint32_t pclk_hz) : pclk_hz_(pclk_hz) { kRegisters.reset(*this); }

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  Picos next_event() const override;
  void advance(Picos now) override;
  void set_clock(std::uint32_t hz, Picos now) override { set_pclk_hz(hz, now); }
  // Registers to their reset values, a frame under way cut off, the bus clock kept.
  void reset() override { *this = Usart(pclk_hz_); }
  Line<bool>* interrupt(unsigned index) override { return index == 0 ? &irq : nullptr; }
  bool interrupt_level(unsigned /*index*/) const override { return irq_line(); }
  Line<bool, Picos>* dma_request(unsigned index) override {
    return index < dma_.size() ? &dma_[index] : nullptr;
  }
  bool dma_request_level(unsigned index) const override;

  // The bus clock changes. Frames already on the line keep their timing.
  void set_pclk_hz(std::uint32_t hz, Picos now);
  std::uint32_t pclk_hz() const { return pclk_hz_; }

  // Bit time from BRR and the bus clock (BRR / PCLK seconds); 0 while UE is off or the divider is
  // below 1 (BRR < 16), when the baud generator does not run.
  Picos bit_time() const;
  bool transmitter_enabled() const;  // UE, TE and a running baud generator
  bool receiver_enabled() const;     // UE, RE and a running baud generator
  // The frame CR1.M and CR2.STOP give, for both directions: 8 or 9 data bits, the parity bit
  // (PCE) being the last of them.
  FrameFormat frame_format() const;
  // 8 data bits, no parity, 1 stop bit.
  bool frame_format_8n1() const { return frame_format() == k8N1 && !(cr1_ & kPce); }

  // (RXNEIE and (RXNE or ORE)) or (TXEIE and TXE) or (TCIE and TC) or (IDLEIE and IDLE) or
  // (PEIE and PE).
  bool irq_line() const;

  // Every frame as its start bit begins on TX.
  Line<const Frame&> tx;
  // The interrupt request, each time its level changes. It is settled at the end of each call
  // (an access, a frame arriving, time advancing): a flag that falls and rises again within
  // one call, as TXE does when a DR write finds the shift register free, does not pulse it.
  Line<bool> irq;

  // Level the transmitter drives at `now`: its current frame's bit, else idle high.
  bool tx_level(Picos now) const;

  // A frame starts on RX. The receiver samples the line with its own bit time and frame format
  // (LineReceiver), whatever the sender's, and sets RXNE at the stop bit's last vote, with FE,
  // NE and PE as the votes found them (ORE instead, losing the byte, if RXNE is still set
  // then). Ignored while the receiver is off.
  void receive_frame(const Frame& frame, Picos now);
  // A byte handed over now as if its frame had just been sampled clean, past the RX line and
  // whatever it carries: for tests that need a byte at an exact moment. Ignored while the
  // receiver is off.
  void receive_byte_now(std::uint16_t data, Picos now);

  std::uint32_t sr() const { return sr_; }
  std::uint32_t cr1() const { return cr1_; }
  std::uint32_t brr() const { return brr_; }
  std::uint32_t cr2() const { return cr2_; }

  // Counters for tests and reports.
  std::uint64_t overruns() const { return overruns_; }
  std::uint64_t framing_errors() const { return framing_errors_; }
  std::uint64_t noise_errors() const { return noise_errors_; }
  std::uint64_t parity_errors() const { return parity_errors_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t bytes_received() const { return bytes_received_; }

  static const RegisterTable<Usart, 7> kRegisters;

 private:
  std::uint32_t read_sr(Picos now);
  void write_sr(std::uint32_t word, Picos now);
  std::uint32_t read_dr(Picos now);
  void write_dr(std::uint32_t word, Picos now);
  void write_brr(std::uint32_t word, Picos now);
  void write_cr1(std::uint32_t word, Picos now);
  void start_preamble(Picos now);
  void start_frame(Picos now);
  void update_transmitter(Picos now);
  void update_receiver(Picos now);
  void complete(const LineReceiver::Byte& byte);
  // The interrupt line and the DMA requests, each driven when its level changes.
  void update_lines(Picos now);

  std::uint32_t pclk_hz_;
  std::uint32_t sr_;
  std::uint32_t rdr_ = 0;
  std::uint32_t tdr_;
  std::uint32_t brr_;
  std::uint32_t cr1_;
  std::uint32_t cr2_;
  std::uint32_t cr3_;
  std::uint32_t gtpr_;
  // Flags seen by the last SR read: a DR read then clears the error flags and IDLE among them,
  // a DR write clears TC if it was among them.
  std::uint32_t sr_seen_ = 0;

  // Transmitter: the shift register is busy until shift_end_ (a frame or the idle preamble
  // sent when TE is set).
  bool transmitter_was_enabled_ = false;
  bool shifting_ = false;
  bool shifting_data_ = false;
  Picos shift_end_ = 0;
  Frame current_{};
  bool irq_level_ = false;  // as last driven on `irq`
  std::array<Line<bool, Picos>, 2> dma_;
  std::uint8_t dma_levels_ = 0;  // as last driven, a bit per request

  // Receiver: the RX line as it samples it, and the idle-line deadline.
  LineReceiver receiver_;
  Picos idle_at_ = kNever;

  std::uint64_t overruns_ = 0;
  std::uint64_t framing_errors_ = 0;
  std::uint64_t noise_errors_ = 0;
  std::uint64_t parity_errors_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
};

}  // namespace sim
