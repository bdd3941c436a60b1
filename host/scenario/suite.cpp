#include "scenario/suite.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <cstdio>
#include <tuple>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cpu/elf_image.h"
#include "scenario/runner.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

constexpr int kExitBadInput = 2;
constexpr int kExitOutput = 4;

struct Outcome {
  Scenario scenario;
  ScenarioRun run;
  std::string log;
  std::string error;  // the board could not be built (the image)
  bool done = false;
};

bool same_file(const std::string& a, const std::string& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

// Runs every scenario on `jobs` threads; `cancel` is set when the timeout has run out. Calls
// `finished` in the order of the scenarios, each as soon as it and all before it are done.
void run_all(std::vector<Outcome>& outcomes, const SuiteOptions& options, std::atomic<bool>& cancel,
             const std::function<void(Outcome&)>& finished) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  const auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        const std::lock_guard lock(mutex);
        if (next >= outcomes.size()) return;
        i = next++;
      }
      Outcome& o = outcomes[i];
      std::ostringstream log;
      try {
        const std::string& image = o.scenario.image.empty() ? options.image : o.scenario.image;
        o.run = run_scenario(o.scenario, image, log, &cancel);
      } catch (const std::exception& e) {
        o.error = e.what();
      }
      o.log = log.str();
      const std::lock_guard lock(mutex);
      o.done = true;
      changed.notify_all();
    }
  };
  const unsigned jobs =
      std::clamp<unsigned>(options.jobs, 1, static_cast<unsigned>(outcomes.size()));
  std::vector<std::thread> threads;
  threads.reserve(jobs);
  for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(worker);

  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<std::int64_t>(options.timeout_seconds * 1000));
  std::size_t shown = 0;
  std::unique_lock lock(mutex);
  while (shown < outcomes.size()) {
    if (outcomes[shown].done) {
      lock.unlock();
      finished(outcomes[shown++]);
      lock.lock();
      continue;
    }
    if (options.timeout_seconds > 0 && !cancel) {
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout) cancel = true;
    } else {
      changed.wait(lock);
    }
  }
  lock.unlock();
  for (std::thread& t : threads) t.join();
}

}  // namespace

std::vector<std::string> collect_scenarios(const std::vector<std::string>& inputs,
                                           std::string& error) {
  std::vector<std::string> files;
  for (const std::string& input : inputs) {
    std::error_code code;
    if (fs::is_directory(input, code)) {
      std::vector<std::string> found;
      for (auto it = fs::recursive_directory_iterator(input, code);
           !code && it != fs::recursive_directory_iterator(); it.increment(code)) {
        if (it->is_regular_file(code) && it->path().extension() == ".yaml") {
          found.push_back(it->path().string());
        }
      }
      if (code) {
        error = "cannot read the folder '" + input + "': " + code.message();
        return {};
      }
      if (found.empty()) {
        error = "the folder '" + input + "' holds no scenario (*.yaml)";
        return {};
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::exists(input, code)) {
      files.push_back(input);
    } else {
      error = "no scenario file or folder '" + input + "'";
      return {};
    }
  }
  // A file named twice (or through two folders) runs once.
  std::vector<std::string> unique;
  for (const std::string& f : files) {
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const std::string& u) { return same_file(u, f); })) {
      unique.push_back(f);
    }
  }
  return unique;
}

std::vector<std::string> shard_of(const std::vector<std::string>& files, unsigned shard,
                                  unsigned shards) {
  std::vector<std::string> slice;
  for (std::size_t i = shard; i < files.size(); i += shards) slice.push_back(files[i]);
  return slice;
}

std::optional<std::pair<unsigned, unsigned>> parse_shard(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto number = [](const std::string& digits) -> std::optional<unsigned> {
    if (digits.empty() || digits.size() > 6 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return static_cast<unsigned>(std::stoul(digits));
  };
  const auto k = number(text.substr(0, slash));
  const auto n = number(text.substr(slash + 1));
  if (!k || !n || *n == 0 || *k >= *n) return std::nullopt;
  return std::pair{*k, *n};
}

int run_suite(const SuiteOptions& options, std::ostream& out, std::ostream& err) {
  std::string error;
  const std::vector<std::string> all = collect_scenarios(options.inputs, error);
  if (!error.empty()) {
    err << "quorel-sim: " << error << "\n";
    return kExitBadInput;
  }
  const std::vector<std::string> files = shard_of(all, options.shard, options.shards);
  // An output over an input would destroy it before it is read.
  for (const auto& [option, output] :
       {std::pair{"--junit", &options.junit}, {"--serial-log", &options.serial_log}}) {
    if (output->empty()) continue;
    for (const std::string& input : all) {
      if (same_file(*output, input)) {
        err << "quorel-sim: " << option << " '" << *output << "' is the scenario file '" << input
            << "': an output must not overwrite an input\n";
        return kExitBadInput;
      }
    }
    if (same_file(*output, options.image)) {
      err << "quorel-sim: " << option << " '" << *output
          << "' is the firmware image: an output must not overwrite an input\n";
      return kExitBadInput;
    }
  }

  std::vector<Outcome> outcomes(files.size());
  bool bad = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      outcomes[i].scenario = load_scenario(files[i], options.variables);
    } catch (const ScenarioError& e) {
      err << "quorel-sim: " << e.what() << "\n";
      bad = true;
    }
  }
  if (bad) return kExitBadInput;

  std::ofstream junit;
  std::ofstream serial_log;
  for (const auto& [file, path, what] : {std::tuple{&junit, &options.junit, "JUnit report"},
                                         {&serial_log, &options.serial_log, "serial log"}}) {
    if (path->empty()) continue;
    file->open(*path, std::ios::binary | std::ios::trunc);
    if (!*file) {
      err << "quorel-sim: cannot write the " << what << " '" << *path
          << "': " << std::strerror(errno) << "\n";
      return kExitOutput;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> cancel = false;
  std::size_t held = 0;
  bool faulted = false;
  bool failed = false;
  bool timed_out = false;
  run_all(outcomes, options, cancel, [&](Outcome& o) {
    out << o.log;
    out.flush();
    if (!o.error.empty()) {
      err << "quorel-sim: " << o.error << "\n";
      o.run.exit_code = kExitBadInput;
      bad = true;
    }
    for (const std::string& w : o.run.warnings) err << "quorel-sim: warning: " << w << "\n";
    if (!o.run.message.empty()) err << "quorel-sim: " << o.run.message << "\n";
    held += o.run.exit_code == 0 && o.error.empty();
    faulted |= o.run.exit_code == kExitScenarioFault;
    failed |= o.run.exit_code == kExitScenarioFailed;
    timed_out |= o.run.exit_code == kExitScenarioTimedOut;
    if (serial_log.is_open()) {
      serial_log << "== " << o.scenario.path << "\n";
      for (const std::string& line : o.run.transcript) serial_log << line << "\n";
      if (o.run.transcript_cut) serial_log << "(the transcript ends here: it grew too long)\n";
    }
  });
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  if (files.size() != 1) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", wall.count());
    out << files.size() << " scenarios, " << held << " held (" << seconds << " s wall)\n";
  }
  if (junit.is_open()) {
    junit << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    for (const Outcome& o : outcomes) write_junit_suite(junit, o.scenario, o.run);
    junit << "</testsuites>\n";
  }
  int code = bad         ? kExitBadInput
             : timed_out ? kExitScenarioTimedOut
             : faulted   ? kExitScenarioFault
             : failed    ? kExitScenarioFailed
                         : 0;
  for (const auto& [file, path] :
       {std::pair{&junit, &options.junit}, {&serial_log, &options.serial_log}}) {
    if (!file->is_open()) continue;
    file->flush();
    if (!*file) {
      err << "quorel-sim: writing '" << *path << "' failed: " << std::strerror(errno) << "\n";
      if (code == 0) code = kExitOutput;
    }
  }
  if (!out && code == 0) code = kExitOutput;
  return code;
}

}  // namespace sim
