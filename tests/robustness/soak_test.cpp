// The soak: one long session of mixed traffic at line rate, every byte checked against the
// reference model as it comes. The firmware must never fault, never stop answering, and lose
// nothing but what the protocol itself discards. QUOREL_SOAK_SECONDS sets the virtual length
// (3600 for the full hour; a few minutes by default), QUOREL_SOAK_SEED the stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/service_meter.h"
#include "differential.h"
#include "env_number.h"
#include "fuzz_stream.h"
#include "service_board.h"

namespace robust {
namespace {

TEST(Soak, MixedTrafficAtLineRateLosesOnlyWhatTheProtocolDiscards) {
  const std::uint64_t seconds = env_number("QUOREL_SOAK_SECONDS", 180, 1);
  const std::uint64_t seed = env_number("QUOREL_SOAK_SEED", 1, 1);
  ServiceBoard sb;
  const bench::ServiceMeter meter(sb.board());
  DifferentialSession session(sb);
  StreamGenerator generator(seed, StreamGenerator::Pacing::kLineRate);
  const sim::Picos start = session.now();
  const sim::Picos end = start + seconds * sim::kPicosPerSecond;

  std::uint64_t typed = 0;
  while (session.now() < end && !session.disagreement()) {
    for (const Keystroke& k : generator.generate(400)) {
      if (!session.type(k)) break;
      ++typed;
    }
    session.check_replies();
  }
  // Still answering at the end: line ends until the buffer is empty, then a command. Past
  // the clamp a CR LF completes a line only after an odd number of bytes, so every other try
  // puts one byte before it.
  const LinkModel& model = session.model();
  for (int i = 0; i < 20 && (model.line().count() != 0 || model.waiting()); ++i) {
    const std::string line = i % 2 == 0 ? "\r\n" : "x\r\n";
    sim::Picos pause = 300 * sim::kPicosPerMilli;  // for any reply still going out
    for (const char c : line) {
      session.type({pause, static_cast<std::uint8_t>(c)});
      pause = 0;
    }
  }
  for (const char c : std::string("led_status\r\n")) {
    session.type({0, static_cast<std::uint8_t>(c)});
  }
  session.finish();

  const sim::BoardCounters counters = sb.board().counters();
  const bench::ServiceCounts& service = meter.counts();
  std::uint64_t reply_bytes = 0;
  for (const ModelReply& r : model.replies()) reply_bytes += r.text.size();
  const double seconds_run = static_cast<double>(session.now() - start) / sim::kPicosPerSecond;
  std::printf(
      "[ soak     ] %.1f virtual seconds from seed %llu: %llu bytes typed, %zu replies (%llu "
      "bytes, %llu of them waited for an earlier reply), %llu backspace edits, %llu bytes "
      "clamped (%llu at a full buffer), %llu bytes discarded with a line, %llu sent later to "
      "stay clear of a moment the firmware acts at, %llu clamped bytes that raced the line test\n"
      "[ soak     ] board: %llu instructions (%llu skipped idle), %llu USART2 handler entries "
      "(%llu receive, %llu transmit, %llu both), longest entry %llu instructions, stack high "
      "water %llu bytes, longest line-to-reply %llu instructions, %llu overruns, %llu framing "
      "errors, %llu noise errors, %llu bytes garbled at the module, %llu faults\n",
      seconds_run, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(typed),
      model.replies().size(), static_cast<unsigned long long>(reply_bytes),
      static_cast<unsigned long long>(model.waits()),
      static_cast<unsigned long long>(model.line().backspaces()),
      static_cast<unsigned long long>(model.line().clamped()),
      static_cast<unsigned long long>(model.line().pushed_out()),
      static_cast<unsigned long long>(model.discarded()),
      static_cast<unsigned long long>(session.moved()),
      static_cast<unsigned long long>(session.raced()),
      static_cast<unsigned long long>(counters.instructions),
      static_cast<unsigned long long>(counters.skipped_instructions),
      static_cast<unsigned long long>(service.isr_entries),
      static_cast<unsigned long long>(service.isr_rx),
      static_cast<unsigned long long>(service.isr_tx),
      static_cast<unsigned long long>(service.isr_both),
      static_cast<unsigned long long>(service.isr_max_instructions),
      static_cast<unsigned long long>(counters.stack_high_water_bytes),
      static_cast<unsigned long long>(service.reply_latency_max_instructions),
      static_cast<unsigned long long>(counters.rx_overruns),
      static_cast<unsigned long long>(sb.board().usart2().framing_errors()),
      static_cast<unsigned long long>(counters.rx_noise_errors),
      static_cast<unsigned long long>(sb.board().module().garbled_bytes()),
      static_cast<unsigned long long>(counters.faults));

  if (session.disagreement()) {
    // Find a short case from the ready state: the last stretch of the stream, shrunk.
    std::string row = "none found";
    const Stream& sent = session.sent();
    for (const std::size_t tail : {std::size_t{300}, std::size_t{3000}, std::size_t{30000}}) {
      const std::size_t from = sent.size() > tail ? sent.size() - tail : 0;
      Stream candidate(sent.begin() + static_cast<std::ptrdiff_t>(from), sent.end());
      candidate.front().gap += 300 * sim::kPicosPerMilli;  // after whatever went before
      ServiceBoard fresh;
      const auto fails = [&](const Stream& s) {
        return run_differential(fresh, s).disagreement.has_value();
      };
      if (!fails(candidate)) continue;
      const Stream small = shrink(candidate, fails, 600);
      const DifferentialResult again = run_differential(fresh, small);
      row = to_source(again.sent) + " (" +
            (again.disagreement ? again.disagreement->what : std::string("passes")) + ")";
      break;
    }
    FAIL() << "at byte " << session.disagreement()->keystroke << ": "
           << session.disagreement()->what << "\n  shrunk from the stream's end: " << row;
  }
  EXPECT_GE(session.now() - start, seconds * sim::kPicosPerSecond);
  EXPECT_EQ(model.replies().back().command, Command::kStatus)
      << printable(model.replies().back().text) << " held " << printable(model.line().held());
  EXPECT_EQ(counters.faults, 0U);
  EXPECT_EQ(counters.rx_overruns, 0U) << "a byte lost at USART2 is no protocol discard";
  EXPECT_EQ(sb.board().usart2().framing_errors(), 0U);
  EXPECT_EQ(counters.rx_noise_errors, 0U);
  EXPECT_EQ(sb.board().module().garbled_bytes(), 0U);
}

}  // namespace
}  // namespace robust
