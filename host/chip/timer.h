// The 16-bit timers: TIM2, TIM3 and TIM4 (general-purpose, RM0008 15) and TIM1 (advanced-control,
// RM0008 14). A prescaler and a counter on the timer clock, four capture/compare channels, and
// the update, channel and (TIM1) break and commutation flags with their interrupt lines.
//
// Kept as a count at a reference edge of the timer clock: between its events (a wrap, a channel's
// match) a running timer is a formula, and the model is stepped only from one event to the next.
// It reports as its next event only what a read, an interrupt or a watched output would show; the
// rest (a flag already set, an output no pin shows) is worked out when it is looked at, whole
// periods at a time.
#pragma once

#include <array>
#include <cstdint>

#include "chip/device.h"
#include "core/line.h"

namespace sim {

class Timer final : public Device {
 public:
  enum class Kind : std::uint8_t { kGeneralPurpose, kAdvanced };

  static constexpr std::uint32_t kCr1 = 0x00;
  static constexpr std::uint32_t kCr2 = 0x04;
  static constexpr std::uint32_t kSmcr = 0x08;
  static constexpr std::uint32_t kDier = 0x0C;
  static constexpr std::uint32_t kSr = 0x10;
  static constexpr std::uint32_t kEgr = 0x14;
  static constexpr std::uint32_t kCcmr1 = 0x18;
  static constexpr std::uint32_t kCcmr2 = 0x1C;
  static constexpr std::uint32_t kCcer = 0x20;
  static constexpr std::uint32_t kCnt = 0x24;
  static constexpr std::uint32_t kPsc = 0x28;
  static constexpr std::uint32_t kArr = 0x2C;
  static constexpr std::uint32_t kRcr = 0x30;   // TIM1 only
  static constexpr std::uint32_t kCcr1 = 0x34;  // CCR2-4 follow at 4-byte steps
  static constexpr std::uint32_t kBdtr = 0x44;  // TIM1 only
  static constexpr std::uint32_t kDcr = 0x48;
  static constexpr std::uint32_t kDmar = 0x4C;

  // CR1
  static constexpr std::uint32_t kCen = 1u << 0;
  static constexpr std::uint32_t kUdis = 1u << 1;
  static constexpr std::uint32_t kUrs = 1u << 2;
  static constexpr std::uint32_t kOpm = 1u << 3;
  static constexpr std::uint32_t kDir = 1u << 4;
  static constexpr std::uint32_t kCms = 3u << 5;
  static constexpr std::uint32_t kArpe = 1u << 7;
  // SR and DIER (the enables sit at the flags' positions); EGR's generate bits too.
  static constexpr std::uint32_t kUif = 1u << 0;
  static constexpr std::uint32_t kCc1if = 1u << 1;  // CCxIF at bit x
  static constexpr std::uint32_t kComif = 1u << 5;
  static constexpr std::uint32_t kTif = 1u << 6;
  static constexpr std::uint32_t kBif = 1u << 7;
  static constexpr std::uint32_t kCc1of = 1u << 9;  // CCxOF at bit 8 + x
  // BDTR
  static constexpr std::uint32_t kAoe = 1u << 14;
  static constexpr std::uint32_t kMoe = 1u << 15;

  // DIER's DMA request enables: UDE, then CCxDE at bit 8 + x; CR2.CCDS moves the channels'
  // requests to the update event.
  static constexpr std::uint32_t kUde = 1u << 8;
  static constexpr std::uint32_t kCc1de = 1u << 9;
  static constexpr std::uint32_t kCcds = 1u << 3;

  static constexpr unsigned kChannels = 4;
  // The DMA requests (Device::dma_request): the update's, then CC1's to CC4's, each a pulse
  // at the event that raises it.
  static constexpr unsigned kDmaUpdate = 0;
  static constexpr unsigned kDmaCc1 = 1;
  static constexpr unsigned kDmaRequests = 1 + kChannels;
  // General-purpose: line 0, the timer's one interrupt. Advanced: break, update,
  // trigger/commutation and capture/compare, on four consecutive NVIC inputs.
  static constexpr unsigned kIrqLines = 4;

  Timer() : Timer(Kind::kGeneralPurpose) {}
  explicit Timer(Kind kind) : kind_(kind) {}

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  bool has_register(std::uint32_t offset) const override;
  Picos next_event() const override { return next_event_; }
  void advance(Picos now) override;

  // A read without its side effects (reading a captured CCRx clears no flag).
  std::uint32_t peek(std::uint32_t offset, unsigned size, Picos now) const override;
  // The block's reset (APBxRSTR, a system reset): registers and count to their reset values;
  // the clock and the levels on its inputs stay as they are.
  void reset() override;

  // TIMxCLK: PCLK, or twice PCLK when the APB prescaler is not 1 (RM0008 7.2); 0 stops it.
  void set_clock(std::uint32_t hz, Picos now) override;
  // The level of TIx's pin (channel 0-3), where input capture takes its edges.
  void set_input(unsigned channel, bool level, Picos now);
  // The outputs whose changes are events of their own (they drive a pin someone watches); the
  // others are worked out when looked at. Bits as in outputs().
  void set_watched_outputs(std::uint8_t mask);

  // OCx at bit x-1 and, on TIM1, OCxN at bit 3+x: the levels the channels put on their pins.
  std::uint8_t outputs() const;
  // Which of those the timer drives at all (an enabled output).
  std::uint8_t driven_outputs() const;
  Kind kind() const { return kind_; }

  Line<bool>* interrupt(unsigned line) override { return line < kIrqLines ? &irq_[line] : nullptr; }
  Line<bool, Picos>* dma_request(unsigned index) override {
    return index < kDmaRequests ? &dma_[index] : nullptr;
  }
  bool interrupt_level(unsigned line) const override;
  // outputs(), each time it changes, at the timer clock edge it changes on.
  Line<std::uint8_t, Picos> outputs_changed;

 private:
  // The counter and everything that moves with it, at the reference edge.
  struct Run {
    std::uint16_t count = 0;
    std::uint16_t prescaler = 0;  // the prescaler's count after the reference edge
    bool down = false;            // counting down (DIR, or centre-aligned's phase)
    std::uint8_t repetition = 0;  // TIM1's repetition counter
    std::uint16_t psc = 0;        // the active (shadow) prescaler, auto-reload and compares
    std::uint16_t arr = 0xFFFF;
    std::array<std::uint16_t, kChannels> ccr{};
    std::uint8_t ref = 0;  // OCxREF at bit x-1
    bool operator==(const Run&) const = default;
  };
  // What a read, an interrupt or a watched pin would show: a change of it is an event.
  struct Visible {
    std::uint32_t sr;
    std::uint32_t cr1;
    std::uint32_t bdtr;
    std::uint8_t outputs;
    bool operator==(const Visible&) const = default;
  };

  bool advanced() const { return kind_ == Kind::kAdvanced; }
  bool centre_aligned() const { return (cr1_ & kCms) != 0; }
  bool counting() const { return (cr1_ & kCen) != 0 && run_.arr != 0 && clock_hz_ != 0; }
  unsigned mode(unsigned ch) const { return (ccmr_[ch / 2] >> (8 * (ch % 2) + 4)) & 7u; }
  bool is_input(unsigned ch) const { return ((ccmr_[ch / 2] >> (8 * (ch % 2))) & 3u) != 0; }
  bool preloaded(unsigned ch) const { return (ccmr_[ch / 2] >> (8 * (ch % 2) + 3)) & 1u; }
  Visible visible() const;

  // timer_count.cpp: the time base.
  std::uint64_t edges_at(Picos t) const;
  Picos edge_time(std::uint64_t edge) const;
  std::uint64_t tick_edge(std::uint32_t ticks) const;
  std::uint32_t ticks_to_boundary() const;
  bool boundary_is_wrap() const;
  std::uint16_t value_after(std::uint32_t ticks) const;
  std::uint32_t ticks_to_match(unsigned ch, std::uint32_t end) const;
  // The next tick at which something happens, and what: the boundary, channels' matches.
  struct Step {
    std::uint32_t ticks;
    bool boundary;
    std::uint8_t matched;
  };
  bool match_matters(unsigned ch) const;
  Step next_step() const;
  void step(const Step& next, bool emit);
  void wrap();
  void update_event(bool set_flag);
  void match(unsigned ch);
  bool pwm_level(unsigned ch) const;
  void follow_pwm();
  std::uint16_t count_at(std::uint64_t edge) const;
  void bring_to(Picos now);
  void restart_count(Picos now);
  bool raises_clear_flag(const Step& next) const;
  void compute_next_event();
  unsigned wraps_per_cycle() const;

  // timer.cpp: the registers.
  std::uint32_t register_value(std::uint32_t reg, Picos now);
  void write_register(std::uint32_t reg, std::uint32_t value, Picos now);
  void write_cr1(std::uint32_t value, Picos now);
  void write_ccmr(unsigned index, std::uint32_t value);
  void generate(std::uint32_t egr, Picos now);
  void capture(unsigned ch, Picos now);
  bool channel_input(unsigned ch) const;
  void after_change(Picos now);
  void drive_lines(Picos now);
  void request_dma(unsigned index);
  bool dma_enabled() const { return (dier_ & (kUde | 0xFu * kCc1de)) != 0; }

  std::array<Line<bool>, kIrqLines> irq_;
  std::array<Line<bool, Picos>, kDmaRequests> dma_;

  Kind kind_;
  std::uint32_t cr1_ = 0;
  std::uint32_t cr2_ = 0;
  std::uint32_t smcr_ = 0;
  std::uint32_t dier_ = 0;
  std::uint32_t sr_ = 0;
  std::array<std::uint32_t, 2> ccmr_{};
  std::uint32_t ccer_ = 0;
  std::uint32_t psc_ = 0;  // the preload registers as the core reads them
  std::uint32_t arr_ = 0xFFFF;
  std::uint32_t rcr_ = 0;
  std::array<std::uint32_t, kChannels> ccr_{};
  std::uint32_t bdtr_ = 0;
  std::uint32_t dcr_ = 0;

  Run run_;
  std::uint64_t reference_ = 0;  // the edge run_ stands at, counted from the clock's anchor
  std::uint64_t wraps_ = 0;      // overflows and underflows, to find a repeating cycle
  Run cycle_run_;                // and the state at the cycle's start
  std::uint32_t cycle_sr_ = 0;
  std::uint64_t cycle_edge_ = 0;
  bool cycle_marked_ = false;

  std::uint32_t clock_hz_ = 0;  // until the clock tree gives it
  Picos clock_anchor_ = 0;
  std::uint64_t anchor_edges_ = 0;  // edges counted up to clock_anchor_

  std::uint8_t inputs_ = 0;  // TIx pin levels
  std::array<std::uint8_t, kChannels> capture_count_{};
  std::uint8_t watched_ = 0;
  std::uint8_t driven_levels_ = 0;  // outputs() as last driven
  std::uint8_t irq_levels_ = 0;     // as last driven, bit per line
  std::uint8_t dma_pulses_ = 0;     // requests raised since the lines were last driven
  Picos next_event_ = kNever;
  Picos next_step_time_ = kNever;  // when the next step is due, seen or not
};

}  // namespace sim
