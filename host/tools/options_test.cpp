#include "tools/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace sim {
namespace {

ParsedCommandLine parse(const std::vector<std::string>& args) {
  return parse_command_line(args, "default.elf");
}

TEST(CommandLine, EveryOptionReachesTheRun) {
  const auto parsed =
      parse({"--raw", "--burst", "--leds", "--stats", "--vcd", "w.vcd", "--trace=t.jsonl",
             "--no-crystal", "--silent-module", "--seconds", "2.5", "my.elf"});
  ASSERT_TRUE(parsed.options) << parsed.output;
  const Options& o = *parsed.options;
  EXPECT_TRUE(o.raw && o.burst && o.leds && o.stats && o.board.module.silent);
  EXPECT_FALSE(o.pty || o.board.rcc.crystal || o.board.module.slow);
  EXPECT_EQ(o.vcd, "w.vcd");
  EXPECT_EQ(o.trace, "t.jsonl");
  EXPECT_DOUBLE_EQ(o.seconds, 2.5);
  EXPECT_EQ(o.image, "my.elf");

  const auto defaults = parse({});
  ASSERT_TRUE(defaults.options);
  EXPECT_TRUE(defaults.options->board.rcc.crystal);
  EXPECT_EQ(defaults.options->image, "default.elf");
  EXPECT_EQ(defaults.options->seconds, 0.0);
}

// Each --analog sets its pin's ADC input; a pin given twice takes the last.
TEST(CommandLine, AnalogInputsByPin) {
  const auto parsed = parse(
      {"--analog", "PA1=1.65", "--analog=pb1=0.5V", "--analog", "PA1=2", "--analog", "PC0=0"});
  ASSERT_TRUE(parsed.options) << parsed.output;
  EXPECT_EQ(parsed.options->board.analog_inputs,
            (std::map<unsigned, double>{{1, 2.0}, {9, 0.5}, {10, 0.0}}));
}

TEST(CommandLine, SpiLoopbackByInterface) {
  EXPECT_EQ(parse({}).options->board.spi_loopback, 0u);
  EXPECT_EQ(parse({"--spi-loopback", "SPI2"}).options->board.spi_loopback, 2u);
  EXPECT_EQ(parse({"--spi-loopback", "SPI2", "--spi-loopback=spi1"}).options->board.spi_loopback,
            3u);
}

TEST(CommandLine, CrystalStartupIsInMilliseconds) {
  const struct {
    std::string ms;
    Picos startup;
  } cases[] = {
      {"4", 4 * kPicosPerMilli}, {"0.5", 500 * kPicosPerMicro}, {"4.25", 4'250 * kPicosPerMicro},
      {".001", kPicosPerMicro},  {"1000", kPicosPerSecond},
  };
  for (const auto& c : cases) {
    const auto parsed = parse({"--crystal-startup", c.ms});
    ASSERT_TRUE(parsed.options) << parsed.output;
    EXPECT_EQ(parsed.options->board.rcc.hse_startup, c.startup) << c.ms;
    EXPECT_TRUE(parsed.options->board.rcc.crystal) << c.ms;
  }
  EXPECT_EQ(parse({}).options->board.rcc.hse_startup, 2 * kPicosPerMilli);  // typical
}

TEST(CommandLine, HelpGoesToStdoutWithExitZero) {
  const auto parsed = parse({"--help"});
  EXPECT_FALSE(parsed.options);
  EXPECT_EQ(parsed.exit_code, kExitOk);
  EXPECT_NE(parsed.output.find("--silent-module"), std::string::npos);
}

TEST(CommandLine, BadOptionsGetOneLineAndExitTwo) {
  const struct {
    std::vector<std::string> args;
    std::string names;  // the message names what is wrong
  } cases[] = {
      {{"--frobnicate"}, "--frobnicate"},
      {{"--analog", "PA1"}, "expected PIN=VOLTS"},
      {{"--spi-loopback", "SPI3"}, "SPI3"},
      {{"--analog", "PA8=1"}, "no analog input on 'PA8'"},
      {{"--analog", "PA1=3.61"}, "'3.61' is no voltage from 0 to 3.6 V"},
      {{"--analog", "PA1=nan"}, "'nan' is no voltage"},
      {{"--seconds"}, "--seconds"},
      {{"--seconds", "abc"}, "abc"},
      {{"--seconds", "0"}, "'0'"},
      {{"--seconds", "-3"}, "-3"},
      {{"--seconds", "nan"}, "nan"},
      {{"--seconds", "1e7"}, "1e7"},
      {{"--vcd"}, "--vcd"},
      {{"--pty", "--raw"}, "--raw"},
      {{"--pty", "--burst"}, "--burst"},
      {{"--silent-module", "--slow-module"}, "--slow-module"},
      {{"--crystal-startup"}, "--crystal-startup"},
      {{"--crystal-startup", "0"}, "'0'"},
      {{"--crystal-startup", "-2"}, "'-2'"},
      {{"--crystal-startup", "1000.5"}, "'1000.5'"},
      {{"--crystal-startup", "2ms"}, "'2ms'"},
      {{"--crystal-startup", "1e1"}, "'1e1'"},
      {{"--crystal-startup", "0x2"}, "'0x2'"},
      {{"--crystal-startup", "1.2.3"}, "'1.2.3'"},
      {{"--crystal-startup", "."}, "'.'"},
      {{"--crystal-startup", "nan"}, "'nan'"},
      {{"--no-crystal", "--crystal-startup", "2"}, "--no-crystal"},
      {{"a.elf", "b.elf"}, "b.elf"},
      // Numbers that are none, and seeds that would saturate.
      {{"--module-baud-offset", "nan"}, "'nan'"},
      {{"--module-baud-offset", "inf"}, "'inf'"},
      {{"--module-baud-offset", "21"}, "-20 to 20"},
      {{"--bit-errors", "nan"}, "'nan'"},
      {{"--seed", "-1"}, "expected a seed from 0 to 18446744073709551615, got '-1'"},
      {{"--seed", "18446744073709551616"}, "expected a seed"},
      {{"--seed", "1e23"}, "expected a seed"},
      // Scenario runs: their own options need one, a session's options do not apply to one.
      {{"--junit", "r.xml"}, "--junit"},
      {{"--shard", "0/2"}, "--shard"},
      {{"--scenario", "a.yaml", "--shard", "2/2"}, "0 <= K < N"},
      {{"--scenario", "a.yaml", "-D", "x"}, "NAME=VALUE"},
      {{"--scenario", "a.yaml", "--leds"}, "--leds applies to sessions"},
      {{"--scenario", "a.yaml", "--seed", "3"}, "--seed applies to sessions"},
      {{"--scenario", "a.yaml", "--drop-bytes", "0.1"}, "--drop-bytes applies to sessions"},
      {{"--scenario", "a.yaml", "--trace", "t.jsonl"}, "--trace applies to sessions"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    EXPECT_FALSE(parsed.options) << c.args[0];
    EXPECT_EQ(parsed.exit_code, kExitUsage) << c.args[0];
    EXPECT_NE(parsed.output.find(c.names), std::string::npos) << parsed.output;
    EXPECT_EQ(parsed.output.find('\n'), parsed.output.size() - 1) << parsed.output;
  }
}

TEST(CommandLine, ScenarioRunsAndEdgeValues) {
  const auto parsed =
      parse({"--scenario", "a.yaml", "--scenario", "dir", "-j", "3", "--shard", "1/4", "-D",
             "CMD=led_1_on", "-D", "X=a=b", "--timeout", "30", "--serial-log", "s.log", "my.elf"});
  ASSERT_TRUE(parsed.options) << parsed.output;
  const Options& o = *parsed.options;
  EXPECT_EQ(o.scenarios, (std::vector<std::string>{"a.yaml", "dir"}));
  EXPECT_EQ(o.image, "my.elf");
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_EQ(o.shard, 1u);
  EXPECT_EQ(o.shards, 4u);
  EXPECT_EQ(o.variables, (std::map<std::string, std::string>{{"CMD", "led_1_on"}, {"X", "a=b"}}));
  EXPECT_DOUBLE_EQ(o.timeout, 30);
  // A rate of exactly 1 is every bit, every byte; the largest seed is a seed.
  const auto edge = parse({"--bit-errors", "1", "--drop-bytes", "1", "--seed",
                           "18446744073709551615", "--module-baud-offset", "-20"});
  ASSERT_TRUE(edge.options) << edge.output;
  EXPECT_DOUBLE_EQ(edge.options->bit_errors, 1);
  EXPECT_DOUBLE_EQ(edge.options->drop_bytes, 1);
  EXPECT_EQ(edge.options->seed, 18446744073709551615u);
}

TEST(CommandLine, BatchOnlyOptionsAreRefusedAtATerminal) {
  Options o;
  o.raw = true;
  EXPECT_TRUE(check_mode(o, true));
  EXPECT_FALSE(check_mode(o, false));
  o.raw = false;
  o.burst = true;
  EXPECT_TRUE(check_mode(o, true));
  EXPECT_FALSE(check_mode(Options{}, true));
}

// ELF header fields that the check reads; the rest stays zero.
std::string elf_header(std::uint8_t elf_class, std::uint8_t data, std::uint16_t type,
                       std::uint16_t machine, std::uint16_t phnum, std::uint32_t flags = 0) {
  std::array<char, 52> h{};
  h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[4] = static_cast<char>(elf_class);
  h[5] = static_cast<char>(data);
  h[6] = 1;
  h[16] = static_cast<char>(type), h[17] = static_cast<char>(type >> 8);
  h[18] = static_cast<char>(machine), h[19] = static_cast<char>(machine >> 8);
  for (int i = 0; i < 4; ++i) h[36 + i] = static_cast<char>(flags >> (8 * i));
  h[44] = static_cast<char>(phnum), h[45] = static_cast<char>(phnum >> 8);
  return std::string(h.data(), h.size());
}

class ImageCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("options_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(ImageCheck, SaysWhatIsWrongWithTheFile) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {(dir_ / "missing.elf").string(), "No such file or directory"},
      {dir_.string(), "Is a directory"},
      {"/proc/self/mem", "cannot read"},  // opens, but reading its start fails
      {file("empty.elf", ""), "is not an ELF file"},
      {file("text.elf", "#!/bin/sh\necho hello\n"), "is not an ELF file"},
      {file("short.elf", elf_header(1, 1, 2, 40, 1).substr(0, 20)), "truncated"},
      {file("wide.elf", elf_header(2, 1, 2, 62, 1)), "64-bit"},
      {file("big.elf", elf_header(1, 2, 2, 40, 1)), "big-endian"},
      {file("x86.elf", elf_header(1, 1, 2, 3, 1)), "machine 3, not for ARM"},
      {file("object.o", elf_header(1, 1, 1, 40, 0)), "type 1, not an executable"},
      {file("bare.elf", elf_header(1, 1, 2, 40, 0)), "no program headers"},
      {file("m4f.elf", elf_header(1, 1, 2, 40, 1, 0x0500'0400)), "floating-point unit"},
  };
  for (const auto& c : cases) {
    const auto error = check_image(c.path);
    ASSERT_TRUE(error) << c.path;
    EXPECT_NE(error->find(c.message), std::string::npos) << *error;
    EXPECT_NE(error->find(c.path), std::string::npos) << *error;
  }
  EXPECT_FALSE(check_image(file("good.elf", elf_header(1, 1, 2, 40, 2))));
}

TEST_F(ImageCheck, UnreadableFile) {
  const std::string path = file("locked.elf", elf_header(1, 1, 2, 40, 2));
  std::filesystem::permissions(path, std::filesystem::perms::none);
  if (::access(path.c_str(), R_OK) == 0) GTEST_SKIP() << "running as root: every file reads";
  const auto error = check_image(path);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Permission denied"), std::string::npos) << *error;
}

// Two outputs into one file would interleave; a second name for the same file counts.
TEST_F(ImageCheck, OutputsNeedFilesOfTheirOwn) {
  const std::string vcd = (dir_ / "w.vcd").string();
  const std::string other = (dir_ / "t.jsonl").string();
  const std::string existing = file("old.jsonl", "");
  std::filesystem::create_symlink(existing, dir_ / "link.jsonl");
  const struct {
    std::string vcd;
    std::string trace;
    bool refused;
  } cases[] = {
      {vcd, vcd, true},
      {vcd, (dir_ / "." / "w.vcd").string(), true},
      {existing, (dir_ / "link.jsonl").string(), true},
      {vcd, other, false},
      {vcd, "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    Options o;
    o.vcd = c.vcd;
    o.trace = c.trace;
    const auto error = check_outputs(o);
    EXPECT_EQ(error.has_value(), c.refused) << c.vcd << " " << c.trace;
    if (error) {
      EXPECT_NE(error->find("--vcd and --trace name the same file"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace sim
