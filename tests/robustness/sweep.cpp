/*
 * Measures stretches of firmware execution in instruction counts, then replays them with a byte
 * received at each count. Counts mean something only relative to the snapshot they were measured
 * from, so the caller measures from a snapshot, builds a Region and passes both to sweep(). The
 * measuring functions leave the board advanced, so a further measurement from the same snapshot
 * needs a restore first.
 */
#include "sweep.h"

#include <algorithm>
#include <stdexcept>

namespace robust {

std::vector<std::uint8_t> thread_state(ServiceBoard& sb) {
  std::vector<std::uint8_t> state;
  // Sizes come from the image's symbols, and the fixed order lets two results be compared as plain
  // vectors.
  for (const char* name : {"RxBuffer", "RxCounter", "TxBuffer", "TxLength", "TxCounter"}) {
    const std::uint32_t size = sb.board().image().symbol(name).size;
    const auto bytes = sb.harness().bytes(name, size);
    state.insert(state.end(), bytes.begin(), bytes.end());
  }
  state.push_back(sb.board().leds());
  const std::uint32_t cr1 = sb.board().usart2().cr1();
  state.push_back(static_cast<std::uint8_t>(cr1));
  state.push_back(static_cast<std::uint8_t>(cr1 >> 8));
  return state;
}

std::uint64_t until_thread_quiet(ServiceBoard& sb, std::uint64_t quiet, std::uint64_t cap) {
  sim::Board& board = sb.board();
  std::vector<std::uint8_t> last = thread_state(sb);
  std::uint64_t last_change = 0;
  for (std::uint64_t step = 1; step <= cap; ++step) {
    board.run_instructions(1);
    if (board.cpu().current_exception() != 0) continue;
    std::vector<std::uint8_t> state = thread_state(sb);
    if (state != last) {
      last = std::move(state);
      last_change = step;
    } else if (step - last_change >= quiet) {
      // The result is the last change, not the current step: a change at 500 with `quiet` 3000
      // returns 500, with the board already at least 3000 instructions past it.
      return last_change;
    }
  }
  throw std::runtime_error("the thread did not settle within " + std::to_string(cap) +
                           " instructions");
}

std::uint64_t instructions_until(ServiceBoard& sb, const std::function<bool()>& holds,
                                 std::uint64_t cap) {
  constexpr std::uint64_t kChunk = 4096;
  sim::Board& board = sb.board();
  for (std::uint64_t done = 0; done < cap; done += kChunk) {
    const sim::Board::Snapshot before = board.snapshot();
    board.run_instructions(kChunk);
    if (!holds()) continue;
    // Rewind and repeat the chunk singly to find the exact instruction: tenth step of the second
    // chunk gives 4096 + 10 = 4106, and the board stays there.
    board.restore(before);
    for (std::uint64_t step = 1; step <= kChunk; ++step) {
      board.run_instructions(1);
      if (holds()) return done + step;
    }
    throw std::runtime_error("a condition held after a run but at none of its instructions");
  }
  throw std::runtime_error("the awaited moment did not come within " + std::to_string(cap) +
                           " instructions");
}

void add_range(Region& region, std::uint64_t moment, std::uint64_t before, std::uint64_t after) {
  // Unsigned subtraction would wrap: moment 10 with 64 either side gives [0, 74).
  region.emplace_back(moment > before ? moment - before : 0, moment + after);
}

SweepReport sweep(ServiceBoard& sb, const sim::Board::Snapshot& start, const Region& region,
                  std::uint8_t late, const std::function<std::string()>& check) {
  SweepReport report;
  sim::Board& board = sb.board();
  std::uint64_t covered = 0;  // ranges may overlap: each count is run once
  Region sorted = region;
  // `covered` works only in ascending order: after [0, 100), the range [50, 150) starts at 100.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [from, to] : sorted) {
    for (std::uint64_t k = std::max(from, covered); k < to; ++k) {
      board.restore(start);
      board.run_instructions(k);
      if (board.cpu().current_exception() != 0) {
        ++report.handler_points;
        continue;
      }
      // Taken now because the reception and check() move the pc on.
      const std::string where = board.image().describe(board.cpu().pc());
      board.receive_on_usart2_now(late);
      ++report.points;
      const std::string wrong = check();
      // Only eight failures are kept, but the remaining points still run and count.
      if (!wrong.empty() && report.failures.size() < 8) {
        std::string failure = "interrupt after " + std::to_string(k) + " instructions, at ";
        failure += where;
        failure += ": ";
        failure += wrong;
        report.failures.push_back(std::move(failure));
      }
    }
    covered = std::max(covered, to);
  }
  return report;
}

}  // namespace robust
