#include <gtest/gtest.h>

#include <filesystem>

#include "bench/image_size.h"
#include "bench/profile.h"
#include "bench/report.h"
#include "bench/service_meter.h"
#include "bench/session.h"
#include "harness/harness.h"

namespace bench {
namespace {

using sim::kPicosPerMilli;

TEST(FindLoop, FindsWhereATraceSettlesIntoItsIdleLoop) {
  const auto repeat = [](std::vector<std::uint32_t> body, std::size_t times) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const auto join = [](const std::vector<std::vector<std::uint32_t>>& parts) {
    std::vector<std::uint32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::uint32_t> trace;
    std::optional<Loop> loop;
  };
  const Case cases[] = {
      {"straight into the loop", repeat({10, 12, 14}, 20), Loop{0, 3}},
      {"a routine's tail first", join({{2, 4, 6}, repeat({10, 12, 14}, 20)}), Loop{3, 3}},
      // A copy loop runs fewer times than asked for; the first pass of the idle loop is
      // different (it served a line) but begins at the loop's own first instruction.
      {"a shorter loop and a first pass that does work",
       join({repeat({30, 32}, 5), {10, 40, 42, 12, 14}, repeat({10, 12, 14}, 20)}), Loop{10, 3}},
      {"entered in the middle", join({{2}, repeat({12, 14, 10}, 20)}), Loop{1, 3}},
      {"never settles", repeat({10, 12, 14}, 5), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = find_loop(c.trace, 8, 10);
    ASSERT_EQ(found.has_value(), c.loop.has_value()) << c.what;
    if (!found) continue;
    EXPECT_EQ(found->entry, c.loop->entry) << c.what;
    EXPECT_EQ(found->period, c.loop->period) << c.what;
  }
}

TEST(ImageSize, FlashIsWhatTheBinaryFileProgrammes) {
  const std::string elf = sim::Harness::firmware_image();
  const std::string bin = std::string(QUOREL_FIRMWARE_DIR) + "/quorel.bin";
  const ImageSize size = read_image_size(elf);
  const auto programmed = std::filesystem::file_size(bin);
  // The binary also holds the padding that aligns each section.
  EXPECT_LE(size.image_bytes, programmed);
  EXPECT_GT(size.image_bytes + 4 * size.sections.size(), programmed);
  EXPECT_GE(size.image_bytes, size.flash_bytes + 236u)
      << "the vector table (16 + 43 words) is flash of the image, not of .text";
  std::uint32_t bss = 0;
  for (const Section& s : size.sections) {
    if (s.in_ram && !s.in_flash) bss += s.size;
  }
  EXPECT_GT(bss, 128u + 512u) << "the link buffers are zeroed data";
  EXPECT_GE(size.ram_bytes, bss + 118u) << "the status text is initialised data";
  EXPECT_THROW(read_image_size(bin), std::runtime_error) << "a raw binary is no ELF file";
  EXPECT_THROW(read_image_size("/nonexistent.elf"), std::runtime_error);
}

// Per-kind latency counts only replies that found the transmitter free: one queued behind
// the help text waits for the link, not for the firmware. Its cycles span the same
// instructions, each of at least one cycle.
TEST(ReplyLatency, CountedPerKindAndOnlyForRepliesThatDoNotWait) {
  sim::Harness board;
  const ServiceMeter meter(board.board());
  ASSERT_TRUE(board.boot_to_service_loop());
  board.run_for(10 * kPicosPerMilli);  // the answer to the module's leftovers is out
  ASSERT_TRUE(board.connect_terminal());
  board.wait_for_reply();
  const struct {
    const char* line;
    std::uint64_t ServiceCounts::*counter;
    std::uint64_t ServiceCounts::*cycles;
    sim::Picos ServiceCounts::*time;
  } kinds[] = {
      {"led_1_on", &ServiceCounts::reply_latency_ok_max_instructions,
       &ServiceCounts::reply_latency_ok_max_cycles, &ServiceCounts::reply_latency_ok_max_picos},
      {"led_1_no", &ServiceCounts::reply_latency_error_max_instructions,
       &ServiceCounts::reply_latency_error_max_cycles,
       &ServiceCounts::reply_latency_error_max_picos},
      {"?", &ServiceCounts::reply_latency_help_max_instructions,
       &ServiceCounts::reply_latency_help_max_cycles, &ServiceCounts::reply_latency_help_max_picos},
      {"led_status", &ServiceCounts::reply_latency_status_max_instructions,
       &ServiceCounts::reply_latency_status_max_cycles,
       &ServiceCounts::reply_latency_status_max_picos},
  };
  for (const auto& kind : kinds) {
    board.type_line(kind.line);
    board.wait_for_reply();
    const std::uint64_t latency = meter.counts().*kind.counter;
    EXPECT_GT(latency, 10u) << kind.line;
    EXPECT_LT(latency, 20'000u) << kind.line;
    const std::uint64_t cycles = meter.counts().*kind.cycles;
    EXPECT_GE(cycles, latency) << kind.line;
    EXPECT_LT(cycles, 4 * latency) << kind.line;
    // The time is the same span on the board's clock: the core's cycles at 72 MHz.
    const double cycle_picos = 1e12 / 72e6;
    EXPECT_NEAR(static_cast<double>(meter.counts().*kind.time),
                static_cast<double>(cycles) * cycle_picos, 2 * cycle_picos)
        << kind.line;
  }
  const std::uint64_t ok = meter.counts().reply_latency_ok_max_instructions;
  const std::uint64_t ok_cycles = meter.counts().reply_latency_ok_max_cycles;
  board.type_line("?");
  board.run_for(20 * kPicosPerMilli);  // the help text is on its way
  board.type_line("led_2_on");
  const std::string replies = board.wait_for_reply();
  ASSERT_GT(replies.size(), 100u);
  EXPECT_EQ(replies.substr(replies.size() - 4), "OK\r\n") << "the OK came after the help text";
  EXPECT_TRUE(board.led(2));
  EXPECT_EQ(meter.counts().reply_latency_ok_max_instructions, ok);
  EXPECT_EQ(meter.counts().reply_latency_ok_max_cycles, ok_cycles);
}

// The echo image sends each received byte back from its handler: every byte received is an
// entry of its own, and the echoes bring transmit entries.
TEST(ServiceMeter, CountsUsart2EntriesByWhatWasPending) {
  for (const bool crystal : {true, false}) {
    sim::BoardConfig config;
    config.rcc.crystal = crystal;
    sim::Board board(std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/echo.elf", config);
    const ServiceMeter meter(board);
    board.run_for(5 * kPicosPerMilli);
    ASSERT_TRUE(board.connect_terminal());
    board.run_for(20 * kPicosPerMilli);
    board.terminal_send("hello\r\n");
    ASSERT_TRUE(board.run_until(
        [&] { return board.terminal().received_text().find("hello\r\n") != std::string::npos; },
        board.now() + 200 * kPicosPerMilli));
    const ServiceCounts& c = meter.counts();
    EXPECT_GE(c.isr_rx + c.isr_both, 27u + 7u)
        << "one entry per received byte, crystal " << crystal;
    EXPECT_GT(c.isr_tx, 0u) << "crystal " << crystal;
    EXPECT_EQ(c.isr_entries, c.isr_rx + c.isr_tx + c.isr_both + c.isr_other);
    // An entry's cycles hold its instructions and the exception's entry (12) and return (10).
    EXPECT_GE(c.isr_max_rx_cycles, c.isr_max_rx_instructions + 12) << "crystal " << crystal;
    EXPECT_GE(c.isr_max_tx_cycles, c.isr_max_tx_instructions + 12) << "crystal " << crystal;
  }
}

TEST(Profile, AccountsForEveryInstructionSkippedIdleLoopsIncluded) {
  for (const bool fast_forward : {true, false}) {
    sim::BoardConfig config;
    config.fast_forward = fast_forward;
    sim::Harness board(sim::Harness::firmware_image(), config);
    Profile profile(board.board().image());
    board.board().cpu().set_block_listener(&profile);
    ASSERT_TRUE(board.boot_to_service_loop());
    board.run_for(10 * kPicosPerMilli);
    EXPECT_EQ(profile.total(), board.counters().instructions) << fast_forward;
    const auto routines = profile.routines();
    ASSERT_FALSE(routines.empty());
    EXPECT_EQ(routines.front().routine, "main") << "the service loop polls in main";
  }
}

TEST(Report, TargetsAreMetOnlyInBothClockCases) {
  const struct {
    double crystal, no_crystal;
    Bound bound;
    double target;
    bool met;
  } cases[] = {
      {40, 40, Bound::kAtMost, 40, true},       {40, 41, Bound::kAtMost, 40, false},
      {0, 1, Bound::kAtMost, 0, false},         {100, 250, Bound::kAtLeast, 100, true},
      {99.9, 250, Bound::kAtLeast, 100, false}, {1e9, 0, Bound::kReported, 0, true},
  };
  for (const auto& c : cases) {
    Figure f{"x", "x", c.crystal, c.no_crystal, c.bound, c.target, 1};
    EXPECT_EQ(met(f), c.met) << c.crystal << " " << c.no_crystal << " " << c.target;
  }
}

}  // namespace
}  // namespace bench
