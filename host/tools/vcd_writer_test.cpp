#include "tools/vcd_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr Picos kBitTime = kPicosPerSecond / 19200;  // 52 083 333 ps

VcdWriter::Levels idle_levels() {
  VcdWriter::Levels levels{};
  levels[0] = levels[1] = levels[2] = true;  // PA0 released, both wires idle high
  return levels;
}

struct Stamped {
  Picos time;
  std::string value;  // e.g. "0\""
};

// The value changes after the header, with their times.
std::vector<Stamped> changes(const std::string& vcd) {
  std::istringstream in(vcd.substr(vcd.find("$dumpvars")));
  std::vector<Stamped> out;
  std::string line;
  Picos now = 0;
  bool in_dump = true;
  while (std::getline(in, line)) {
    if (line == "$end") {
      in_dump = false;
    } else if (line[0] == '#') {
      now = std::stoull(line.substr(1));
    } else if (!in_dump && (line[0] == '0' || line[0] == '1')) {
      out.push_back({now, line});
    }
  }
  return out;
}

TEST(VcdWriter, HeaderNamesEveryPinAndItsStartLevel) {
  std::ostringstream out;
  VcdWriter vcd(out, idle_levels());
  vcd.finish(0);
  const std::string text = out.str();
  EXPECT_NE(text.find("$timescale 1 ps $end"), std::string::npos);
  for (const char* name :
       {"PA0", "PA2", "PA3", "PB8", "PB9", "PB10", "PB11", "PB12", "PB13", "PB14", "PB15"}) {
    EXPECT_NE(text.find(std::string(" ") + name + " $end"), std::string::npos) << name;
  }
  EXPECT_NE(text.find("$dumpvars\n1!\n1\"\n1#\n0$\n"), std::string::npos);
  // Then every other pin of ports A to E, once each, under its own name.
  for (const char port : std::string("ABCDE")) {
    for (unsigned pin = 0; pin < 16; ++pin) {
      const std::string name = std::string("P") + port + std::to_string(pin);
      const WaveSignal signal = wave_signal(static_cast<Port>(port - 'A'), pin);
      EXPECT_EQ(wave_signal_name(signal), name);
      const auto at = text.find(" " + name + " $end");
      EXPECT_NE(at, std::string::npos) << name;
      EXPECT_EQ(text.find(" " + name + " $end", at + 1), std::string::npos) << name;
    }
  }
}

TEST(VcdWriter, FrameEdgesFallOnExactBitBoundaries) {
  std::ostringstream out;
  VcdWriter vcd(out, idle_levels());
  const Picos start = 1'000'000'000;
  vcd.frame(WaveSignal::kPA2, start, kBitTime, 0x4D);  // 0100 1101: bits LSB first 1011 0010
  vcd.finish(start + 20 * kBitTime);
  // Only changes are written: start 0, d0 1, d1 0, d2-d3 1, d4-d5 0, d6 1, d7 0, stop 1.
  const std::vector<std::pair<int, char>> expected = {{0, '0'}, {1, '1'}, {2, '0'}, {3, '1'},
                                                      {5, '0'}, {7, '1'}, {8, '0'}, {9, '1'}};
  const auto got = changes(out.str());
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].time, start + static_cast<Picos>(expected[i].first) * kBitTime) << i;
    EXPECT_EQ(got[i].value, std::string(1, expected[i].second) + "\"") << i;
  }
}

// Coarser units round every edge down to its unit and say so in the header.
TEST(VcdWriter, TimescaleDividesEveryTime) {
  const struct {
    VcdTimescale timescale;
    const char* header;
    Picos unit;
  } cases[] = {
      {VcdTimescale::kPs, "$timescale 1 ps $end", 1},
      {VcdTimescale::kNs, "$timescale 1 ns $end", 1000},
      {VcdTimescale::kUs, "$timescale 1 us $end", kPicosPerMicro},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    VcdWriter vcd(out, idle_levels(), c.timescale);
    const Picos start = 1'000'000'123;
    vcd.frame(WaveSignal::kPA2, start, kBitTime, 0x00);
    vcd.finish(start + 20 * kBitTime);
    EXPECT_NE(out.str().find(c.header), std::string::npos) << c.header;
    const auto got = changes(out.str());
    ASSERT_EQ(got.size(), 2u) << c.header;  // the start bit falls, the stop bit rises
    EXPECT_EQ(got[0].time, start / c.unit) << c.header;
    EXPECT_EQ(got[1].time, (start + 9 * kBitTime) / c.unit) << c.header;
    EXPECT_NE(out.str().find("#" + std::to_string((start + 20 * kBitTime) / c.unit) + "\n"),
              std::string::npos);
  }
  EXPECT_EQ(parse_vcd_timescale("us"), VcdTimescale::kUs);
  EXPECT_FALSE(parse_vcd_timescale("ms"));
}

TEST(VcdWriter, ChangesHandedOverOutOfOrderAreWrittenInTimeOrder) {
  std::ostringstream out;
  VcdWriter vcd(out, idle_levels());
  vcd.frame(WaveSignal::kPA2, 1000, kBitTime, 0x00);
  vcd.change(WaveSignal::kPB10, 2000, true);  // inside the frame, handed over later
  vcd.change(WaveSignal::kPB10, 3000, true);  // no change: not written
  vcd.flush_until(kBitTime);
  vcd.change(WaveSignal::kPA0, 500, false);  // late: written at the latest time written
  vcd.finish(0);
  const auto got = changes(out.str());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].time, 1000u);
  EXPECT_EQ(got[1].time, 2000u);
  EXPECT_EQ(got[1].value, "1&");
  EXPECT_EQ(got[2].time, 2000u);
  EXPECT_EQ(got[2].value, "0!");
  EXPECT_EQ(got[3].time, 1000 + 9 * kBitTime);
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// What a logic analyser makes of the file: sigrok's UART decoder reads back every byte on
// both wires, frames back to back and overlapping each other.
TEST(VcdWriter, SigrokDecodesTheFramesOnBothWires) {
  std::string to_module;
  for (int b = 0; b < 256; ++b) to_module += static_cast<char>(b);
  const std::string from_module = "\r\nOK\r\n";

  const auto path = std::filesystem::temp_directory_path() /
                    ("vcd_writer_test_" + std::to_string(::getpid()) + ".vcd");
  {
    std::ofstream file(path);
    VcdWriter vcd(file, idle_levels());
    Picos t = kPicosPerMilli;
    for (const char c : to_module) {
      vcd.frame(WaveSignal::kPA2, t, kBitTime, static_cast<std::uint8_t>(c));
      t += 10 * kBitTime;
    }
    // The module's reply starts half a bit into the sixth byte and runs at a slightly
    // different rate, as a separate transmitter does.
    t = kPicosPerMilli + 55 * kBitTime + kBitTime / 2;
    for (const char c : from_module) {
      vcd.frame(WaveSignal::kPA3, t, kBitTime + 20'000, static_cast<std::uint8_t>(c));
      t += 10 * (kBitTime + 20'000);
    }
    vcd.change(WaveSignal::kPB10, 3 * kPicosPerMilli, true);
    vcd.finish(kPicosPerMilli + Picos{2700} * kBitTime);
  }
  const std::string sigrok =
      "sigrok-cli -I vcd:downsample=1000000 -i " + path.string() + " -P uart:baudrate=19200:rx=";
  EXPECT_EQ(run(sigrok + "PA2 -B uart=rx"), to_module);
  EXPECT_EQ(run(sigrok + "PA3 -B uart=rx"), from_module);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace sim
