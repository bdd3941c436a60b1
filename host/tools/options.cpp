#include "tools/options.h"

#include "tools/output_file.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "board/analog.h"
#include "cpu/elf_image.h"
#include "harness/link_faults.h"
#include "scenario/suite.h"

namespace sim {
namespace {

// The run's end is kept in picoseconds: 1e6 s is 1e18 ps, within 64 bits.
constexpr double kMaxSeconds = 1e6;

std::string check_seconds(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0 ||
      value > kMaxSeconds) {
    return "expected a number of seconds above 0 and up to 1000000, got '" + text + "'";
  }
  return {};
}

// A good crystal starts within a few milliseconds; one taking a second is broken.
constexpr double kMaxCrystalStartupMs = 1000;

// Digits with an optional fraction ("2", "0.5", "4.25"), above 0 and up to a second.
std::string check_crystal_startup(const std::string& text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool decimal =
      std::count(text.begin(), text.end(), '.') <= 1 &&
      std::any_of(text.begin(), text.end(), digit) &&
      std::all_of(text.begin(), text.end(), [&](char c) { return digit(c) || c == '.'; });
  const double value = decimal ? std::strtod(text.c_str(), nullptr) : 0;
  if (!decimal || value <= 0 || value > kMaxCrystalStartupMs) {
    const std::string expected = "a decimal number of milliseconds above 0 and up to 1000";
    return "expected " + expected + " (e.g. 2 or 0.5), got '" + text + "'";
  }
  return {};
}

// PIN=VOLTS for --analog: an ADC input pin and a voltage it may take.
std::string check_analog_setting(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return "expected PIN=VOLTS (e.g. PA1=1.65), got '" + text + "'";
  const std::string pin = text.substr(0, eq);
  const std::string volts = text.substr(eq + 1);
  if (!analog_pin(pin)) return analog_pin_error(pin);
  if (!parse_analog_volts(volts)) return analog_volts_error(volts);
  return {};
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                    static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

std::uint32_t uleb(const std::vector<std::uint8_t>& bytes, std::size_t& at, std::size_t end) {
  std::uint32_t value = 0;
  for (unsigned shift = 0; at < end && shift < 32; shift += 7) {
    const std::uint8_t b = bytes[at++];
    value |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  return value;
}

// The build attributes the image's code was compiled for ("aeabi" file attributes):
// Tag_CPU_arch (6) and Tag_FP_arch (10). Zero when absent.
struct BuildAttributes {
  std::uint32_t cpu_arch = 0;
  std::uint32_t fp_arch = 0;
};

BuildAttributes build_attributes(const std::vector<std::uint8_t>& elf) {
  constexpr std::uint32_t kShtArmAttributes = 0x7000'0003;
  BuildAttributes found;
  const std::uint32_t shoff = word_at(elf, 32);
  const std::size_t shentsize = elf.size() > 47 ? (elf[46] | elf[47] << 8) : 0;
  const std::size_t shnum = elf.size() > 49 ? (elf[48] | elf[49] << 8) : 0;
  for (std::size_t i = 0; i < shnum && shentsize >= 40; ++i) {
    const std::size_t header = shoff + i * shentsize;
    if (word_at(elf, header + 4) != kShtArmAttributes) continue;
    const std::size_t start = word_at(elf, header + 16);
    const std::size_t end = std::min<std::size_t>(start + word_at(elf, header + 20), elf.size());
    // 'A', then subsections: length, vendor name, then tagged sub-subsections.
    if (start >= end || elf[start] != 'A') continue;
    std::size_t at = start + 1;
    while (at + 4 < end) {
      const std::size_t sub_end = std::min<std::size_t>(at + word_at(elf, at), end);
      std::size_t p = at + 4;
      std::string vendor;
      while (p < sub_end && elf[p] != 0) vendor += static_cast<char>(elf[p++]);
      ++p;
      if (vendor == "aeabi" && p + 5 <= sub_end && elf[p] == 1) {  // Tag_File
        const std::size_t file_end = std::min<std::size_t>(p + word_at(elf, p + 1), sub_end);
        p += 5;
        while (p < file_end) {
          const std::uint32_t tag = uleb(elf, p, file_end);
          // Tags 4, 5, 65, 67 and odd tags above 32 hold strings; 32 a number and a string.
          const bool text = tag == 4 || tag == 5 || tag == 65 || tag == 67 || (tag > 32 && tag % 2);
          if (text || tag == 32) {
            if (tag == 32) uleb(elf, p, file_end);
            while (p < file_end && elf[p] != 0) ++p;
            ++p;
            continue;
          }
          const std::uint32_t value = uleb(elf, p, file_end);
          if (tag == 6) found.cpu_arch = value;
          if (tag == 10) found.fp_arch = value;
        }
      }
      if (sub_end <= at) break;
      at = sub_end;
    }
  }
  return found;
}

// What the image needs that a Cortex-M3 lacks, e.g. "a core with a floating-point unit".
std::optional<std::string> core_needed(const std::string& path) {
  constexpr std::uint32_t kEfArmAbiFloatHard = 0x400;
  // Architectures beyond v7-M (v7E-M's DSP instructions, v8-M); v6-M is a subset of it.
  constexpr std::uint32_t kCpuArchV7EM = 13;
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
  const BuildAttributes attributes = build_attributes(elf);
  if ((word_at(elf, 36) & kEfArmAbiFloatHard) != 0 || attributes.fp_arch != 0) {
    return "a core with a floating-point unit (Cortex-M4F or the like)";
  }
  if (attributes.cpu_arch >= kCpuArchV7EM) {
    return "a later core than v7-M (architecture tag " + std::to_string(attributes.cpu_arch) + ")";
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::string& default_image) {
  Options o;
  o.image = default_image;
  CLI::App app{
      "Runs the quorel firmware on the simulated board and talks to it as the remote "
      "Bluetooth terminal does.\nStandard input and output terminals: interactive session "
      "(Ctrl-] or Ctrl-C ends it).\nOtherwise: batch, stdin's bytes are what the "
      "terminal sends, stdout gets exactly what it receives.",
      "quorel-sim"};
  app.add_option("IMAGE", o.image, "Firmware ELF image")->capture_default_str();
  app.add_flag("--raw", o.raw, "Batch: send every byte as it is (LF not sent as CR LF)");
  app.add_flag("--burst", o.burst,
               "Batch: do not wait for replies, send back to back at line rate");
  auto* pty = app.add_flag("--pty", o.pty,
                           "Put the terminal's end on a new pseudo-terminal (path on stderr), "
                           "real time until interrupted");
  app.add_flag("--leds", o.leds, "At exit print 'leds: ' and eight 1/0, LED 1 first, on stderr");
  app.add_flag("--stats", o.stats, "At exit print the board's counters on stderr");
  app.add_option("--vcd", o.vcd, "Write the pins' waveform (PA0, PA2, PA3, PB8-PB15) to FILE")
      ->type_name("FILE");
  app.add_option("--vcd-timescale", o.vcd_timescale,
                 "The waveform's unit of time: ps (exact), ns, or us (sigrok and PulseView "
                 "open it at once)")
      ->type_name("UNIT")
      ->check(CLI::IsMember({"ps", "ns", "us"}));
  app.add_option("--trace", o.trace, "Write one JSON object per event to FILE")->type_name("FILE");
  app.add_option("--flash-state", o.flash_state,
                 "Keep the flash and the option bytes in FILE across runs: loaded at the start "
                 "(made from the image when missing), written back at exit")
      ->type_name("FILE");
  app.add_option_function<std::string>(
         "--max-output-size",
         [&o](const std::string& text) { o.max_output_size = parse_size(text).value_or(0); },
         "The most bytes written to each of --vcd and --trace (default 4G; k, M, G: KiB, MiB, "
         "GiB); the file ends at a whole line there")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            if (parse_size(text)) return {};
            return "expected a size in bytes above 0, with k, M or G for KiB, MiB or GiB, got '" +
                   text + "'";
          },
          ""));
  auto* no_crystal = app.add_flag_callback(
      "--no-crystal", [&o] { o.board.rcc.crystal = false; },
      "The crystal does not start (8 MHz fallback)");
  app.add_option_function<std::string>(
         "--crystal-startup",
         [&o](const std::string& text) {
           o.board.rcc.hse_startup = static_cast<Picos>(std::llround(
               std::strtod(text.c_str(), nullptr) * static_cast<double>(kPicosPerMilli)));
         },
         "The crystal oscillates MS milliseconds after it is switched on (default 2, the "
         "datasheet's typical)")
      ->type_name("MS")
      ->check(CLI::Validator(check_crystal_startup, ""))
      ->excludes(no_crystal);
  auto* silent = app.add_flag("--silent-module", o.board.module.silent,
                              "The module never answers and never connects");
  app.add_flag("--slow-module", o.board.module.slow, "The module answers after a long delay")
      ->excludes(silent);
  app.add_option_function<std::vector<std::string>>(
         "--analog",
         [&o](const std::vector<std::string>& settings) {
           for (const std::string& s : settings) {
             const auto eq = s.find('=');
             const auto pin = analog_pin(s.substr(0, eq));
             const auto volts = parse_analog_volts(s.substr(eq + 1));
             if (pin && volts) o.board.analog_inputs[pin->channel] = *volts;
           }
         },
         "Set an ADC input pin's voltage, e.g. PA1=1.65 (V_DDA is 3.3 V)")
      ->type_name("PIN=VOLTS")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(check_analog_setting, ""));
  app.add_option_function<std::vector<std::string>>(
         "--spi-loopback",
         [&o](const std::vector<std::string>& names) {
           for (const std::string& name : names) {
             o.board.spi_loopback |= name == "SPI2" || name == "spi2" ? 2u : 1u;
           }
         },
         "Wire SPI1's or SPI2's MOSI to its MISO: each frame receives what it sends")
      ->type_name("SPI1|SPI2")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::IsMember({"SPI1", "SPI2", "spi1", "spi2"}));
  app.add_option("--seconds", o.seconds,
                 "Run for N virtual seconds (batch: however long the input lasts)")
      ->type_name("N")
      ->check(CLI::Validator(check_seconds, ""));
  auto* gdb =
      app.add_option("--gdb", o.gdb_port,
                     "Serve GDB on 127.0.0.1:PORT; the board halts at the reset vector and waits")
          ->type_name("PORT")
          ->check(CLI::Range(0, 65535));
  auto* web = app.add_option("--web", o.web_port,
                             "Serve the board view on http://127.0.0.1:PORT/ (0: a free port); the "
                             "session runs on until interrupted")
                  ->type_name("PORT")
                  ->check(CLI::Range(0, 65535));
  app.add_option("--speed", o.speed,
                 "The pace of a live session or one with --web: 1 real time, 10 ten times "
                 "as fast, 0 as fast as the machine allows")
      ->type_name("X")
      ->check(CLI::Range(0.0, 1000.0));
  app.add_option("--gdb-history", o.gdb_history_mib,
                 "Memory for the debugger's snapshots of the board, in MiB")
      ->type_name("MIB")
      ->capture_default_str()
      ->check(CLI::Range(1u, 65536u));
  const auto rate = [](const std::string& text) -> std::string {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(value >= 0 && value <= 1)) {
      return "expected a rate from 0 to 1 (0.001 is one in a thousand), got '" + text + "'";
    }
    return {};
  };
  app.add_option_function<std::string>(
         "--seed", [&o](const std::string& text) { o.seed = parse_seed(text).value_or(1); },
         "Seed of the link faults (the same seed, the same faults)")
      ->type_name("N")
      ->check(CLI::Validator(
          [](const std::string& text) {
            return parse_seed(text) ? std::string() : seed_error(text);
          },
          ""));
  app.add_option("--bit-errors", o.bit_errors, "Flip each data bit on the wires at this rate")
      ->type_name("RATE")
      ->check(CLI::Validator(rate, ""));
  app.add_option("--bit-errors-wire", o.bit_errors_wire,
                 "The wire with bit errors: pa2 (towards the module), pa3 (from it), both")
      ->type_name("WIRE")
      ->check(CLI::IsMember({"pa2", "pa3", "both"}));
  app.add_option("--drop-bytes", o.drop_bytes, "Lose bytes on both wires at this rate")
      ->type_name("RATE")
      ->check(CLI::Validator(rate, ""));
  app.add_option("--module-baud-offset", o.module_baud_offset,
                 "The module's baud rate off by this many percent (e.g. 3 or -1.5)")
      ->type_name("PERCENT")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // NaN would pass a range check: every comparison with it is false.
            if (end == text.c_str() || *end != '\0' || !std::isfinite(value) ||
                std::abs(value) > 20) {
              return "expected a number of percent from -20 to 20, got '" + text + "'";
            }
            return {};
          },
          ""));
  app.add_flag("--module-at-error", o.board.module.at_error,
               "The module answers every AT command with ERROR");
  app.add_option("--link-drop", o.link_drop_at,
                 "The Bluetooth link drops at T virtual seconds; the terminal connects again")
      ->type_name("T")
      ->check(CLI::Validator(check_seconds, ""));
  app.add_option("--link-drop-for", o.link_drop_for,
                 "How long the link stays down after --link-drop (default 0.1 s)")
      ->type_name("S")
      ->check(CLI::Validator(check_seconds, ""));
  app.add_option("--module-reset-at", o.module_reset_at,
                 "The module resets itself at T virtual seconds (the link drops)")
      ->type_name("T")
      ->check(CLI::Validator(check_seconds, ""));
  auto* scenario =
      app.add_option("--scenario", o.scenarios,
                     "Run the steps of a scenario file (YAML), or of every *.yaml in a folder, "
                     "and report each; may be given again; exit 0 when all hold, 3 when one "
                     "does not")
          ->type_name("PATH")
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--junit", o.junit,
                 "With --scenario: write a JUnit XML report to FILE, a test suite per file")
      ->type_name("FILE")
      ->needs(scenario);
  app.add_option("--serial-log", o.serial_log,
                 "With --scenario: write what the terminal sent and received to FILE")
      ->type_name("FILE")
      ->needs(scenario);
  app.add_option("-j,--jobs", o.jobs, "With --scenario: run N scenarios at once (default: cores)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u))
      ->needs(scenario);
  app.add_option_function<std::string>(
         "--shard",
         [&o](const std::string& text) {
           const auto shard = parse_shard(text).value_or(std::pair{0u, 1u});
           o.shard = shard.first;
           o.shards = shard.second;
         },
         "With --scenario: run the K-th (from 0) of N slices of the scenarios")
      ->type_name("K/N")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            if (parse_shard(text)) return {};
            return "expected K/N with 0 <= K < N (e.g. 0/4), got '" + text + "'";
          },
          ""))
      ->needs(scenario);
  app.add_option("--timeout", o.timeout,
                 "With --scenario: end the run after S seconds of wall-clock time (exit 5)")
      ->type_name("S")
      ->check(CLI::Validator(check_seconds, ""))
      ->needs(scenario);
  app.add_option_function<std::vector<std::string>>(
         "-D,--define",
         [&o](const std::vector<std::string>& definitions) {
           for (const std::string& d : definitions) {
             const auto eq = d.find('=');
             o.variables[d.substr(0, eq)] = d.substr(eq + 1);
           }
         },
         "With --scenario: the value of ${NAME} in the scenario files")
      ->type_name("NAME=VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            const auto eq = text.find('=');
            const std::string name = text.substr(0, eq);
            if (eq == std::string::npos || name.empty() ||
                name.find_first_of(" ${}") != std::string::npos ||
                text.find('\n') != std::string::npos) {
              return "expected NAME=VALUE (a value on one line), got '" + text + "'";
            }
            return {};
          },
          ""))
      ->needs(scenario);
  pty->excludes("--raw")->excludes("--burst")->excludes(scenario);
  gdb->excludes(scenario);
  web->excludes(scenario);

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  ParsedCommandLine result;
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    result.output = app.help();
    return result;
  } catch (const CLI::ParseError& e) {
    result.exit_code = kExitUsage;
    result.output = "quorel-sim: " + one_line(e.what()) + " (see --help)\n";
    return result;
  }
  if (!o.scenarios.empty()) {
    // A scenario sets the board up itself: a session's option would be silently ignored.
    for (const char* name : {"--raw",
                             "--burst",
                             "--leds",
                             "--stats",
                             "--vcd",
                             "--vcd-timescale",
                             "--trace",
                             "--flash-state",
                             "--no-crystal",
                             "--crystal-startup",
                             "--silent-module",
                             "--slow-module",
                             "--seconds",
                             "--gdb-history",
                             "--seed",
                             "--bit-errors",
                             "--bit-errors-wire",
                             "--drop-bytes",
                             "--module-baud-offset",
                             "--module-at-error",
                             "--link-drop",
                             "--link-drop-for",
                             "--module-reset-at",
                             "--analog",
                             "--spi-loopback"}) {
      if (app.count(name) > 0) {
        result.exit_code = kExitUsage;
        result.output = std::string("quorel-sim: ") + name +
                        " applies to sessions, not to --scenario runs: a scenario file sets "
                        "the board up itself (see --help)\n";
        return result;
      }
    }
  }
  if (o.module_baud_offset != 0) {
    o.board.module.baud = static_cast<std::uint32_t>(
        std::llround(static_cast<double>(o.board.module.baud) * (1 + o.module_baud_offset / 100)));
  }
  result.options = o;
  return result;
}

std::optional<std::string> check_mode(const Options& options, bool stdin_is_terminal) {
  if (options.pty || !stdin_is_terminal) return std::nullopt;
  if (options.raw) return "--raw applies to batch sessions only (standard input not a terminal)";
  if (options.burst) {
    return "--burst applies to batch sessions only (standard input not a terminal)";
  }
  return std::nullopt;
}

std::optional<std::string> check_outputs(const Options& options) {
  const std::pair<const char*, const std::string*> outputs[] = {
      {"--vcd", &options.vcd},
      {"--trace", &options.trace},
      {"--junit", &options.junit},
      {"--flash-state", &options.flash_state},
  };
  // The same file under two names (a link, "./x" and "x") counts as the same.
  const auto same = [](const std::string& a, const std::string& b) {
    std::error_code error;
    if (std::filesystem::equivalent(a, b, error)) return true;
    return std::filesystem::weakly_canonical(a, error) ==
           std::filesystem::weakly_canonical(b, error);
  };
  for (std::size_t i = 0; i < std::size(outputs); ++i) {
    for (std::size_t j = i + 1; j < std::size(outputs); ++j) {
      const auto& [first, first_path] = outputs[i];
      const auto& [second, second_path] = outputs[j];
      if (first_path->empty() || second_path->empty() || !same(*first_path, *second_path)) {
        continue;
      }
      return std::string(first) + " and " + second + " name the same file '" + *second_path +
             "': each output needs a file of its own";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_image(const std::string& path) {
  if (auto error = check_elf_header(path)) return error;
  if (const auto need = core_needed(path)) {
    return "image '" + path + "' is built for " + *need + ": this board's Cortex-M3 has none";
  }
  return std::nullopt;
}

}  // namespace sim
