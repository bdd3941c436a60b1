/*
 * Runs small routines from three firmware images (cpu_exceptions, cpu_faults, cpu_injection) on
 * the simulated CPU and checks exception order, fault reports, instruction counting, idle skipping
 * and snapshots. A test builds a TinyRig for an image, starts a routine with call or begin, and
 * then reads what the run left behind: the image's own RAM words, the rig's entry log and the
 * CPU's fault list and counters. Where timing matters, begin sets the routine up, a bounded run
 * stops it part way, the test changes something from outside, and finish takes it to its end.
 * Several tests run the same routine twice under different conditions and demand identical
 * outcomes.
 */
#include <gtest/gtest.h>

#include <set>

#include "cpu/cpu.h"
#include "cpu/tests/tiny_rig.h"

namespace sim {
namespace {

using testing::EntryLog;
using testing::TinyRig;

// Larger than the handler values in the expected logs, so their place in a log shows when Thread
// mode code ran relative to the handlers.
constexpr std::uint32_t kThread1 = 0x1001;
constexpr std::uint32_t kThread2 = 0x1002;

struct Scenario {
  const char* routine;
  std::vector<std::uint32_t> arguments;
  // Compared as a whole, so a missing, extra or reordered step fails the scenario.
  std::vector<std::uint32_t> expected_log;
};

class ExceptionScenario : public ::testing::TestWithParam<Scenario> {};

// Exception numbers are 16 + IRQ; 0x100 + n marks the last step of handler n.
TEST_P(ExceptionScenario, HandlersRunInTheOrderTheChipTakesThem) {
  const Scenario& scenario = GetParam();
  TinyRig rig("cpu_exceptions");
  rig.call(scenario.routine, scenario.arguments);
  EXPECT_EQ(rig.log(), scenario.expected_log);
  EXPECT_EQ(rig.cpu.current_exception(), 0u) << "every handler returned to Thread mode";
  EXPECT_TRUE(rig.cpu.faults().empty());
}

// The prigroup_preemption argument is PRIGROUP. With 4 the group is bits 7:5, so 0x50 counts as
// 0x40 against 0x60 and handler 24 cuts in before 23 logs its last step, 0x117. With 5 the group
// is bits 7:6 and both count as 0x40; with 7 no group bits are left. In both cases 24 has to wait
// until 23 is done.
INSTANTIATE_TEST_SUITE_P(
    Cpu, ExceptionScenario,
    ::testing::Values(
        // IPSR and EXC_RETURN as the handler sees them.
        Scenario{"frame_preserved", {}, {16, 0xFFFF'FFF9}},
        // IRQ 1 first (lower number), IRQ 2 waiting in VECTPENDING, then active alone.
        Scenario{"tail_chain", {}, {17, 18, 18, 18, 1u << 2, kThread1}},
        // IRQ 4 (0x40) preempts IRQ 3 (0x80) at once; IRQ 5 (0x80) waits for its end.
        Scenario{"priority_preemption", {}, {19, 20, 0x200, 0x113, 21, kThread1}},
        Scenario{"masked_then_released", {0}, {kThread1, 1, 22, kThread2}},  // PRIMASK
        Scenario{"masked_then_released", {1}, {kThread1, 1, 22, kThread2}},  // NVIC enable
        Scenario{"masked_then_released", {2}, {kThread1, 1, 22, kThread2}},  // BASEPRI
        // 0x50 preempts 0x60 while the group field still tells them apart.
        Scenario{"prigroup_preemption", {0}, {23, 24, 0x117, kThread1}},
        Scenario{"prigroup_preemption", {4}, {23, 24, 0x117, kThread1}},
        Scenario{"prigroup_preemption", {5}, {23, 0x117, 24, kThread1}},
        Scenario{"prigroup_preemption", {7}, {23, 0x117, 24, kThread1}},
        Scenario{"level_retrigger", {}, {25, 25, 25, kThread1}},
        Scenario{"vector_table_relocation", {}, {0x300 + 26, kThread1}},
        Scenario{"supervisor_call", {}, {11, kThread1}}));

// The scenario table checks the log of this routine; here its return value, 1, is the verdict on
// the registers.
TEST(CpuExceptions, CallerSavedRegistersComeBackFromTheFrame) {
  TinyRig rig("cpu_exceptions");
  EXPECT_EQ(rig.call("frame_preserved"), 1u);
}

TEST(CpuExceptions, TailChainedEntriesSkipTheReturnToThread) {
  TinyRig rig("cpu_exceptions");
  rig.call("level_retrigger");
  // Stops the test here on a wrong count, since the lines below index the entries. The line stays
  // high over two returns, which gives three entries: the first from Thread mode, the other two
  // chained.
  ASSERT_EQ(rig.entries.entries.size(), 3u);
  EXPECT_FALSE(rig.entries.entries[0].tail_chained);
  EXPECT_TRUE(rig.entries.entries[1].tail_chained);
  EXPECT_TRUE(rig.entries.entries[2].tail_chained);
}

TEST(CpuExceptions, FramesCountTowardsTheStackHighWaterMark) {
  TinyRig rig("cpu_exceptions");
  // Read before the call, because the mark only records the deepest point reached so far.
  const std::uint32_t before = rig.cpu.lowest_sp();
  rig.call("priority_preemption");
  // Two nested frames of 32 bytes below the caller's stack, plus the handlers' own pushes.
  EXPECT_LE(rig.cpu.lowest_sp() + 64, before);
}

// Entry times must not depend on how often the owner stops to look: interrupts raised by a
// bus write are taken right after the writing store, whatever stops fall around it.
TEST(CpuExceptions, EntryCyclesDoNotDependOnObservationSteps) {
  // Filled by the first pass, so step 0 (no stops at all) must stay first in the list; a step
  // placed before it would be compared with an empty log.
  std::vector<EntryLog::Entry> reference;
  for (const std::uint64_t step : {0ull, 1ull, 3ull, 7ull, 100ull}) {
    TinyRig rig("cpu_exceptions");
    for (const char* routine : {"priority_preemption", "level_retrigger", "tail_chain"}) {
      rig.begin(routine);
      if (step != 0) {
        // Stops after at most 2000 steps even if the routine is still running, as it may be with
        // steps of one cycle; finish below covers the rest.
        for (int i = 0; i < 2000 && rig.run_for(step) != StopReason::kReturned;) ++i;
      }
      rig.finish();
    }
    if (step == 0) {
      reference = rig.entries.entries;
    } else {
      EXPECT_EQ(rig.entries.entries, reference) << "observation step " << step;
    }
  }
  // Three entries from priority_preemption (19, 20, 21), three from level_retrigger and two from
  // tail_chain. Without this check, empty logs would compare equal and pass.
  EXPECT_EQ(reference.size(), 8u);
}

// --- Faults -----------------------------------------------------------------------------

struct FaultCase {
  const char* routine;
  FaultKind kind;
  // The data address accessed, or the fetch target; 0 for an undefined instruction, which has no
  // such address.
  std::uint32_t address;
  const char* at;  // symbol of the faulting instruction, or null for a fetch
  // Bits that must be set; the test masks with them, so other CFSR bits may be set as well.
  std::uint32_t cfsr;
};

class FaultScenario : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultScenario, TakesHardFaultThroughTheImageAndReportsIt) {
  const FaultCase& c = GetParam();
  TinyRig rig("cpu_faults");
  rig.begin(c.routine);
  EXPECT_EQ(rig.run_for(100'000), StopReason::kTarget)
      << "the image's HardFault handler never returns";
  // A failed fetch has no instruction to blame, so the expected PC is the unreachable address
  // itself.
  const std::uint32_t pc = c.at ? rig.address(c.at) : c.address;

  ASSERT_EQ(rig.cpu.faults().size(), 1u);
  const CpuFault& fault = rig.cpu.faults()[0];
  EXPECT_EQ(fault.kind, c.kind) << fault.describe();
  EXPECT_EQ(fault.pc, pc) << fault.describe();
  EXPECT_EQ(fault.address, c.address) << fault.describe();
  EXPECT_FALSE(fault.lockup);
  // The low half of the reported instruction must match the halfword in memory at the PC.
  // Comparing one halfword works for 16-bit and 32-bit encodings alike. A fetch fault has nothing
  // to read there.
  if (c.at) {
    std::uint16_t first = 0;
    rig.cpu.read_memory(pc, &first, 2);
    EXPECT_EQ(fault.instruction & 0xFFFF, first);
  }
  // What the image's own handler saw: the stacked PC and an escalated fault.
  EXPECT_EQ(rig.word("g_fault_pc"), pc);
  // Compared exactly, unlike CFSR: the fault must have arrived by escalation and for no other
  // reason.
  EXPECT_EQ(rig.word("g_hfsr"), SystemControl::kForced);
  EXPECT_EQ(rig.word("g_cfsr") & c.cfsr, c.cfsr);
  EXPECT_EQ(rig.cpu.current_exception(), SystemControl::kHardFault);
}

INSTANTIATE_TEST_SUITE_P(
    Cpu, FaultScenario,
    ::testing::Values(FaultCase{"fault_read", FaultKind::kReadUnmapped, 0x3000'0004,
                                "fault_read_at",
                                SystemControl::kPreciserr | SystemControl::kBfarvalid},
                      FaultCase{"fault_write", FaultKind::kWriteUnmapped, 0x3000'0008,
                                "fault_write_at", SystemControl::kPreciserr},
                      FaultCase{"fault_flash_write", FaultKind::kWriteProtected, 0x0800'0100,
                                "fault_flash_write_at", SystemControl::kPreciserr},
                      FaultCase{"fault_pointer_chase", FaultKind::kReadUnmapped, 0x3000'0010,
                                "fault_pointer_chase_at", SystemControl::kPreciserr},
                      FaultCase{"fault_undefined", FaultKind::kUndefinedInstruction, 0,
                                "fault_undefined_at", SystemControl::kUndefinstr},
                      FaultCase{"fault_fetch", FaultKind::kFetchUnmapped, 0x3000'0000, nullptr,
                                SystemControl::kIbuserr}));

// HardFault runs at priority -1, so a further fault has no handler left to escalate to. The first
// record is the ordinary fault and the second carries the lockup flag.
TEST(CpuFaults, AFaultInsideTheHardFaultHandlerLocksUp) {
  TinyRig rig("cpu_faults");
  rig.begin("fault_in_fault_handler");
  EXPECT_EQ(rig.run_for(100'000), StopReason::kLockup);
  ASSERT_EQ(rig.cpu.faults().size(), 2u);
  EXPECT_TRUE(rig.cpu.faults()[1].lockup);
  EXPECT_EQ(rig.cpu.faults()[1].address, 0x3000'0020u);
  EXPECT_TRUE(rig.cpu.locked_up());
  const std::uint64_t before = rig.cpu.cycles();
  rig.run_to(before + 1000);
  EXPECT_EQ(rig.cpu.cycles(), before + 1000) << "time goes on while the core is locked";
}

// --- Exact instruction counts -----------------------------------------------------------

TEST(CpuCounting, LandsOnEveryInstructionOfAStraightRun) {
  TinyRig rig("cpu_injection");
  const std::uint32_t length = rig.word("straight_line_length");
  // R0 to R12; SP, LR and PC are left out, and the PC is checked separately.
  std::array<std::uint32_t, 13> reference{};
  std::vector<std::uint32_t> pcs;
  // Includes k == length, so pcs gets length + 1 entries, from the first instruction to the end
  // label.
  for (std::uint32_t k = 0; k <= length; ++k) {
    rig.begin("straight_line");
    const std::uint64_t start = rig.cpu.instructions();
    EXPECT_EQ(rig.run_instructions(k), StopReason::kTarget);
    EXPECT_EQ(rig.cpu.instructions(), start + k);
    pcs.push_back(rig.cpu.pc());
    // Go on to the end of the run: a landing must not repeat the instructions before it.
    rig.run_instructions(start + length - rig.cpu.instructions());
    std::array<std::uint32_t, 13> regs{};
    for (unsigned i = 0; i < 13; ++i) regs[i] = rig.cpu.reg(static_cast<Reg>(i));
    // The k = 0 pass runs the whole stretch in one go, which makes it the uninterrupted reference
    // for the split runs.
    if (k == 0) reference = regs;
    EXPECT_EQ(regs, reference) << "landing at " << k;
    EXPECT_EQ(rig.cpu.pc(), rig.address("straight_line_end"));
    rig.finish();
  }
  EXPECT_EQ(pcs.front(), rig.address("straight_line"));
  EXPECT_EQ(pcs.back(), rig.address("straight_line_end"));
  // Thumb instructions take 2 or 4 bytes. A step of 0 would be a repeated landing, and a backward
  // one wraps to a huge unsigned value; both fail.
  for (std::size_t i = 1; i < pcs.size(); ++i) {
    const std::uint32_t step = pcs[i] - pcs[i - 1];
    EXPECT_TRUE(step == 2 || step == 4) << "instruction " << i << " steps " << step;
  }
}

struct InjectionCase {
  const char* routine;
  // Injection points tried are 0 to instructions - 1.
  std::uint32_t instructions;
  std::set<std::uint32_t> torn_at;  // injection points where the interrupt's update is lost
};

class Injection : public ::testing::TestWithParam<InjectionCase> {};

// An interrupt injected after exactly k instructions of a read-modify-write: it tears the
// update only between the load and the store, and never inside a critical section.
TEST_P(Injection, TearsAReadModifyWriteOnlyBetweenLoadAndStore) {
  const InjectionCase& c = GetParam();
  TinyRig rig("cpu_injection");
  rig.call("enable_irqs");
  std::set<std::uint32_t> torn;
  for (std::uint32_t k = 0; k < c.instructions; ++k) {
    // Starts from 0 again for each k, since the verdict depends on the absolute value.
    rig.set_word("g_counter", 0);
    rig.begin(c.routine, {rig.address("g_counter")});
    rig.run_instructions(k);
    rig.cpu.set_irq_line(0, true);
    rig.finish();
    const std::uint32_t counter = rig.word("g_counter");
    // The routine adds 1 and the handler 100, so 101 means both updates survived. If the handler
    // runs after the load, the routine still holds 0, the handler stores 100, and the routine's
    // store overwrites it with 1. A result of 100 would mean the routine's own update was lost,
    // and fails.
    EXPECT_TRUE(counter == 101 || counter == 1) << "k=" << k << " counter " << counter;
    if (counter == 1) torn.insert(k);
  }
  EXPECT_EQ(torn, c.torn_at);
}

// In the unprotected routine the interrupt is lost at k = 1 and 2, after the load but before the
// store. The protected routines expect an empty set: an interrupt raised inside the section waits
// until it ends.
INSTANTIATE_TEST_SUITE_P(Cpu, Injection,
                         ::testing::Values(InjectionCase{"unprotected_increment", 4, {1, 2}},
                                           InjectionCase{"primask_increment", 6, {}},
                                           InjectionCase{"nvic_increment", 11, {}}));

// --- Idle fast-forward ------------------------------------------------------------------

struct IdleOutcome {
  std::uint32_t result;
  std::uint64_t cycles;
  std::uint64_t skipped;
};

// What ends the wait: an interrupt, a changed bus word, or nothing from outside, for a loop that
// ends by itself.
enum class Release { kIrq, kBusWord, kNone };

IdleOutcome run_idle(const char* routine, const std::vector<std::uint32_t>& arguments,
                     Release release, bool fast_forward) {
  TinyRig rig("cpu_injection");
  rig.call("enable_irqs");
  rig.cpu.set_fast_forward(fast_forward);
  // Subtracted at the end, so cycles skipped before the measured routine do not count.
  const std::uint64_t skipped_before = rig.cpu.skipped_cycles();
  rig.begin(routine, arguments);
  if (release != Release::kNone) {
    // Nothing happens for 300,000 cycles, then the loop's condition changes.
    rig.run_for(300'000);
    // Raised after the same number of cycles with fast-forward on or off, so the two runs can be
    // compared.
    if (release == Release::kIrq) rig.cpu.set_irq_line(1, true);
    if (release == Release::kBusWord) rig.bus.bus_word = 1;
  }
  const std::uint32_t result = rig.finish(2'000'000);
  return {result, rig.cpu.cycles(), rig.cpu.skipped_cycles() - skipped_before};
}

struct IdleCase {
  const char* routine;
  std::vector<std::uint32_t> arguments;
  Release release;
  bool skippable;
};

class IdleFastForward : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleFastForward, GivesTheSameOutcomeAsRunningTheLoopOut) {
  const IdleCase& c = GetParam();
  const IdleOutcome slow = run_idle(c.routine, c.arguments, c.release, false);
  const IdleOutcome fast = run_idle(c.routine, c.arguments, c.release, true);
  EXPECT_EQ(fast.result, slow.result);
  // A skip must leave the loop at the same point of its pass as running it would; otherwise the
  // release would be noticed some cycles earlier or later.
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(slow.skipped, 0u);
  if (c.skippable) {
    // Below the 300,000 cycles waited, leaving room for passes that are really executed.
    EXPECT_GT(fast.skipped, 290'000u) << "the wait was run out instead of skipped";
  } else {
    EXPECT_EQ(fast.skipped, 0u) << "skipped a loop that changes registers, or a sleep";
  }
}

INSTANTIATE_TEST_SUITE_P(Cpu, IdleFastForward,
                         ::testing::Values(IdleCase{"wait_for_flag", {}, Release::kIrq, true},
                                           IdleCase{"wait_for_bus", {}, Release::kBusWord, true},
                                           IdleCase{"sleep_for_flag", {}, Release::kIrq, false},
                                           IdleCase{
                                               "count_down", {100'000}, Release::kNone, false}));

TEST(CpuIdle, ABranchToSelfSkipsAVirtualMinuteInOneStep) {
  TinyRig rig("cpu_injection");
  rig.begin("halt");
  // 4,320,000,000 cycles, more than 32 bits can hold, hence the 64-bit arithmetic.
  const std::uint64_t minute_at_72mhz = 72'000'000ull * 60;
  const std::uint64_t start = rig.cpu.cycles();
  EXPECT_EQ(rig.run_to(start + minute_at_72mhz), StopReason::kTarget);
  EXPECT_EQ(rig.cpu.cycles(), start + minute_at_72mhz);
  EXPECT_GT(rig.cpu.skipped_cycles(), minute_at_72mhz - 1000);
  EXPECT_EQ(rig.cpu.pc(), rig.address("halt"));
}

// --- Snapshots --------------------------------------------------------------------------

TEST(CpuSnapshot, RestoreRepeatsTheRunExactly) {
  TinyRig rig("cpu_exceptions");
  const Cpu::Snapshot snapshot = rig.cpu.save();
  rig.call("priority_preemption");
  const auto first_log = rig.log();
  const auto first_entries = rig.entries.entries;
  const std::uint64_t first_cycles = rig.cpu.cycles();

  rig.cpu.restore(snapshot);
  // The entry log belongs to the rig, not to the CPU, so restoring the snapshot does not empty it.
  rig.entries.entries.clear();
  EXPECT_NE(rig.word("g_log_count"), first_log.size()) << "RAM came back from the snapshot";
  rig.call("priority_preemption");
  EXPECT_EQ(rig.log(), first_log);
  EXPECT_EQ(rig.entries.entries, first_entries);
  // Absolute counts match only if the restore took the cycle counter back too.
  EXPECT_EQ(rig.cpu.cycles(), first_cycles);
}

TEST(CpuPowerUp, RamHoldsSeededNoise) {
  TinyRig a("cpu_injection");
  // The window must lie in RAM that building the rig leaves alone, because b and c are powered up
  // but run nothing.
  const auto sample = [](const Cpu& cpu) {
    return std::vector<std::uint8_t>(cpu.ram() + 0x1000, cpu.ram() + 0x1100);
  };
  testing::LineBus other_bus;
  Cpu b(other_bus);
  Cpu c(other_bus);
  b.power_up(1);
  c.power_up(2);
  EXPECT_EQ(sample(a.cpu), sample(b)) << "same seed, same contents";
  EXPECT_NE(sample(b), sample(c));
  EXPECT_NE(sample(b), std::vector<std::uint8_t>(0x100, 0));
}

}  // namespace
}  // namespace sim
