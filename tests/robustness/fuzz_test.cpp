// Differential fuzzing: random terminal streams (fuzz_stream.h) typed on the simulated board
// and fed to the reference model with the same timing; replies, LEDs and the receive buffer
// must agree. QUOREL_FUZZ_CASES sets how many cases (a bounded run by default), QUOREL_FUZZ_SEED
// the first seed; a disagreement is shrunk and printed as a row for the regression table below.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "differential.h"
#include "env_number.h"
#include "fuzz_stream.h"
#include "service_board.h"

namespace robust {
namespace {

struct Found {
  std::uint64_t seed;
  Disagreement disagreement;
  Stream shrunk;
};

TEST(FuzzDifferential, RandomStreamsAgreeWithTheModel) {
  const std::uint64_t cases = env_number("QUOREL_FUZZ_CASES", 2000);
  const std::uint64_t first_seed = env_number("QUOREL_FUZZ_SEED", 1);
  const unsigned workers = static_cast<unsigned>(
      std::clamp<std::uint64_t>(std::thread::hardware_concurrency() / 2, 1, 4));

  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> moved{0};
  std::atomic<std::uint64_t> discarded{0};
  std::atomic<std::uint64_t> waits{0};
  std::atomic<std::uint64_t> clamped{0};
  std::atomic<std::uint64_t> backspaces{0};
  std::atomic<std::uint64_t> pushed_out{0};
  std::atomic<std::uint64_t> raced{0};
  std::mutex found_lock;
  std::vector<Found> found;
  std::vector<std::string> errors;
  const auto work = [&] {
    try {
      ServiceBoard sb;
      for (std::uint64_t i = next++; i < cases; i = next++) {
        const std::uint64_t seed = first_seed + i;
        StreamGenerator generator(seed);
        const Stream stream = generator.generate(40 + static_cast<std::size_t>(seed % 7) * 25);
        const DifferentialResult result = run_differential(sb, stream);
        bytes += stream.size();
        replies += result.replies;
        moved += result.moved;
        discarded += result.discarded;
        waits += result.waits;
        clamped += result.clamped;
        backspaces += result.backspaces;
        pushed_out += result.pushed_out;
        raced += result.raced;
        if (!result.disagreement) continue;
        const Stream shrunk = shrink(
            result.sent,
            [&](const Stream& candidate) {
              return run_differential(sb, candidate).disagreement.has_value();
            },
            400);
        const DifferentialResult again = run_differential(sb, shrunk);
        std::lock_guard<std::mutex> hold(found_lock);
        found.push_back({seed, again.disagreement.value_or(*result.disagreement), again.sent});
      }
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> hold(found_lock);
      errors.push_back(e.what());
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);
  for (std::thread& t : threads) t.join();

  const auto n = [](const std::atomic<std::uint64_t>& v) { return std::to_string(v.load()); };
  std::printf("[ fuzz     ] %s\n",
              (std::to_string(cases) + " cases from seed " + std::to_string(first_seed) + ": " +
               n(bytes) + " bytes typed, " + n(replies) + " replies compared (" + n(waits) +
               " of them waited for an earlier reply), " + n(backspaces) + " backspace edits, " +
               n(clamped) + " bytes clamped (" + n(pushed_out) + " at a full buffer), " +
               n(discarded) + " bytes discarded with a line; " + n(moved) +
               " bytes sent later to stay clear of a moment the firmware acts at, " + n(raced) +
               " clamped bytes that raced the line test; " + std::to_string(found.size()) +
               " disagreements")
                  .c_str());
  for (const std::string& e : errors) ADD_FAILURE() << e;
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.seed < b.seed; });
  for (const Found& f : found) {
    ADD_FAILURE() << "seed " << f.seed << ": at byte " << f.disagreement.keystroke << " of the "
                  << "shrunk case, " << f.disagreement.what
                  << "\n  regression row: " << to_source(f.shrunk);
  }
}

}  // namespace
}  // namespace robust

namespace robust {
namespace {

// Short cases the fuzzer shrank, each telling one rule of the protocol apart from its nearest
// wrong reading; the board and the model must agree on them all.
struct RegressionCase {
  const char* name;
  std::vector<Burst> bursts;
};

void PrintTo(const RegressionCase& c, std::ostream* os) {
  *os << c.name;
}

class FuzzRegression : public testing::TestWithParam<RegressionCase> {};

TEST_P(FuzzRegression, BoardAndModelAgree) {
  static ServiceBoard sb;
  const DifferentialResult result = run_differential(sb, stream_of(GetParam().bursts));
  ASSERT_FALSE(result.disagreement)
      << "at byte " << result.disagreement->keystroke << ": " << result.disagreement->what;
  EXPECT_EQ(result.moved, 0U) << "the case no longer replays as written";
}

const std::string k125(125, 'x');

INSTANTIATE_TEST_SUITE_P(
    FuzzShrunk, FuzzRegression,
    testing::Values(
        // A byte while a 127-byte line and one more byte wait: the newest stays last, so the
        // bytes after a long reply still reach a line end.
        RegressionCase{"FullBufferKeepsTheNewestByte",
                       {{0, "?\r\n?\r\n"}, {0, k125 + "\r\nab\r\n"}}},
        // A bad LED digit empties the buffer after its reply, like the LED commands.
        RegressionCase{"BadDigitEmptiesAfterItsReply", {{0, "?\r\nlEd_0_inV\r\nl"}}},
        // The status report and the help text empty it before theirs.
        RegressionCase{"StatusEmptiesBeforeItsReply", {{0, "?\r\nLeD_STaTUS\r\nl"}}},
        RegressionCase{"HelpEmptiesBeforeItsReply", {{0, "\r\n?\r\n?"}}},
        // An unterminated line: the clamp takes the count from 127 back to 125.
        RegressionCase{"ClampTakesTwoBack", {{0, std::string(130, 'k')}}},
        // Bit 7 goes before anything is compared.
        RegressionCase{"Bit7IsDropped", {{0, "\xEC\xE5\xE4_1_on\x8D\x8A"}}},
        // From the soak: the clamp takes a byte back while the loop is between its LF and CR
        // tests, with a CR two places before the clamped end.
        RegressionCase{
            "ClampRacesTheLineTest",
            {{0, "_1_OFf\r\nltqw\b\b\beD_sTatuS\r\n\r\nled_ALl_on\nled_AlLgf\b\b_OFf\r\n"},
             {26607, "lEd_alL_Inv\r\nleD_1_off\r\nlEd_All_inv"},
             {258,
              "\rlEd_All_inv\rlEd_All_inv\rlEd_All_inv\rlEd_All_inv\rlEd_All_inv"
              "\rlEd_All_iNv \r\nl"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace robust
