// The reply waits of the bring-up, swept: from the moment the name command is queued, the
// receive interrupt brings one more byte after every instruction count around each place
// where the prologue and the interrupt meet (the waits' tests as the module's reply comes in,
// the PIN command's hand-over, the second wait, the wait for the PIN command to leave before
// the reset pulse). Every run must reach the service loop with both commands received whole,
// the PIN command sent only once a wait condition held, the reset pulse only after the PIN
// command has left the line, and every received byte still held for the service loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol_model.h"
#include "fuzz_stream.h"
#include "service_board.h"
#include "sweep.h"

namespace robust {
namespace {

constexpr char kLate = 'z';

// Frames on both sides of USART2 and the falls of the module's reset line.
struct LinkLog : sim::BoardObserver {
  void on_frame(sim::Direction direction, const sim::Frame& frame) override {
    (direction == sim::Direction::kToModule ? to_module : from_module).push_back(frame);
  }
  void on_pin(sim::Port port, unsigned pin, bool level, sim::Picos at) override {
    if (port == sim::Port::kA && pin == 0) (level ? reset_rises : reset_falls).push_back(at);
  }
  void clear() { *this = LinkLog{}; }
  std::vector<sim::Frame> to_module;
  std::vector<sim::Frame> from_module;
  std::vector<sim::Picos> reset_falls;
  std::vector<sim::Picos> reset_rises;
};

struct Arrival {
  sim::Picos at;
  std::uint8_t byte;
};

// The first moment from `from` on at which a reply wait's test holds over the bytes held then.
sim::Picos wait_ends(const std::vector<Arrival>& arrivals, sim::Picos from) {
  std::string held;
  const auto holds = [&] {
    const std::size_t n = held.size();
    return (n >= 2 && held[n - 2] == '\r') || (n >= 1 && held[n - 1] == '\n');
  };
  std::size_t i = 0;
  for (; i < arrivals.size() && arrivals[i].at <= from; ++i) {
    held += static_cast<char>(arrivals[i].byte & 0x7F);
  }
  if (holds()) return from;
  for (; i < arrivals.size(); ++i) {
    held += static_cast<char>(arrivals[i].byte & 0x7F);
    if (holds()) return arrivals[i].at;
  }
  return sim::kNever;
}

class BringUpSweep : public testing::Test {
 protected:
  BringUpSweep() : board_(std::make_unique<sim::Harness>()) { board_->board().add_observer(&log_); }
  ~BringUpSweep() override { board_->board().remove_observer(&log_); }

  sim::Board& board() { return board_->board(); }
  std::uint16_t tx_length() const { return board_->u16("TxLength"); }

  // Instructions from now until `holds`; leaves the board there.
  std::uint64_t until(const std::function<bool()>& holds) {
    constexpr std::uint64_t kChunk = 4096;
    for (std::uint64_t done = 0; done < 100'000'000; done += kChunk) {
      const sim::Board::Snapshot before = board().snapshot();
      board().run_instructions(kChunk);
      if (!holds()) continue;
      board().restore(before);
      for (std::uint64_t step = 1; step <= kChunk; ++step) {
        board().run_instructions(1);
        if (holds()) return done + step;
      }
    }
    throw std::runtime_error("the bring-up never got there");
  }

  std::unique_ptr<sim::Harness> board_;
  LinkLog log_;
};

TEST_F(BringUpSweep, EveryInterruptPointKeepsThePrologueInOrder) {
  // The start: the name command queued.
  until([&] { return tx_length() == 11; });
  const sim::Board::Snapshot start = board().snapshot();
  // Only the reset pulse counts, not the short low while PA0 is first set up.
  log_.reset_falls.clear();
  log_.reset_rises.clear();
  const LinkLog log_at_start = log_;
  const std::vector<std::uint8_t> ram_at_start = ram_of(board());

  // The moments, as instruction counts from the start.
  const auto rx_count = [&] { return board_->u16("RxCounter"); };
  const auto pin_queued = [&] { return board_->text("TxBuffer", 4) == "ATP=" && tx_length() == 9; };
  const std::uint64_t first_reply_byte = until([&] { return rx_count() >= 1; });
  board().restore(start);
  const std::uint64_t second_reply_byte = until([&] { return rx_count() >= 2; });
  board().restore(start);
  const std::uint64_t pin_handed_over = until(pin_queued);
  board().restore(start);
  const std::uint64_t reset_pulse = until([&] { return !board().pin_level(sim::Port::kA, 0); });
  Region region;
  add_range(region, 0, 0, 256);
  add_range(region, first_reply_byte, 64, 256);
  region.emplace_back(second_reply_byte - 64, pin_handed_over + 512);
  add_range(region, reset_pulse, 256, 64);

  std::uint64_t points = 0;
  std::uint64_t in_handlers = 0;
  std::uint64_t covered = 0;
  int failures = 0;
  std::sort(region.begin(), region.end());
  for (const auto& [from, to] : region) {
    for (std::uint64_t k = std::max(from, covered); k < to && failures < 8; ++k) {
      board().restore(start);
      log_ = log_at_start;
      board().run_instructions(k);
      if (board().cpu().current_exception() != 0) {
        ++in_handlers;
        continue;
      }
      ++points;
      const std::string where = board().image().describe(board().cpu().pc());
      const sim::Picos late_at = board().now();
      board().receive_on_usart2_now(kLate);
      const bool booted = board_->boot_to_service_loop(board().now() + 200 * sim::kPicosPerMilli);
      board().run_for(20 * sim::kPicosPerMilli);

      std::string wrong;
      const auto fail = [&](const std::string& why) {
        if (wrong.empty()) wrong = why;  // the first thing wrong; "" is nothing
      };
      if (!board().faults().empty()) fail("board fault: " + board().faults().front().message);
      if (!booted) fail("the bring-up did not reach the service loop");
      fail(guarded_difference(board(), ram_at_start, ram_of(board())));
      const auto& at_log = board().module().at_log();
      if (at_log.size() != 2 || at_log[0].text != "ATN=Quorel" ||
          at_log[1].text.substr(0, 4) != "ATP=" || at_log[1].text.size() != 8 ||
          board().module().garbled_bytes() != 0) {
        fail("the module did not get both commands whole");
      }
      // Bytes received, in order: the module's and the late one.
      std::vector<Arrival> arrivals;
      const sim::Picos bit = board().usart2().bit_time();
      for (const sim::Frame& f : log_.from_module) {
        arrivals.push_back({sim::stop_bit_sampled(f, bit), static_cast<std::uint8_t>(f.data)});
      }
      arrivals.push_back({late_at, static_cast<std::uint8_t>(kLate)});
      std::stable_sort(arrivals.begin(), arrivals.end(),
                       [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
      if (log_.to_module.size() < 20) {
        fail("fewer than the two commands' 20 bytes left USART2");
      } else if (log_.reset_falls.empty()) {
        fail("no reset pulse");
      } else {
        const sim::Picos pin_start = log_.to_module[11].start;
        const sim::Picos pin_end = sim::frame_end(log_.to_module[19]);
        if (pin_start < wait_ends(arrivals, 0)) {
          fail("the PIN command left before the first reply wait could end");
        }
        // The second wait tests the same buffer, from the PIN command's hand-over on.
        if (log_.reset_falls.front() < std::max(pin_end, wait_ends(arrivals, pin_start))) {
          fail("the reset pulse began before the PIN command had left or the second wait ended");
        }
      }
      // Nothing was emptied before the service loop: it starts with every byte received,
      // which the model then answers.
      LineModel model;
      std::string after_reset;  // bytes that come once the loop runs are examined one by one
      for (const Arrival& a : arrivals) {
        if (!log_.reset_rises.empty() && a.at > log_.reset_rises.front()) {
          after_reset += static_cast<char>(a.byte);
        } else {
          model.receive(a.byte);
        }
      }
      const Outcome expected = settled_outcome(model, after_reset);
      std::string replies;
      for (std::size_t i = 20; i < log_.to_module.size(); ++i)
        replies += static_cast<char>(log_.to_module[i].data);
      const std::uint16_t n = std::min<std::uint16_t>(rx_count(), 128);
      const std::string held = n == 0 ? "" : board_->text("RxBuffer", n);
      if (replies != expected.replies || held != expected.held) {
        fail("the service loop began with \"" + printable(held) + "\" and sent \"" +
             printable(replies) + "\"; expected \"" + printable(expected.held) + "\" and \"" +
             printable(expected.replies) + "\"");
      }
      if (!wrong.empty()) {
        ADD_FAILURE() << "interrupt after " << k << " instructions, at " << where << ": " << wrong;
        ++failures;
      }
    }
    covered = std::max(covered, to);
  }
  std::printf("[ sweep    ] BringUpReplyWaits: %llu interrupt points (%llu more inside handlers)\n",
              static_cast<unsigned long long>(points),
              static_cast<unsigned long long>(in_handlers));
  EXPECT_GT(points, 0U);
}

}  // namespace
}  // namespace robust
