/*
 * Makes random terminal input, converts streams to and from their source form, and cuts a failing
 * stream down. generate() joins chunks from the private helpers and puts a pause before each,
 * while shrink() takes a finished stream and puts smaller candidates to the caller's predicate.
 * All draws of a generator come from its one engine, so adding, dropping or reordering a draw
 * changes what a given seed yields from there on.
 */
#include "fuzz_stream.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace robust {

namespace {

// Ten bit times: 10 / 19200 s is 520.833333 us, held in picoseconds.
constexpr sim::Picos kFrame = 520'833'333;  // one byte at 19200 baud

// A lower-case x is a placeholder that command() replaces, so no entry can use it as a literal
// letter.
constexpr std::array<std::string_view, 9> kCommands = {
    "led_x_on",   "led_x_off",   "led_x_inv",
    "led_all_on", "led_all_off", "led_all_inv",
    "?",          "led_status",  "CONN 00:12:6F:3B:A2:7C xyz"};

}  // namespace

Stream stream_of(const std::vector<Burst>& bursts) {
  Stream stream;
  for (const Burst& burst : bursts) {
    // Only the first byte of a burst carries the pause; a burst without bytes adds nothing and its
    // pause is lost.
    sim::Picos gap = burst.pause_us * sim::kPicosPerMicro;
    for (const char c : burst.bytes) {
      stream.push_back({gap, static_cast<std::uint8_t>(c)});
      gap = 0;
    }
  }
  return stream;
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\b') {
      out += "\\b";
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
      out += "\"\"";  // ends the escape, so a following hex digit stays a character
    } else {
      out += c;
    }
  }
  return out;
}

std::string to_source(const Stream& stream) {
  std::string out = "{";
  std::string bytes;
  sim::Picos pause = 0;
  const auto flush = [&] {
    if (bytes.empty()) return;
    if (out.size() > 1) out += ", ";
    // The division drops any part below a microsecond: 1.5 us is written as 1.
    out += "{" + std::to_string(pause / sim::kPicosPerMicro) + ", \"" + printable(bytes) + "\"}";
    bytes.clear();
  };
  for (const Keystroke& k : stream) {
    // The empty test opens the first burst even at gap 0. The flush must come before the new pause
    // is stored, because it prints the old one.
    if (k.gap != 0 || bytes.empty()) {
      flush();
      pause = k.gap;
    }
    bytes += static_cast<char>(k.byte);
  }
  flush();
  return out + "}";
}

std::string StreamGenerator::command() {
  std::string text(kCommands[pick(kCommands.size())]);
  for (char& c : text) {
    if (c == 'x') {
      // Mostly a valid digit, 1 to 8, otherwise a near miss such as 0 or 9. The index stops at 5,
      // short of the literal's closing NUL.
      c = chance(0.85) ? static_cast<char>('1' + pick(8)) : "09a/ :"[pick(6)];
    } else if (c >= 'a' && c <= 'z' && text[0] != 'C' && chance(0.3)) {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (chance(0.08)) {
    for (char& c : text) {
      if (chance(0.3)) c = static_cast<char>(static_cast<std::uint8_t>(c) | 0x80);
    }
  }
  // Four unusual endings get 5% each; the other 80% end in CR LF, one in twenty of those with bit
  // 7 set.
  const std::size_t end = pick(20);
  if (end == 0) return text + "\r";
  if (end == 1) return text + "\n";
  if (end == 2) return text + " \r\n";
  if (end == 3) return text;
  return text + (chance(0.05) ? "\x8D\x8A" : "\r\n");
}

std::string StreamGenerator::fragment() {
  const std::string full = command();
  const std::size_t cut = pick(full.size() + 1);
  std::string text = full.substr(0, cut);
  if (chance(0.6)) {
    // A typing mistake put right: wrong bytes, as many backspaces, then the rest.
    const std::size_t wrong = 1 + pick(3);
    for (std::size_t i = 0; i < wrong; ++i) text += static_cast<char>('a' + pick(26));
    // LineModel's backspace removes itself and the byte before it, so equal counts restore the
    // cut: "led_" + "qz" + two backspaces + "1_on" reads as "led_1_on".
    text += std::string(wrong, '\b');
    text += full.substr(cut);
  }
  return text;
}

std::string StreamGenerator::controls() {
  static constexpr std::array<char, 9> kControls = {'\b',   '\x7F', '\r',   '\n', '\x88',
                                                    '\x8D', '\x8A', '\xFF', '\0'};
  std::string text;
  // Appending single chars keeps the NUL, where a C string would end.
  for (std::size_t n = 1 + pick(4); n > 0; --n) text += kControls[pick(kControls.size())];
  return text;
}

std::string StreamGenerator::long_line() {
  std::string text;
  // 100 to 144 bytes, on both sides of the 127 at which LineModel clamps an unended line.
  const std::size_t length = 100 + pick(45);
  const bool repeated = chance(0.5);
  const std::string unit = command();
  for (std::size_t i = 0; i < length; ++i) {
    // The unit has at least one character, so the modulo is never by zero. It brings its own line
    // ending along, if it has one.
    text += repeated ? unit[i % unit.size()] : static_cast<char>(0x20 + pick(0x5F));
  }
  if (chance(0.7)) text += "\r\n";
  return text;
}

std::string StreamGenerator::conn_line() {
  std::string text = chance(0.8) ? "CONN" : "conn";
  // With the four letters and CR LF, 21 makes the 27 bytes classify() requires; 20 and 22 miss by
  // one.
  const std::size_t length = chance(0.7) ? 21 : 20 + 2 * pick(2);  // 21, or 20 / 22
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>(0x20 + pick(0x5F));
  return text + "\r\n";
}

std::string StreamGenerator::random_bytes() {
  std::string text;
  for (std::size_t n = 1 + pick(8); n > 0; --n) text += static_cast<char>(pick(256));
  return text;
}

sim::Picos StreamGenerator::pause() {
  if (pacing_ == Pacing::kLineRate) {
    const std::size_t kind = pick(20);
    if (kind < 15) return 0;
    if (kind < 19) return std::uniform_int_distribution<sim::Picos>(0, 2 * kFrame)(rng_);
    return std::uniform_int_distribution<sim::Picos>(sim::kPicosPerMilli,
                                                     250 * sim::kPicosPerMilli)(rng_);
  }
  const std::size_t kind = pick(20);
  if (kind < 7) return 0;
  if (kind < 14) return std::uniform_int_distribution<sim::Picos>(0, 3 * kFrame)(rng_);
  if (kind < 18) {
    return std::uniform_int_distribution<sim::Picos>(sim::kPicosPerMilli,
                                                     250 * sim::kPicosPerMilli)(rng_);
  }
  return std::uniform_int_distribution<sim::Picos>(250 * sim::kPicosPerMilli,
                                                   600 * sim::kPicosPerMilli)(rng_);
}

Stream StreamGenerator::generate(std::size_t bytes) {
  Stream stream;
  // Chunks are not cut to fit, so the stream can run past the requested size; an empty fragment
  // just leads to another draw.
  while (stream.size() < bytes) {
    std::string chunk;
    const std::size_t kind = pick(100);
    if (kind < 32) {
      chunk = command();
    } else if (kind < 47) {
      chunk = fragment();
    } else if (kind < 60) {
      chunk = controls();
    } else if (kind < 66) {
      chunk = long_line();
    } else if (kind < 71) {
      chunk = conn_line();
    } else if (kind < 78) {
      chunk = random_bytes();
    } else if (kind < 90) {
      // A long reply, and more typed straight after it while it goes out.
      chunk = chance(0.5) ? "?\r\n" : "led_status\r\n";
      for (std::size_t n = 1 + pick(3); n > 0; --n) chunk += chance(0.7) ? command() : fragment();
    } else {
      chunk = command() + command();  // two lines in one burst
    }
    const bool typed = pacing_ == Pacing::kMixed && chance(0.4);
    sim::Picos gap = pause();
    for (const char c : chunk) {
      stream.push_back({gap, static_cast<std::uint8_t>(c)});
      gap = typed ? std::uniform_int_distribution<sim::Picos>(0, 2 * kFrame)(rng_) : 0;
    }
  }
  return stream;
}

Stream shrink(Stream failing, const std::function<bool(const Stream&)>& fails, std::size_t budget) {
  // Once the budget is spent each candidate counts as passing, so the loops run out and the last
  // accepted stream is returned.
  const auto try_candidate = [&](const Stream& candidate) {
    if (budget == 0) return false;
    --budget;
    return fails(candidate);
  };
  for (std::size_t run = failing.size() / 2; run >= 1; run /= 2) {
    // After a removal i stays put, since the following keystrokes slid into its place. A tail
    // shorter than the run is left to the smaller runs.
    for (std::size_t i = 0; i + run <= failing.size();) {
      Stream candidate = failing;
      candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(i),
                      candidate.begin() + static_cast<std::ptrdiff_t>(i + run));
      if (try_candidate(candidate)) {
        failing = std::move(candidate);
      } else {
        i += run;
      }
    }
  }
  // An accepted gap is smaller than the one it replaces, so the sweeps come to an end.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < failing.size(); ++i) {
      // Halved on a microsecond grid, the unit of the regression tables.
      const sim::Picos half = failing[i].gap / 2 / sim::kPicosPerMicro * sim::kPicosPerMicro;
      for (const sim::Picos gap : {sim::Picos{0}, half}) {
        if (gap == failing[i].gap || (gap == half && half == 0)) continue;
        Stream candidate = failing;
        candidate[i].gap = gap;
        if (try_candidate(candidate)) {
          failing = std::move(candidate);
          changed = true;
          break;
        }
      }
    }
  }
  return failing;
}

}  // namespace robust
