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

struct PendWakeCase {
  std::uint32_t sevonpend;
  std::uint32_t masked;  // IRQ 5 enabled below BASEPRI, else disabled
};

class PendWake : public ::testing::TestWithParam<PendWakeCase> {};

// A wake-up for a WFE: IRQ 3 enabled at priority 0 (above BASEPRI) and raised; its handler
// lowers the line again.
void wake_with_irq3(CoreRig& rig) {
  rig.cpu.system_control().write(SystemControl::kIpr + 3, 0, 1);
  rig.cpu.system_control().write(SystemControl::kIser, 1u << 3, 4);
  rig.cpu.set_irq_line(3, true);
}

// With SCR.SEVONPEND an interrupt becoming pending sets the event register, whether or not
// it can be taken, and WFE returns; without it WFE sleeps on through the ends of runs (where
// models' events come) until an interrupt it takes wakes it.
TEST_P(PendWake, WfeReturnsOnAPendOnlyUnderSevonpend) {
  const PendWakeCase& c = GetParam();
  CoreRig rig;
  rig.begin("probe_wfe_on_pend", {c.sevonpend, c.masked});
  if (c.sevonpend == 0) {
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(rig.run_for(5000), StopReason::kTarget) << "WFE did not sleep";
      EXPECT_FALSE(rig.cpu.call_returned()) << "WFE woke without a wake-up event";
    }
    wake_with_irq3(rig);
  }
  EXPECT_EQ(rig.finish(1000), 5u);
  EXPECT_EQ(rig.word("g_irq_entries"), c.sevonpend == 0 ? 1u : 0u);
  EXPECT_TRUE(rig.cpu.faults().empty());
}

// The event that ends WFE's sleep is consumed by it: a pend while it sleeps wakes it under
// SEVONPEND (and nothing does without), and the next WFE, with nothing new pending, sleeps
// again until an interrupt wakes it.
TEST_P(PendWake, TheNextWfeSleepsAfterAWakeByAPend) {
  const PendWakeCase& c = GetParam();
  CoreRig rig;
  rig.begin("probe_wfe_after_pend_wake", {c.sevonpend, c.masked});
  EXPECT_EQ(rig.run_for(5000), StopReason::kTarget) << "WFE did not sleep";
  EXPECT_EQ(rig.word("g_wfe_passes"), 1u);
  rig.cpu.set_irq_line(5, true);
  EXPECT_EQ(rig.run_for(5000), StopReason::kTarget) << "the WFE after the wake fell through";
  EXPECT_EQ(rig.word("g_wfe_passes"), c.sevonpend != 0 ? 2u : 1u);
  rig.cpu.set_irq_line(5, false);
  EXPECT_EQ(rig.run_for(5000), StopReason::kTarget) << "WFE woke without a wake-up event";
  wake_with_irq3(rig);
  EXPECT_EQ(rig.finish(1000), 5u);
  EXPECT_TRUE(rig.cpu.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Core, PendWake,
                         ::testing::Values(PendWakeCase{1, 0}, PendWakeCase{1, 1},
                                           PendWakeCase{0, 0}, PendWakeCase{0, 1}));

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

// Cortex-M3 TRM 4.3.1 (ACTLR) and ARMv7-M B3.2.15: a store's bus error through the write
// buffer is imprecise (IMPRECISERR, no BFAR, taken after the store); with DISDEFWBUF set it
// is precise (PRECISERR, BFAR, the store's own address stacked). Escalated here.
TEST(CoreFaults, AStoreFaultIsImpreciseThroughTheWriteBuffer) {
  struct Case {
    std::uint32_t disdefwbuf;
    std::uint32_t result;
    const char* at;
    std::uint32_t cfsr;
    FaultKind kind;
  };
  const Case cases[] = {
      {0, 1, "store_fault_next", SystemControl::kImpreciserr, FaultKind::kImpreciseWrite},
      {1, 2, "store_fault_at", SystemControl::kPreciserr | SystemControl::kBfarvalid,
       FaultKind::kWriteUnmapped},
  };
  for (const Case& c : cases) {
    CoreRig rig;
    EXPECT_EQ(rig.call("probe_store_fault", {c.disdefwbuf}), c.result) << c.disdefwbuf;
    ASSERT_EQ(rig.faults(), 1u);
    EXPECT_EQ(rig.fault_pc(0), rig.address(c.at)) << c.disdefwbuf;
    EXPECT_EQ(rig.fault_cfsr(0), c.cfsr) << c.disdefwbuf;
    EXPECT_EQ(rig.word("g_fault_hfsr"), SystemControl::kForced);
    ASSERT_EQ(rig.cpu.faults().size(), 1u);
    EXPECT_EQ(rig.cpu.faults()[0].kind, c.kind);
    EXPECT_EQ(rig.cpu.faults()[0].address, 0x3000'0000u);
  }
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

struct SystemSpaceCase {
  const char* routine;
  const char* at;
  std::uint32_t address;
  std::uint32_t result;
};

class UnprivilegedSystemSpace : public ::testing::TestWithParam<SystemSpaceCase> {};

// Unprivileged access to the NVIC and SCB is a precise BusFault (escalated here, the BusFault
// handler being off), and a write changes nothing.
TEST_P(UnprivilegedSystemSpace, FaultsAtTheAccess) {
  const SystemSpaceCase& c = GetParam();
  CoreRig rig;
  EXPECT_EQ(rig.call(c.routine), c.result);
  ASSERT_EQ(rig.faults(), 1u);
  EXPECT_EQ(rig.fault_pc(0), rig.address(c.at));
  EXPECT_EQ(rig.fault_cfsr(0), SystemControl::kPreciserr | SystemControl::kBfarvalid);
  EXPECT_EQ(rig.word("g_fault_hfsr"), SystemControl::kForced);
  EXPECT_EQ(rig.cpu.system_control().read(SystemControl::kBfar, 4), c.address);
  ASSERT_EQ(rig.cpu.faults().size(), 1u);
  EXPECT_EQ(rig.cpu.faults()[0].kind, FaultKind::kUnprivileged);
}

INSTANTIATE_TEST_SUITE_P(
    Core, UnprivilegedSystemSpace,
    ::testing::Values(
        SystemSpaceCase{"probe_unprivileged_write", "probe_unprivileged_write_at", 0xE000'E100, 0},
        SystemSpaceCase{"probe_unprivileged_read", "probe_unprivileged_read_at", 0xE000'ED04, 7}));

// --- Exception entry and return ---------------------------------------------------------

// A return to Handler mode with no other exception active fails the integrity check: INVPC,
// taken on the frame already stacked (escalated here to HardFault).
TEST(CoreReturn, AMismatchedExcReturnIsAnInvpcUsageFault) {
  CoreRig rig;
  EXPECT_EQ(rig.call("probe_invalid_return"), 9u);
  ASSERT_EQ(rig.faults(), 1u);
  EXPECT_EQ(rig.word("g_fault_exception"), SystemControl::kHardFault);
  EXPECT_EQ(rig.fault_cfsr(0), SystemControl::kInvpc);
  EXPECT_EQ(rig.word("g_fault_hfsr"), SystemControl::kForced);
  ASSERT_EQ(rig.cpu.faults().size(), 1u);
  EXPECT_EQ(rig.cpu.faults()[0].kind, FaultKind::kInvalidReturn);
}

// ARMv7-M A3.4.4, B1.5.6, B1.5.8: exception entry and return clear the local exclusive
// monitor, so a STREX after an exception between it and its LDREX fails and stores nothing.
TEST(CoreEntry, AnExceptionBetweenLdrexAndStrexMakesTheStoreFail) {
  struct Case {
    const char* between;
    std::uint32_t mode;
    std::uint32_t result;  // STREX's status << 8 | the word's low byte
  };
  const Case cases[] = {
      {"nothing", 0, 0x042},
      {"an SVC", 1, 0x1CC},
      {"an interrupt pended through ISPR", 2, 0x1CC},
  };
  for (const Case& c : cases) {
    CoreRig rig;
    EXPECT_EQ(rig.call("probe_exclusive_across", {c.mode}), c.result) << c.between;
    EXPECT_TRUE(rig.cpu.faults().empty()) << c.between;
  }
}

// Stacking writes only to memory that takes it: with SP in flash the frame is not written,
// and the entry takes a BusFault with STKERR (escalated here to HardFault).
TEST(CoreEntry, AFrameIntoFlashIsAStackingError) {
  CoreRig rig;
  std::vector<std::uint8_t> before(64);
  std::vector<std::uint8_t> after(64);
  rig.cpu.read_memory(0x0800'07C0, before.data(), 64);
  rig.begin("probe_stack_in_flash");
  rig.run_for(10'000);
  rig.cpu.read_memory(0x0800'07C0, after.data(), 64);
  EXPECT_EQ(after, before) << "the frame was written into the image";
  ASSERT_FALSE(rig.cpu.faults().empty());
  EXPECT_EQ(rig.cpu.faults()[0].kind, FaultKind::kStackingError);
  EXPECT_NE(rig.cpu.system_control().read(SystemControl::kCfsr, 4) & SystemControl::kStkerr, 0u);
}

// CCR.STKALIGN with SP 4 mod 8: the frame starts 8-aligned with xPSR bit 9 set, and the
// return restores SP exactly.
TEST(CoreEntry, TheAlignmentPadComesOffOnReturn) {
  CoreRig rig;
  EXPECT_EQ(rig.call("probe_stack_pad"), 0u);
  EXPECT_EQ(rig.word("g_svc_frame") % 8, 0u);
  EXPECT_NE(rig.word("g_svc_xpsr") & (1u << 9), 0u);
  EXPECT_TRUE(rig.cpu.faults().empty());
}

// BASEPRI[3:0] are not implemented on a part with four priority bits.
TEST(CoreMasks, BasepriKeepsTheImplementedBitsOnly) {
  CoreRig rig;
  EXPECT_EQ(rig.call("probe_basepri"), 0x40u);
}

// --- Debug events and escalation ----------------------------------------------------------

// C1.6.1, B3.2.16: BKPT with no debugger halting on it escalates to HardFault with
// HFSR.DEBUGEVT, and DFSR.BKPT says why. B1.5.14: an SVC that cannot be taken at once
// escalates to HardFault with HFSR.FORCED.
TEST(CoreEscalation, BkptAndAMaskedSvcBecomeHardFaultsThatSayWhy) {
  struct Case {
    const char* routine;
    std::uint32_t result;
    std::uint32_t hfsr;
    std::uint32_t dfsr;
    FaultKind kind;
    const char* note;
  };
  const Case cases[] = {
      {"probe_bkpt", 4, SystemControl::kDebugevt, SystemControl::kDfsrBkpt, FaultKind::kBreakpoint,
       "breakpoint"},
      {"probe_svc_escalated", 6, SystemControl::kForced, 0, FaultKind::kSvcEscalated,
       "SVC escalated"},
  };
  for (const Case& c : cases) {
    CoreRig rig;
    EXPECT_EQ(rig.call(c.routine), c.result) << c.routine;
    ASSERT_EQ(rig.faults(), 1u) << c.routine;
    EXPECT_EQ(rig.word("g_fault_exception"), SystemControl::kHardFault) << c.routine;
    EXPECT_EQ(rig.fault_pc(0), rig.address(std::string(c.routine) + "_at")) << c.routine;
    EXPECT_EQ(rig.word("g_fault_hfsr"), c.hfsr) << c.routine;
    EXPECT_EQ(rig.word("g_fault_dfsr"), c.dfsr) << c.routine;
    EXPECT_EQ(rig.fault_cfsr(0), 0u) << c.routine;
    ASSERT_EQ(rig.cpu.faults().size(), 1u) << c.routine;
    EXPECT_EQ(rig.cpu.faults()[0].kind, c.kind) << c.routine;
    EXPECT_NE(rig.cpu.faults()[0].describe().find(c.note), std::string::npos)
        << rig.cpu.faults()[0].describe();
  }
}

// --- Usage faults the engine does not raise ----------------------------------------------

struct TrapCase {
  const char* routine;
  std::uint32_t argument;
  const char* at;      // the faulting instruction, or null when none faults
  std::uint32_t cfsr;  // UsageFault status of the fault
  std::uint32_t result;
};

class UsageTrap : public ::testing::TestWithParam<TrapCase> {};

// LDM, STM, LDRD and STRD need a word-aligned address on ARMv7-M whatever CCR says;
// CCR.UNALIGN_TRP makes any unaligned halfword or word access fault, CCR.DIV_0_TRP a divide
// by zero. Each fault leaves the instruction unexecuted.
TEST_P(UsageTrap, FaultsAtTheInstructionOnlyWhenTheRuleSaysSo) {
  const TrapCase& c = GetParam();
  CoreRig rig;
  EXPECT_EQ(rig.call(c.routine, {c.argument}), c.result);
  EXPECT_EQ(rig.word("g_words", 0), 0x11223344u) << "a faulting store wrote memory";
  EXPECT_EQ(rig.word("g_words", 1), 0x55667788u) << "a faulting store wrote memory";
  if (c.at == nullptr) {
    EXPECT_EQ(rig.faults(), 0u);
    return;
  }
  ASSERT_EQ(rig.faults(), 1u);
  EXPECT_EQ(rig.fault_pc(0), rig.address(c.at));
  EXPECT_EQ(rig.fault_cfsr(0), c.cfsr);
  EXPECT_EQ(rig.word("g_fault_hfsr"), SystemControl::kForced);
}

INSTANTIATE_TEST_SUITE_P(
    Core, UsageTrap,
    ::testing::Values(
        TrapCase{"probe_ldrd_unaligned", 0, "probe_ldrd_unaligned_at", SystemControl::kUnaligned,
                 11},
        TrapCase{"probe_strd_unaligned", 0, "probe_strd_unaligned_at", SystemControl::kUnaligned,
                 11},
        TrapCase{"probe_ldm_unaligned", 0, "probe_ldm_unaligned_at", SystemControl::kUnaligned, 11},
        TrapCase{"probe_stm_unaligned", 0, "probe_stm_unaligned_at", SystemControl::kUnaligned, 11},
        TrapCase{"probe_unaligned_trap", 0, nullptr, 0, 0x88112233},
        TrapCase{"probe_unaligned_trap", 1, "unaligned_load_at", SystemControl::kUnaligned, 5},
        // A3.2.1: exclusives are aligned to their size; halfwords need only that.
        TrapCase{"probe_exclusive_halfword", 0, nullptr, 0, 0x1122},
        TrapCase{"probe_exclusive_odd", 0, "probe_exclusive_odd_at", SystemControl::kUnaligned,
                 11 << 16},
        TrapCase{"probe_divide_trap", 0, nullptr, 0, 0},
        TrapCase{"probe_divide_trap", 1, "divide_by_zero_at", SystemControl::kDivbyzero, 9}));

// The same rules hold for code copied to SRAM and run there, and for code copied over it
// later: the checks follow what is in SRAM when it runs.
TEST(UsageTrapInRam, CodeRunFromSramFaultsAsFromFlash) {
  CoreRig rig;
  const auto in_ram = [&](const char* label, const char* routine) {
    return rig.address("g_ram_code") + rig.address(label) - rig.address(routine);
  };
  EXPECT_EQ(rig.call("probe_ram_code", {0}), 7u);
  EXPECT_EQ(rig.call("probe_ram_code", {1}), 11u);
  ASSERT_EQ(rig.faults(), 1u) << "the unaligned LDM ran";
  EXPECT_EQ(rig.fault_pc(0), in_ram("ram_ldm_unaligned_at", "ram_ldm_unaligned"));
  EXPECT_EQ(rig.fault_cfsr(0), SystemControl::kUnaligned);
  EXPECT_EQ(rig.call("probe_ram_code", {0}), 7u) << "the plain routine copied back faulted";
  EXPECT_EQ(rig.faults(), 1u);
  EXPECT_EQ(rig.call("probe_ram_code", {2}), 5u);
  ASSERT_EQ(rig.faults(), 2u) << "the unaligned load ran under UNALIGN_TRP";
  EXPECT_EQ(rig.fault_pc(1), in_ram("ram_unaligned_load_at", "ram_unaligned_load"));
  EXPECT_EQ(rig.fault_cfsr(1), SystemControl::kUnaligned);
}

// --- Code in SRAM changed behind the engine's back --------------------------------------

// Routine 0 (MOVS R0, #7; BX LR) has run from g_ram_code, so the engine holds it translated;
// each case changes it to MOVS R0, #6 (bit 0 of its first byte) some way other than a plain
// store of the core, and gives what the code returns after.
struct RewriteCase {
  const char* how;
  std::uint32_t (*rewrite_and_run)(CoreRig& rig);
};

std::uint32_t run_ram_code(CoreRig& rig) {
  rig.cpu.begin_call(rig.address("g_ram_code") | 1u, {});
  return rig.finish();
}

void write_movs_6(CoreRig& rig) {
  const std::uint16_t movs_r0_6 = 0x2006;
  ASSERT_TRUE(rig.cpu.write_memory(rig.address("g_ram_code"), &movs_r0_6, 2));
}

class RamCodeRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RamCodeRewrite, TheNewCodeRuns) {
  CoreRig rig;
  ASSERT_EQ(rig.call("probe_ram_code", {0}), 7u);
  ASSERT_EQ(run_ram_code(rig), 7u);
  EXPECT_EQ(GetParam().rewrite_and_run(rig), 6u) << GetParam().how;
  EXPECT_TRUE(rig.cpu.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Core, RamCodeRewrite,
    ::testing::Values(RewriteCase{"written from the host (a debugger, a test's set_bytes)",
                                  [](CoreRig& rig) {
                                    write_movs_6(rig);
                                    return run_ram_code(rig);
                                  }},
                      RewriteCase{"brought back by restoring a snapshot taken before a rewrite",
                                  [](CoreRig& rig) {
                                    write_movs_6(rig);
                                    const Cpu::Snapshot six = rig.cpu.save();
                                    EXPECT_EQ(rig.call("probe_ram_code", {0}), 7u);
                                    rig.cpu.restore(six);
                                    return run_ram_code(rig);
                                  }},
                      RewriteCase{"a bit written from the host through the bit-band alias",
                                  [](CoreRig& rig) {
                                    EXPECT_TRUE(rig.cpu.write_alias(
                                        bit_band_alias(rig.address("g_ram_code"), 0), 0));
                                    return run_ram_code(rig);
                                  }},
                      RewriteCase{
                          "a bit stored by the core through the bit-band alias",
                          [](CoreRig& rig) { return rig.call("probe_ram_code_bit", {0}); }}));

// --- Interrupt latency ------------------------------------------------------------------

class PendLatency : public ::testing::TestWithParam<std::uint32_t> {};

// An interrupt pended by a store is taken within a few cycles of it, before the code after
// the store has gone on: an ISPR store, or a peripheral store that raises its line.
TEST_P(PendLatency, TheHandlerRunsRightAfterThePendingStore) {
  CoreRig rig;
  EXPECT_LE(rig.call("probe_pend_latency", {GetParam()}), 2u);
}

INSTANTIATE_TEST_SUITE_P(Core, PendLatency, ::testing::Values(0u, 1u));

}  // namespace
}  // namespace sim::testing
