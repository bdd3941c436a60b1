// Probes of the core (tests/images/cpu_core.cpp) against what the chip does; the ARMv7-M
// rule each one follows is given beside it.
#include <gtest/gtest.h>

#include "cpu/tests/tiny_rig.h"

namespace sim::testing {
namespace {

class CoreRig : public TinyRig {
 public:
  CoreRig() : TinyRig("cpu_core") {}
  std::uint32_t faults() const { return word("g_faults"); }
  std::uint32_t fault_pc(std::uint32_t i) const { return word("g_fault_pc", i); }
  std::uint32_t fault_cfsr(std::uint32_t i) const { return word("g_fault_cfsr", i); }
};

// --- Hints and sleep --------------------------------------------------------------------

struct HintCase {
  const char* routine;
  std::uint32_t result;
};

class Hint : public ::testing::TestWithParam<HintCase> {};

// SEV sets the event register, WFE clears it and goes on; YIELD is a hint that executes.
TEST_P(Hint, ExecutesWithoutAFault) {
  CoreRig rig;
  rig.begin(GetParam().routine);
  EXPECT_EQ(rig.finish(1000), GetParam().result);
  EXPECT_EQ(rig.faults(), 0u);
  EXPECT_TRUE(rig.cpu.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Core, Hint,
                         ::testing::Values(HintCase{"probe_sev_wfe", 1},
                                           HintCase{"probe_yield", 2}));

// WFE with the event register clear sleeps until an interrupt comes.
TEST(CoreSleep, WfeSleepsUntilAnInterruptWakesIt) {
  CoreRig rig;
  rig.begin("probe_wfe");
  EXPECT_EQ(rig.run_for(5000), StopReason::kTarget) << "WFE did not sleep";
  EXPECT_EQ(rig.word("g_irq_entries"), 0u);
  rig.cpu.set_irq_line(3, true);
  EXPECT_EQ(rig.finish(1000), 3u);
  EXPECT_EQ(rig.word("g_irq_entries"), 1u);
  EXPECT_TRUE(rig.cpu.faults().empty());
}

// A pending interrupt wakes WFI whatever PRIMASK says; it is taken once PRIMASK clears.
TEST(CoreSleep, WfiWakesAtOnceOnAPendingInterruptUnderPrimask) {
  CoreRig rig;
  rig.begin("probe_wfi_masked");
  EXPECT_EQ(rig.finish(1000), 0u) << "the handler ran under PRIMASK";
  EXPECT_EQ(rig.word("g_irq_entries"), 1u);
}

// --- Faults -----------------------------------------------------------------------------

// A precise data fault stacks the address of the instruction that faulted; everything
// before it has completed and nothing after it has started.
TEST(CoreFaults, EachDataFaultIsBlamedOnItsOwnLoad) {
  CoreRig rig;
  EXPECT_EQ(rig.call("probe_data_fault"), 1u) << "the add between the loads was skipped";
  ASSERT_EQ(rig.faults(), 2u);
  EXPECT_EQ(rig.fault_pc(0), rig.address("probe_data_fault_first"));
  EXPECT_EQ(rig.fault_pc(1), rig.address("probe_data_fault_second"));
  ASSERT_EQ(rig.cpu.faults().size(), 2u);
  EXPECT_EQ(rig.cpu.faults()[0].pc, rig.address("probe_data_fault_first"));
  EXPECT_EQ(rig.cpu.faults()[1].pc, rig.address("probe_data_fault_second"));
}

// --- Privilege --------------------------------------------------------------------------

class Unprivileged : public ::testing::TestWithParam<std::uint32_t> {};

// Exception entry stacks on the current stack whatever the privilege of Thread mode, and
// the return gives Thread mode its CONTROL back.
TEST_P(Unprivileged, SvcEntersAndReturns) {
  CoreRig rig;
  EXPECT_EQ(rig.call("probe_unprivileged_svc", {GetParam()}), GetParam() << 4 | 1u);
  EXPECT_TRUE(rig.cpu.faults().empty()) << rig.cpu.faults().front().describe();
  EXPECT_FALSE(rig.cpu.locked_up());
}

INSTANTIATE_TEST_SUITE_P(Core, Unprivileged, ::testing::Values(1u, 3u));

}  // namespace
}  // namespace sim::testing
