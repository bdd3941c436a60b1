// Value change dump of the board's pins, for GTKWave or sigrok/PulseView.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>

#include "core/time.h"

namespace sim {

// The pins worth watching: the module's reset line, both serial wires and the eight LEDs.
enum class WaveSignal : std::uint8_t {
  kPA0,  // module reset, open drain with the board's pull-up
  kPA2,  // USART2 TX, towards the module
  kPA3,  // USART2 RX, from the module
  kPB8,
  kPB9,
  kPB10,
  kPB11,
  kPB12,
  kPB13,
  kPB14,
  kPB15,
};
inline constexpr std::size_t kWaveSignalCount = 11;

std::string_view wave_signal_name(WaveSignal signal);

// LED n (1 to 8) hangs on PB(n+7).
WaveSignal led_wave_signal(int led);

// Writes the file as the run goes. Changes may be handed over out of order (a serial frame
// is known when its start bit begins, its later edges lie ahead), so they wait in a queue
// and go out in time order once the caller says no earlier change can still come.
//
// The timescale is 1 ps by default, the unit of virtual time, so every edge of a frame is
// written at its exact time. A viewer that samples the file turns each unit into a sample, so
// for sigrok and PulseView 1 us (1 MHz, 52 samples a bit at 19200 baud) opens at once.
enum class VcdTimescale : std::uint8_t { kPs, kNs, kUs };

// "ps", "ns", "us" and back; nothing for another text.
std::optional<VcdTimescale> parse_vcd_timescale(std::string_view text);

class VcdWriter {
 public:
  using Levels = std::array<bool, kWaveSignalCount>;

  // Writes the header and the levels at time 0. Times go out in whole units of `timescale`,
  // rounded down.
  VcdWriter(std::ostream& out, const Levels& initial, VcdTimescale timescale = VcdTimescale::kPs);

  // `signal` takes `level` at `time`. A change earlier than what has been written already
  // is written at the latest written time, so the file stays valid.
  void change(WaveSignal signal, Picos time, bool level);

  // One 8N1 frame: start bit 0, data bits LSB first, stop bit 1, each `bit_time` long.
  void frame(WaveSignal signal, Picos start, Picos bit_time, std::uint16_t data,
             unsigned data_bits = 8);

  // Writes every queued change at or before `time`.
  void flush_until(Picos time);
  // Hands what has been written to the file, for someone reading it as the run goes.
  void sync() { out_.flush(); }
  // The bytes written so far.
  std::uint64_t size() { return static_cast<std::uint64_t>(out_.tellp()); }

  // Writes all that is queued and a last timestamp at `end` (or at the last change).
  void finish(Picos end);

 private:
  struct Change {
    WaveSignal signal;
    bool level;
  };
  void write_change(Picos time, const Change& change);

  std::ostream& out_;
  Picos unit_;
  std::multimap<Picos, Change> queued_;  // equal times keep their order of arrival
  Levels written_{};
  Picos stamp_ = 0;  // time of the last "#" line
};

}  // namespace sim
