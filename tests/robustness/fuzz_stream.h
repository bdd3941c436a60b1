// Random byte streams for the differential runs: what a hostile or careless terminal types,
// biased towards what the firmware must get right (command fragments, BS, DEL, CR, LF, bytes
// with bit 7 set, long lines, bursts while a long reply goes out), and the shrinking of a
// failing stream to a short one.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/time.h"

namespace robust {

// One byte the terminal sends, `gap` after it could have gone at the earliest (the link sends
// one byte per frame time; a gap of 0 is a byte straight after the one before).
struct Keystroke {
  sim::Picos gap;
  std::uint8_t byte;
  bool operator==(const Keystroke&) const = default;
};
using Stream = std::vector<Keystroke>;

// A stream written by hand: runs of bytes sent back to back, each run after a pause.
struct Burst {
  std::uint32_t pause_us;
  std::string bytes;
};
Stream stream_of(const std::vector<Burst>& bursts);
// The reverse, grouping back-to-back bytes, as C++ source for a regression table.
std::string to_source(const Stream& stream);
std::string printable(const std::string& bytes);

class StreamGenerator {
 public:
  // kMixed: pauses of every length, typing and bursts; kLineRate: mostly back to back.
  enum class Pacing : std::uint8_t { kMixed, kLineRate };
  explicit StreamGenerator(std::uint64_t seed, Pacing pacing = Pacing::kMixed)
      : rng_(seed), pacing_(pacing) {}
  // Roughly `bytes` bytes in chunks of the kinds above.
  Stream generate(std::size_t bytes);

 private:
  std::string command();
  std::string fragment();
  std::string controls();
  std::string long_line();
  std::string conn_line();
  std::string random_bytes();
  sim::Picos pause();
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::mt19937_64 rng_;
  Pacing pacing_;
};

// Makes `failing` as short and as plain as it stays failing: removes runs of keystrokes
// (halving their length down to single bytes), then drops or halves the gaps. `fails` is asked
// again for each candidate; `budget` caps how many times.
Stream shrink(Stream failing, const std::function<bool(const Stream&)>& fails,
              std::size_t budget = 2000);

}  // namespace robust
