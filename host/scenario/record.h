// What a scenario run keeps of what happened, for its log and its failure report: the
// terminal's transcript and the board's last events, each bounded in memory.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace sim {

// `bytes` as a scenario would write them: printable ASCII and escapes, at most `most` bytes.
std::string shown_bytes(const std::string& bytes, std::size_t most = 80);

class RunRecord {
 public:
  static constexpr std::size_t kRecentEvents = 20;
  static constexpr std::size_t kTranscriptBytes = 16u << 20;

  // The events since the last look, in time order; `power_up` is the power-up they are in.
  void add(const BoardEvents& events, unsigned power_up);

  // Ends the record under way, at the end of the run.
  void finish();

  const std::vector<std::string>& transcript() const { return transcript_; }
  bool transcript_cut() const { return cut_; }
  std::vector<std::string> recent() const { return {recent_.begin(), recent_.end()}; }
  // The last `n` records of the transcript.
  std::vector<std::string> transcript_tail(std::size_t n) const;

 private:
  void byte(Picos at, bool sent, std::uint8_t data, unsigned power_up);
  std::string shown_line() const;
  void event(std::string text);

  std::vector<std::string> transcript_;
  std::string line_;  // the record under way, before it is shown
  Picos line_at_ = 0;
  unsigned line_power_up_ = 1;
  bool line_sent_ = false;
  std::size_t bytes_ = 0;
  bool cut_ = false;
  std::deque<std::string> recent_;
};

}  // namespace sim
