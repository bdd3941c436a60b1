#include "chip/exti.h"

namespace sim {

namespace {

// The lines each NVIC input gathers (RM0008 table 63: EXTI9_5 is IRQ 23, EXTI15_10 IRQ 40).
constexpr std::uint32_t kIrqSources[Exti::kIrqLines] = {
    1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 0x3E0u, 0xFC00u, 1u << 16, 1u << 17, 1u << 18,
};

}  // namespace

// RM0008 10.3: every register resets to 0; PR is rc_w1, SWIER is cleared with it.
constexpr RegisterTable<Exti, 6> Exti::kRegisters{{{
    {kImr, 0, kLineBits, &Exti::imr_},
    {kEmr, 0, kLineBits, &Exti::emr_},
    {kRtsr, 0, kLineBits, &Exti::rtsr_},
    {kFtsr, 0, kLineBits, &Exti::ftsr_},
    {kSwier, 0, kLineBits, &Exti::swier_, nullptr, &Exti::write_swier},
    // No storage in the table: a write is handed its own lanes alone, so that a byte written
    // clears nothing in the others.
    {kPr, 0, kLineBits, nullptr, &Exti::read_pr, &Exti::write_pr},
}}};
static_assert(Exti::kRegisters.well_formed());

void Exti::reset() {
  kRegisters.reset(*this);
  pr_ = 0;
  irq_levels_ = 0;
}

bool Exti::interrupt_level(unsigned index) const {
  return index < kIrqLines && (pr_ & kIrqSources[index]) != 0;
}

void Exti::drive_irqs() {
  for (unsigned index = 0; index < kIrqLines; ++index) {
    const bool level = interrupt_level(index);
    if (level == (((irq_levels_ >> index) & 1u) != 0)) continue;
    irq_levels_ = static_cast<std::uint16_t>(irq_levels_ ^ (1u << index));
    irq_[index](level);
  }
}

// The interrupt mask stands before the pending register, the event mask before the pulse to
// the core (RM0008 figure 20): a masked line sets no pending bit.
void Exti::trigger(std::uint32_t lines) {
  pr_ |= lines & imr_;
  if (lines & emr_) event();
  drive_irqs();
}

void Exti::set_line(unsigned line, bool level, Picos /*now*/) {
  if (line >= kLines || line_level(line) == level) return;
  const std::uint32_t bit = 1u << line;
  inputs_ ^= bit;
  if ((level ? rtsr_ : ftsr_) & bit) trigger(bit);
}

// A 1 written over a 0 triggers the line as its edge would.
void Exti::write_swier(std::uint32_t word, Picos /*now*/) {
  const std::uint32_t raised = word & ~swier_;
  swier_ = word;
  if (raised != 0) trigger(raised);
}

std::uint32_t Exti::read_pr(Picos /*now*/) {
  return pr_;
}

void Exti::write_pr(std::uint32_t word, Picos /*now*/) {
  const std::uint32_t cleared = word & pr_;
  pr_ &= ~cleared;
  swier_ &= ~cleared;
  drive_irqs();
}

}  // namespace sim
