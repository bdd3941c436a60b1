#include "bench/session.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "cpu/thumb.h"
#include "harness/harness.h"

namespace bench {

namespace {

using sim::Board;
using sim::kPicosPerMicro;
using sim::kPicosPerMilli;
using sim::kPicosPerSecond;
using sim::Picos;

constexpr std::size_t kRounds = 8;

struct Pattern {
  const char* typed;  // '#' stands for the round's LED digit
  Reply reply;
};

// One round; the session runs it once for each LED digit 1 to 8.
constexpr Pattern kRound[] = {
    {"led_#_on", Reply::kOk},
    {"LED_#_OFF", Reply::kOk},
    {"Led_#_Inv", Reply::kOk},
    {"led_#_inv", Reply::kOk},
    {"led_all_on", Reply::kOk},
    {"led_status", Reply::kStatus},
    {"LED_ALL_INV", Reply::kOk},
    {"led_all_off", Reply::kOk},
    {"led_#_onx\b", Reply::kOk},  // a typo taken back
    {"led_0_on", Reply::kError},  // no LED 0
    {"led_9_off", Reply::kError},
    {"led_a_inv", Reply::kError},
    {"", Reply::kError},           // an empty line
    {"led_#_on ", Reply::kError},  // a trailing space
    {"led-#-on", Reply::kError},
    {"?", Reply::kHelp},
    {"help", Reply::kError},
    {"connect 00:12:6f:3b:a2:7#", Reply::kError},  // the CONN line in lower case
    {"CONNECT 00:12:6F:3B:A2:7#", Reply::kHelp},   // as the module announces a connection
    {"LED_STATUS", Reply::kStatus},
    {"led_#_onx\x7f", Reply::kError},  // DEL is no backspace
    {"\bled_#_off", Reply::kOk},       // a backspace on an empty line
    {"led_all_inv", Reply::kOk},
    {"led_#_ofg\bf", Reply::kOk},
    {"led_status", Reply::kStatus},
};

std::size_t reply_length(Reply reply) {
  switch (reply) {
    case Reply::kOk:
      return 4;
    case Reply::kError:
      return 7;
    case Reply::kHelp:
      return 444;
    case Reply::kStatus:
      return 118;
  }
  return 0;
}

bool reply_is(const std::string& text, Reply reply) {
  if (text.size() != reply_length(reply)) return false;
  switch (reply) {
    case Reply::kOk:
      return text == "OK\r\n";
    case Reply::kError:
      return text == "ERROR\r\n";
    case Reply::kHelp:
      return text.compare(0, 3, "\r\n\t") == 0 &&
             text.compare(text.size() - 7, 7, "\t\t\t\t\t\r\n") == 0;
    case Reply::kStatus:
      return text.compare(0, 19, "\r\nStatus diod LED:\r") == 0;
  }
  return false;
}

std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  return out;
}

// Collects the instruction addresses the core runs.
class Tracer : public sim::BlockListener {
 public:
  explicit Tracer(const sim::Cpu& cpu) : cpu_(cpu) {}
  void on_block(std::uint32_t address, std::uint64_t instructions) override {
    if (!recording) return;
    for (std::uint64_t i = 0; i < instructions; ++i) {
      if (trace.empty()) first_cycles = cpu_.instructions() - instructions + i;
      trace.push_back(address);
      std::uint16_t first = 0;
      cpu_.read_memory(address, &first, 2);
      address += sim::thumb::is_32bit(first) ? 4 : 2;
    }
  }
  bool recording = false;
  std::vector<std::uint32_t> trace;
  std::uint64_t first_cycles = 0;

 private:
  const sim::Cpu& cpu_;
};

// The service loop has at most this many instructions per pass; copy and fill loops of the
// transmit request repeat 128 times at most, the idle loop far more.
constexpr std::size_t kMaxPass = 64;
constexpr std::size_t kIdleRepeats = 300;

struct Pass {
  std::uint64_t instructions;
  std::uint64_t cycles;
};

// One pass of the loop the core idles in over `span`, already entered. Its cycles are those
// of the whole span shared out by instructions: a part pass at either end moves that by far
// less than one cycle.
Pass idle_pass(Board& board, Tracer& tracer, Picos span, const char* state) {
  tracer.trace.clear();
  tracer.recording = true;
  const std::uint64_t instructions = board.cpu().instructions();
  const std::uint64_t cycles = board.cpu().cycles();
  board.run_for(span);
  tracer.recording = false;
  const auto loop = find_loop(tracer.trace, kMaxPass, kIdleRepeats);
  if (!loop) {
    throw std::runtime_error(std::string("the firmware does not settle into its service loop (") +
                             state + ")");
  }
  const auto ran = static_cast<double>(board.cpu().instructions() - instructions);
  const auto took = static_cast<double>(board.cpu().cycles() - cycles);
  const auto period = static_cast<double>(loop->period);
  return Pass{loop->period, static_cast<std::uint64_t>(std::llround(took * period / ran))};
}

}  // namespace

const char* to_string(Reply reply) {
  switch (reply) {
    case Reply::kOk:
      return "OK";
    case Reply::kError:
      return "ERROR";
    case Reply::kHelp:
      return "help";
    case Reply::kStatus:
      return "status";
  }
  return "?";
}

std::vector<Line> session_lines() {
  std::vector<Line> lines;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    for (const Pattern& pattern : kRound) {
      std::string typed = pattern.typed;
      for (char& c : typed) {
        if (c == '#') c = static_cast<char>('0' + round);
      }
      lines.push_back({typed, pattern.reply});
    }
  }
  return lines;
}

std::optional<Loop> find_loop(const std::vector<std::uint32_t>& trace, std::size_t max_period,
                              std::size_t repeats) {
  for (std::size_t start = 0; start < trace.size(); ++start) {
    for (std::size_t period = 1; period <= max_period; ++period) {
      const std::size_t span = period * repeats;
      if (start + span > trace.size()) break;
      std::size_t i = start + period;
      while (i < start + span && trace[i] == trace[i - period]) ++i;
      if (i < start + span) continue;
      for (std::size_t entry = 0; entry <= start; ++entry) {
        for (std::size_t k = start; k < start + period; ++k) {
          if (trace[entry] == trace[k]) return Loop{entry, period};
        }
      }
    }
  }
  return std::nullopt;
}

ServiceLoop measure_service_loop(const sim::ElfImage& image, const sim::BoardConfig& config) {
  sim::BoardConfig plain = config;
  plain.fast_forward = false;  // every pass runs, so the trace shows each one
  sim::Harness harness(image, plain);
  Board& board = harness.board();
  Tracer tracer(board.cpu());
  board.cpu().set_block_listener(&tracer);
  if (!harness.run_to_reset_pulse_end()) {
    throw std::runtime_error(
        "the bring-up did not send both AT commands and pulse the module's reset");
  }
  // The first pass comes within a few instructions of the release; the line the module's
  // replies left is answered on it, then the loop idles.
  tracer.trace.clear();
  tracer.recording = true;
  board.run_for(3 * kPicosPerMilli);
  tracer.recording = false;
  const auto loop = find_loop(tracer.trace, kMaxPass, kIdleRepeats);
  if (!loop) throw std::runtime_error("the firmware does not settle into its service loop");
  ServiceLoop result;
  result.first_pass_instructions = tracer.first_cycles + loop->entry;
  // Enough passes at 8 MHz too, each some 40 cycles.
  const Pass empty = idle_pass(board, tracer, 3 * kPicosPerMilli, "empty buffer");
  // A line being typed: four bytes held, no line end.
  for (const char c : std::string("led_")) {
    board.receive_on_usart2_now(static_cast<std::uint8_t>(c));
    board.run_for(600 * kPicosPerMicro);
  }
  const Pass partial = idle_pass(board, tracer, 3 * kPicosPerMilli, "a line being typed");
  result.idle_pass_empty = empty.instructions;
  result.idle_pass_partial = partial.instructions;
  result.idle_pass_empty_cycles = empty.cycles;
  result.idle_pass_partial_cycles = partial.cycles;
  return result;
}

SessionResult time_session(const std::string& image_path, const sim::BoardConfig& config,
                           std::uint64_t first_pass_instructions, sim::BlockListener* listener) {
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  SessionResult result;
  const Clock::time_point start = Clock::now();
  sim::Harness board(image_path, config);
  const ServiceMeter meter(board.board());
  if (listener != nullptr) board.board().cpu().set_block_listener(listener);
  board.run_instructions(first_pass_instructions);
  result.wall_seconds_to_service_loop = seconds_since(start);

  const auto expect = [&](const std::string& what, Reply reply) {
    const std::string text = board.wait_for_bytes(reply_length(reply));
    if (!reply_is(text, reply)) {
      result.wrong_replies.push_back(what + ": expected the " + to_string(reply) +
                                     " reply, got \"" + printable(text) + "\"");
    }
  };

  // The module's leftovers from the bring-up are answered before anyone is connected; the
  // terminal sees only what comes after its connection.
  board.run_for(5 * kPicosPerMilli);
  if (!board.connect_terminal()) throw std::runtime_error("the module refused the connection");
  expect("the connection", Reply::kHelp);
  for (const Line& line : session_lines()) {
    board.type_line(line.typed);
    expect(std::string("\"").append(printable(line.typed)).append("\""), line.reply);
    ++result.lines;
  }
  // Nothing more may come.
  board.run_for(5 * kPicosPerMilli);
  if (!board.take_received().empty()) result.wrong_replies.push_back("bytes after the last reply");

  // Every reply found the transmitter free, so each has its latency measured.
  if (meter.counts().replies_timed < result.lines + 1) {
    result.wrong_replies.push_back("only " + std::to_string(meter.counts().replies_timed) +
                                   " of the " + std::to_string(result.lines + 1) +
                                   " replies were timed");
  }

  result.wall_seconds = seconds_since(start);
  result.virtual_time = board.now();
  result.counters = board.counters();
  result.service = meter.counts();
  return result;
}

}  // namespace bench
