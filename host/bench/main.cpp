// quorel-bench: the image's size, the firmware's instruction and cycle counts and the
// simulator's speed on the fixed benchmark session, with and without the crystal, as a table
// and as JSON.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "bench/image_size.h"
#include "bench/profile.h"
#include "bench/report.h"
#include "bench/session.h"
#include "board/board.h"

namespace {

struct Case {
  bench::ServiceLoop loop;
  bench::SessionResult session;  // the fastest run
};

bool same_counters(const bench::SessionResult& a, const bench::SessionResult& b) {
  return a.counters.instructions == b.counters.instructions &&
         a.counters.virtual_time == b.counters.virtual_time &&
         a.counters.stack_high_water_bytes == b.counters.stack_high_water_bytes &&
         a.counters.rx_overruns == b.counters.rx_overruns &&
         a.counters.rx_noise_errors == b.counters.rx_noise_errors && a.service == b.service;
}

sim::BoardConfig clock_case(bool crystal) {
  sim::BoardConfig config;
  config.rcc.crystal = crystal;
  return config;
}

// One timed run of the session; the fastest of a case's runs counts (its wall time to the
// service loop is the least of them all).
void time_run(const std::string& image_path, bool crystal, bool first, Case& result) {
  bench::SessionResult session =
      bench::time_session(image_path, clock_case(crystal), result.loop.first_pass_instructions);
  if (!session.wrong_replies.empty()) {
    std::string what = std::string("the firmware answered wrongly") +
                       (crystal ? "" : " without the crystal") + ":";
    for (const std::string& wrong : session.wrong_replies) what += "\n  " + wrong;
    throw std::runtime_error(what);
  }
  if (first) {
    result.session = session;
    return;
  }
  if (!same_counters(session, result.session)) {
    throw std::runtime_error("two runs of the same session gave different counters");
  }
  const double to_loop =
      std::min(session.wall_seconds_to_service_loop, result.session.wall_seconds_to_service_loop);
  if (session.wall_seconds < result.session.wall_seconds) result.session = session;
  result.session.wall_seconds_to_service_loop = to_loop;
}

void print_profile(const std::string& image_path, const sim::ElfImage& image, bool crystal,
                   const Case& result) {
  bench::Profile routines(image);
  bench::time_session(image_path, clock_case(crystal), result.loop.first_pass_instructions,
                      &routines);
  std::printf("instructions by routine, session %s the crystal:\n%s\n",
              crystal ? "with" : "without", bench::format_profile(routines, 25).c_str());
}

std::vector<bench::Figure> figures(const bench::ImageSize& size, const Case& with,
                                   const Case& without) {
  using bench::Bound;
  std::vector<bench::Figure> out;
  const auto add = [&](const std::string& name, const std::string& label, double a, double b,
                       Bound bound, double target, int decimals = 0) {
    out.push_back({name, label, a, b, bound, target, decimals});
  };
  const auto counter = [&](const char* name, const char* label, auto field, Bound bound,
                           double target) {
    add(name, label, static_cast<double>(with.session.counters.*field),
        static_cast<double>(without.session.counters.*field), bound, target);
  };
  const auto service = [&](const std::string& name, const std::string& label, auto field,
                           Bound bound, double target) {
    add(name, label, static_cast<double>(with.session.service.*field),
        static_cast<double>(without.session.service.*field), bound, target);
  };
  using C = sim::BoardCounters;
  using S = bench::ServiceCounts;
  add("flash_bytes", "flash: .text + .rodata + .data, bytes", size.flash_bytes, size.flash_bytes,
      Bound::kAtMost, 3072);
  add("flash_image_bytes", "flash image with the vector table, bytes", size.image_bytes,
      size.image_bytes, Bound::kReported, 0);
  add("ram_bytes", "static RAM: data + bss, bytes", size.ram_bytes, size.ram_bytes, Bound::kAtMost,
      800);
  counter("stack_high_water_bytes", "stack high-water mark, bytes", &C::stack_high_water_bytes,
          Bound::kAtMost, 128);
  // Each instruction budget with the cycles beside it: the time the chip takes, reported.
  const auto service_pair = [&](const char* name, const char* label, auto instructions, auto cycles,
                                double target) {
    service(std::string(name) + "_instructions", std::string(label) + ", instructions",
            instructions, Bound::kAtMost, target);
    service(std::string(name) + "_cycles", std::string(label) + ", cycles", cycles,
            Bound::kReported, 0);
  };
  service_pair("isr_max_rx", "USART2 handler entry, receive", &S::isr_max_rx_instructions,
               &S::isr_max_rx_cycles, 40);
  service_pair("isr_max_tx", "USART2 handler entry, transmit", &S::isr_max_tx_instructions,
               &S::isr_max_tx_cycles, 40);
  const auto idle = [](const Case& c, bool cycles) {
    return static_cast<double>(
        cycles ? std::max(c.loop.idle_pass_empty_cycles, c.loop.idle_pass_partial_cycles)
               : std::max(c.loop.idle_pass_empty, c.loop.idle_pass_partial));
  };
  add("idle_pass_instructions", "idle service-loop pass, instructions", idle(with, false),
      idle(without, false), Bound::kAtMost, 30);
  add("idle_pass_cycles", "idle service-loop pass, cycles", idle(with, true), idle(without, true),
      Bound::kReported, 0);
  // A reply's first byte within one character time of the link (520 us at 19200 baud) of the
  // line's LF, at either clock: the budget is in time, the counts beside it say what it took.
  const auto latency = [&](const char* kind, auto instructions, auto cycles, auto picos) {
    const std::string name = std::string("reply_latency_") + kind;
    const std::string label = std::string("reply latency ") + kind;
    service(name + "_instructions", label + ", instructions", instructions, Bound::kReported, 0);
    service(name + "_cycles", label + ", cycles", cycles, Bound::kReported, 0);
    add(name + "_us", label + ", us", static_cast<double>(with.session.service.*picos) / 1e6,
        static_cast<double>(without.session.service.*picos) / 1e6, Bound::kAtMost, 520, 1);
  };
  latency("ok", &S::reply_latency_ok_max_instructions, &S::reply_latency_ok_max_cycles,
          &S::reply_latency_ok_max_picos);
  latency("error", &S::reply_latency_error_max_instructions, &S::reply_latency_error_max_cycles,
          &S::reply_latency_error_max_picos);
  latency("help", &S::reply_latency_help_max_instructions, &S::reply_latency_help_max_cycles,
          &S::reply_latency_help_max_picos);
  latency("status", &S::reply_latency_status_max_instructions, &S::reply_latency_status_max_cycles,
          &S::reply_latency_status_max_picos);
  add("reset_to_service_loop_instructions", "reset to first service-loop pass, instructions",
      static_cast<double>(with.loop.first_pass_instructions),
      static_cast<double>(without.loop.first_pass_instructions), Bound::kReported, 0);
  // The rest is reported only: a lost byte shows as a wrong reply, and the simulator's speed
  // depends on the machine.
  counter("rx_overrun_bytes", "received bytes lost to overrun", &C::rx_overruns, Bound::kReported,
          0);
  counter("rx_noise_error_bytes", "received bytes with noise (NE)", &C::rx_noise_errors,
          Bound::kReported, 0);
  const auto speed = [](const Case& c) {
    return static_cast<double>(c.session.virtual_time) / static_cast<double>(sim::kPicosPerSecond) /
           c.session.wall_seconds;
  };
  add("sim_seconds_per_wall_second", "simulated s per wall s, session", speed(with), speed(without),
      Bound::kReported, 0, 1);
  add("wall_ms_to_service_loop", "wall time to first service-loop pass, ms",
      with.session.wall_seconds_to_service_loop * 1000,
      without.session.wall_seconds_to_service_loop * 1000, Bound::kReported, 0, 2);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    CLI::App app{"Measures the firmware image and the board simulator on the benchmark session"};
    std::string image_path;
    std::string json_path;
    int runs = 15;
    bool profile = false;
    app.add_option("--image", image_path, "The firmware image (ELF)")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--json", json_path, "Also write the figures to this JSON file");
    app.add_option("--runs", runs, "Timed runs of the session per clock case; the fastest counts")
        ->check(CLI::Range(1, 100));
    app.add_flag("--profile", profile, "Print the instructions of each routine over the session");
    CLI11_PARSE(app, argc, argv);

    const bench::ImageSize size = bench::read_image_size(image_path);
    const sim::ElfImage image =
        sim::load_elf(image_path, sim::Cpu::kFlashBase, sim::Cpu::kFlashSize, sim::Cpu::kRamBase,
                      sim::Cpu::kRamSize);
    Case with;
    Case without;
    with.loop = bench::measure_service_loop(image, clock_case(true));
    without.loop = bench::measure_service_loop(image, clock_case(false));
    // The two cases take turns, so that a stretch of a busy machine slows runs of both.
    for (int run = 0; run < runs; ++run) {
      time_run(image_path, true, run == 0, with);
      time_run(image_path, false, run == 0, without);
    }
    if (profile) {
      print_profile(image_path, image, true, with);
      print_profile(image_path, image, false, without);
    }
    const std::vector<bench::Figure> table = figures(size, with, without);

    std::printf(
        "benchmark session: power-up, connection, %zu command lines; %.3f s (crystal) "
        "and %.3f s (no crystal) of board time\n\n",
        with.session.lines, static_cast<double>(with.session.virtual_time) / sim::kPicosPerSecond,
        static_cast<double>(without.session.virtual_time) / sim::kPicosPerSecond);
    std::fputs(bench::format_table(table).c_str(), stdout);
    if (!json_path.empty()) {
      std::ofstream out(json_path);
      out << bench::format_json(table);
      if (!out) throw std::runtime_error(json_path + ": cannot write the JSON file");
    }
    for (const bench::Figure& f : table) {
      if (!bench::met(f)) return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorel-bench: %s\n", e.what());
    return 2;
  }
}
