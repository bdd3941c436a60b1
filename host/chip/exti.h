// The external interrupt/event controller (EXTI, RM0008 10.2): 19 edge detectors, lines 0-15
// from the pins AFIO's EXTICR selects, 16 from the PVD, 17 from the RTC alarm, 18 from the USB
// wake-up. An edge of a selected polarity, or a 1 written to SWIER, sets the line's pending
// bit where the interrupt mask lets it through, and sends the core an event where the event
// mask does.
#pragma once

#include <array>
#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Exti final : public RegisterBlock<Exti> {
 public:
  static constexpr std::uint32_t kImr = 0x00;
  static constexpr std::uint32_t kEmr = 0x04;
  static constexpr std::uint32_t kRtsr = 0x08;
  static constexpr std::uint32_t kFtsr = 0x0C;
  static constexpr std::uint32_t kSwier = 0x10;
  static constexpr std::uint32_t kPr = 0x14;
  static constexpr unsigned kLines = 19;
  static constexpr std::uint32_t kLineBits = (1u << kLines) - 1;

  // The NVIC inputs in memory-map order: EXTI0-EXTI4, EXTI9_5, EXTI15_10, PVD (line 16),
  // RTCAlarm (17), USBWakeUp (18).
  static constexpr unsigned kIrqLines = 10;

  Exti() { reset(); }
  void reset() override;

  // The level on a line's input (a pin through EXTICR, or an internal source).
  void set_line(unsigned line, bool level, Picos now);
  bool line_level(unsigned line) const { return ((inputs_ >> line) & 1u) != 0; }

  std::uint32_t pending() const { return pr_; }
  Line<bool>* interrupt(unsigned index) override {
    return index < kIrqLines ? &irq_[index] : nullptr;
  }
  bool interrupt_level(unsigned index) const override;

  // A pulse to the core's event input: it wakes WFE (RM0008 10.2.3).
  Line<> event;

  static const RegisterTable<Exti, 6> kRegisters;

 private:
  void trigger(std::uint32_t lines);
  void write_swier(std::uint32_t word, Picos now);
  std::uint32_t read_pr(Picos now);
  void write_pr(std::uint32_t word, Picos now);
  void drive_irqs();

  std::uint32_t imr_;
  std::uint32_t emr_;
  std::uint32_t rtsr_;
  std::uint32_t ftsr_;
  std::uint32_t swier_;
  std::uint32_t pr_ = 0;
  std::uint32_t inputs_ = 0;  // the lines' levels, kept across a reset: the pins stay as they are
  std::uint16_t irq_levels_ = 0;
  std::array<Line<bool>, kIrqLines> irq_;
};

}  // namespace sim
