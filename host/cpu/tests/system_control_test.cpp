/*
 * Tests the system control registers and the interrupt state behind them through public calls
 * only. A table covers one write followed by one word read; the later tests play sequences in
 * which a line or a register write pends an exception, takeable picks it, activate starts it and
 * deactivate ends it. Each case builds its own SystemControl, so no state leaks between them.
 * Register bits and set_irq_line take the bare interrupt number, while pending, activate and
 * deactivate take the exception number, which is kFirstIrq higher.
 */
#include "cpu/system_control.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace sim {
namespace {

// The size belongs to the write alone. The read is a whole word, so a byte write shows up at its
// place within the word, and the read offset may name another register in which the effect
// appears.
struct RegisterCase {
  const char* what;
  std::uint32_t write_offset;
  std::uint32_t value;
  unsigned size;
  std::uint32_t read_offset;
  std::uint32_t expected;
};

class SystemControlRegister : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(SystemControlRegister, ReadsBackAsTheCoreDoes) {
  const RegisterCase& c = GetParam();
  SystemControl scs;
  scs.write(c.write_offset, c.value, c.size);
  EXPECT_EQ(scs.read(c.read_offset, 4), c.expected) << c.what;
}

// Byte 38 of IPR is the third byte of the word at 36, so 0x4F cut to 0x40 reads as 0x0040'0000.
// The AIRCR key is written as 0x05FA but reads back as 0xFA05. VTOR drops its low seven bits,
// turning 0x123 into 0x100. Of the second enable word only interrupts 32 to 42 exist, which is 11
// bits or 0x7FF.
INSTANTIATE_TEST_SUITE_P(
    Cpu, SystemControlRegister,
    ::testing::Values(RegisterCase{"IPR keeps the top four bits", SystemControl::kIpr + 38, 0x4F, 1,
                                   SystemControl::kIpr + 36, 0x0040'0000},
                      RegisterCase{"AIRCR ignores writes without the key", SystemControl::kAircr,
                                   0x0500, 4, SystemControl::kAircr, 0xFA05'0000},
                      RegisterCase{"AIRCR takes PRIGROUP with the key", SystemControl::kAircr,
                                   0x05FA'0500, 4, SystemControl::kAircr, 0xFA05'0500},
                      RegisterCase{"VTOR is 128-byte aligned", SystemControl::kVtor, 0x2000'0123, 4,
                                   SystemControl::kVtor, 0x2000'0100},
                      RegisterCase{"ISER1 enables IRQ 38 as bit 6", SystemControl::kIser + 4,
                                   1u << 6, 4, SystemControl::kIser + 4, 1u << 6},
                      RegisterCase{"only IRQs 0 to 42 exist", SystemControl::kIser + 4, 0xFFFF'FFFF,
                                   4, SystemControl::kIcer + 4, 0x7FF},
                      RegisterCase{"STIR pends an IRQ", SystemControl::kStir, 38, 4,
                                   SystemControl::kIspr + 4, 1u << 6},
                      RegisterCase{"CPUID is an r1p1 Cortex-M3", SystemControl::kVtor, 0, 4,
                                   SystemControl::kCpuid, 0x411F'C231}),
    [](const auto& param_info) {
      std::string name = param_info.param.what;
      // Test names may not hold spaces or punctuation. Two descriptions that differ only in such
      // characters would end up with the same name.
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(SystemControlLines, ALevelInterruptStillHighWhenItsHandlerEndsIsPendingAgain) {
  SystemControl scs;
  // Interrupt 38 sits in the second enable word, 4 bytes on, as bit 38 - 32 = 6.
  scs.write(SystemControl::kIser + 4, 1u << 6, 4);
  const unsigned usart2 = SystemControl::kFirstIrq + 38;
  scs.set_irq_line(38, true);
  EXPECT_EQ(scs.takeable(SystemControl::kThreadPriority), usart2);
  // Activation takes the pending state away even though the line is still high; the level counts
  // again only when the handler ends.
  scs.activate(usart2);
  EXPECT_FALSE(scs.pending(usart2));
  scs.deactivate(usart2);
  EXPECT_TRUE(scs.pending(usart2)) << "line still high";
  scs.activate(usart2);
  // The line must fall before deactivate, which looks at its level at that moment.
  scs.set_irq_line(38, false);
  scs.deactivate(usart2);
  EXPECT_FALSE(scs.pending(usart2));
  // A pulse while the handler is not running stays latched, as the NVIC does.
  scs.set_irq_line(38, true);
  scs.set_irq_line(38, false);
  EXPECT_TRUE(scs.pending(usart2));
}

// Clearing the pending bit of an interrupt whose line is still high does not clear it: the
// NVIC samples the level again. A latched pulse, or an active interrupt, is cleared.
TEST(SystemControlLines, IcprLeavesAnInterruptWithItsLineHighPending) {
  const unsigned usart2 = SystemControl::kFirstIrq + 38;
  struct Case {
    const char* what;
    bool line_high;
    bool active;
    bool pending_after;
  };
  for (const Case c :
       {Case{"line high", true, false, true}, Case{"pulse latched", false, false, false},
        Case{"line high, handler running", true, true, false}}) {
    SystemControl scs;
    scs.write(SystemControl::kIser + 4, 1u << 6, 4);
    // Raising the line is what pends the interrupt in every case; the pulse case then lets it fall
    // again.
    scs.set_irq_line(38, true);
    if (c.active) scs.activate(usart2);
    if (!c.line_high) scs.set_irq_line(38, false);
    // Activation has just cleared the pending state, so it is set again by hand. Without this the
    // last case would find the bit clear whatever the write to ICPR did.
    if (c.active) scs.set_pending(usart2);
    scs.write(SystemControl::kIcpr + 4, 1u << 6, 4);
    EXPECT_EQ(scs.pending(usart2), c.pending_after) << c.what;
  }
}

TEST(SystemControlLines, PrimaskAndBasepriRaiseTheExecutionPriority) {
  SystemControl scs;
  // Lower numbers are more urgent. BASEPRI blocks its own value and everything above it, so 0x40
  // holds back this interrupt, 0x80 lets it through and 0 masks nothing. A result of 0 from
  // takeable means no exception may be taken.
  scs.write(SystemControl::kIpr + 6, 0x40, 1);
  scs.write(SystemControl::kIser, 1u << 6, 4);
  scs.set_pending(SystemControl::kFirstIrq + 6);
  EXPECT_EQ(scs.takeable(scs.execution_priority(true, 0, false)), 0u);
  EXPECT_EQ(scs.takeable(scs.execution_priority(false, 0x40, false)), 0u)
      << "BASEPRI 0x40 masks 0x40";
  EXPECT_EQ(scs.takeable(scs.execution_priority(false, 0x80, false)), SystemControl::kFirstIrq + 6);
  EXPECT_EQ(scs.takeable(scs.execution_priority(false, 0, false)), SystemControl::kFirstIrq + 6);
}

// SCR.SEVONPEND: every way into the pending state is a wake-up event for WFE, an exception
// already pending is none, and without the bit none is.
TEST(SystemControlEvents, EachNewPendIsAnEventUnderSevonpend) {
  struct Case {
    const char* what;
    void (*pend)(SystemControl&);
  };
  // None of these interrupts is enabled first: becoming pending is enough for the event, whether
  // or not the exception could be taken.
  const Case cases[] = {
      {"ISPR", [](SystemControl& s) { s.write(SystemControl::kIspr, 1u << 5, 4); }},
      {"STIR", [](SystemControl& s) { s.write(SystemControl::kStir, 5, 4); }},
      {"a line", [](SystemControl& s) { s.set_irq_line(5, true); }},
      {"PENDSVSET", [](SystemControl& s) { s.write(SystemControl::kIcsr, 1u << 28, 4); }},
      {"SysTick", [](SystemControl& s) { s.set_pending(SystemControl::kSysTick); }},
  };
  for (const Case& c : cases) {
    for (const bool sevonpend : {false, true}) {
      SystemControl scs;
      scs.write(SystemControl::kScr, sevonpend ? 1u << 4 : 0, 4);
      c.pend(scs);
      EXPECT_EQ(scs.take_pend_event(), sevonpend) << c.what;
      EXPECT_FALSE(scs.take_pend_event()) << c.what << ": taken once";
      // Nothing has activated the exception, so it is still pending and this second pend changes
      // no state.
      c.pend(scs);
      EXPECT_FALSE(scs.take_pend_event()) << c.what << ": already pending";
    }
  }
}

}  // namespace
}  // namespace sim
