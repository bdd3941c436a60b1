#include "tools/vcd_writer.h"

#include <algorithm>

namespace sim {
namespace {

constexpr std::array<std::string_view, kWaveSignalCount> kNames = {
    "PA0", "PA2", "PA3", "PB8", "PB9", "PB10", "PB11", "PB12", "PB13", "PB14", "PB15"};

// VCD identifiers are printable characters; one each is enough for eleven signals.
char identifier(WaveSignal signal) {
  return static_cast<char>('!' + static_cast<int>(signal));
}

}  // namespace

std::string_view wave_signal_name(WaveSignal signal) {
  return kNames[static_cast<std::size_t>(signal)];
}

WaveSignal led_wave_signal(int led) {
  return static_cast<WaveSignal>(static_cast<int>(WaveSignal::kPB8) + led - 1);
}

std::optional<VcdTimescale> parse_vcd_timescale(std::string_view text) {
  if (text == "ps") return VcdTimescale::kPs;
  if (text == "ns") return VcdTimescale::kNs;
  if (text == "us") return VcdTimescale::kUs;
  return std::nullopt;
}

VcdWriter::VcdWriter(std::ostream& out, const Levels& initial, VcdTimescale timescale)
    : out_(out),
      unit_(timescale == VcdTimescale::kUs   ? kPicosPerMicro
            : timescale == VcdTimescale::kNs ? Picos{1000}
                                             : Picos{1}),
      written_(initial) {
  const char* unit = timescale == VcdTimescale::kUs   ? "us"
                     : timescale == VcdTimescale::kNs ? "ns"
                                                      : "ps";
  out_ << "$version quorel-sim $end\n"
       << "$timescale 1 " << unit << " $end\n"
       << "$scope module board $end\n";
  for (std::size_t i = 0; i < kWaveSignalCount; ++i) {
    const auto signal = static_cast<WaveSignal>(i);
    out_ << "$var wire 1 " << identifier(signal) << ' ' << wave_signal_name(signal) << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (std::size_t i = 0; i < kWaveSignalCount; ++i) {
    out_ << (initial[i] ? '1' : '0') << identifier(static_cast<WaveSignal>(i)) << '\n';
  }
  out_ << "$end\n";
}

void VcdWriter::change(WaveSignal signal, Picos time, bool level) {
  queued_.emplace(std::max(time, stamp_), Change{signal, level});
}

void VcdWriter::frame(WaveSignal signal, Picos start, Picos bit_time, std::uint16_t data,
                      unsigned data_bits) {
  change(signal, start, false);
  for (unsigned bit = 0; bit < data_bits; ++bit) {
    change(signal, start + Picos{bit + 1} * bit_time, ((data >> bit) & 1u) != 0);
  }
  change(signal, start + Picos{data_bits + 1} * bit_time, true);
}

void VcdWriter::flush_until(Picos time) {
  auto it = queued_.begin();
  for (; it != queued_.end() && it->first <= time; ++it) write_change(it->first, it->second);
  queued_.erase(queued_.begin(), it);
}

void VcdWriter::finish(Picos end) {
  flush_until(kNever);
  if (end / unit_ > stamp_ / unit_) {
    out_ << '#' << end / unit_ << '\n';
    stamp_ = end;
  }
  out_.flush();
}

void VcdWriter::write_change(Picos time, const Change& change) {
  auto& level = written_[static_cast<std::size_t>(change.signal)];
  if (level == change.level) return;
  level = change.level;
  if (time / unit_ != stamp_ / unit_) {
    out_ << '#' << time / unit_ << '\n';
  }
  stamp_ = time;
  out_ << (level ? '1' : '0') << identifier(change.signal) << '\n';
}

}  // namespace sim
