// A record of the run, one JSON object per line, each stamped with its virtual time.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "core/time.h"

namespace sim {

// Every line has "t_ps" (picoseconds since power-up) and "event":
//   {"t_ps":..,"event":"byte","from":"mcu","to":"module","byte":79,"char":"O"}
//     from/to: mcu, module, terminal; t_ps is the start bit; "char" only for printable ASCII
//   {"t_ps":..,"event":"led","led":3,"on":true}
//   {"t_ps":..,"event":"pin","pin":"PA0","level":0}
//   {"t_ps":..,"event":"interrupt","exception":54,"name":"USART2"}
//   {"t_ps":..,"event":"connection","connected":true}
//   {"t_ps":..,"event":"fault","message":"..."}
//   {"t_ps":..,"event":"reset","cause":"iwdg"}   cause: software, iwdg, wwdg, standby
// Like the waveform, events may arrive out of order and are written in time order once
// the caller says nothing earlier can still come.
class TraceWriter {
 public:
  explicit TraceWriter(std::ostream& out) : out_(out) {}

  void byte(Picos time, std::string_view from, std::string_view to, std::uint16_t value);
  void led(Picos time, int led, bool on);
  void pin(Picos time, std::string_view pin, bool level);
  void interrupt(Picos time, int exception, std::string_view name);
  void connection(Picos time, bool connected);
  void fault(Picos time, std::string_view message);
  // A reset of the chip alone (SRAM kept), by its cause.
  void reset(Picos time, std::string_view cause);
  // The first access to a peripheral the simulator does not model.
  void unmodelled(Picos time, std::string_view peripheral, std::uint32_t address, bool write);

  void flush_until(Picos time);
  // Hands what has been written to the file, for someone reading it as the run goes.
  void sync() { out_.flush(); }
  void finish() {
    flush_until(kNever);
    out_.flush();
  }

 private:
  void queue(Picos time, std::string_view event, const std::string& fields);

  std::ostream& out_;
  std::multimap<Picos, std::string> queued_;
};

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

}  // namespace sim
