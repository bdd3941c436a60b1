// Many scenario files in one run: collected from files and folders, sliced into shards for
// many machines, run in parallel, reported in one JUnit file with a test suite per file.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "scenario/scenario.h"

namespace sim {

struct SuiteOptions {
  std::vector<std::string> inputs;  // scenario files, and folders of them
  std::string image;
  unsigned jobs = 1;           // scenarios run at once
  unsigned shard = 0;          // this machine's slice, from 0...
  unsigned shards = 1;         // ...of so many
  double timeout_seconds = 0;  // wall clock for the whole run; 0: none
  Variables variables;
  std::string junit;       // the report, empty: none
  std::string serial_log;  // every scenario's transcript, empty: none
};

// The scenario files `inputs` name: each file as given, and every `*.yaml` under each folder
// (its subfolders too), in the order of their paths. Sets `error` for an input that is
// neither, or a folder with no scenario.
std::vector<std::string> collect_scenarios(const std::vector<std::string>& inputs,
                                           std::string& error);

// The `shard`-th of `shards` slices of `files` (in the order collect_scenarios() gives):
// every `shards`-th file from the `shard`-th on, so that the slices of one set are the same
// on every machine and together hold each file once.
std::vector<std::string> shard_of(const std::vector<std::string>& files, unsigned shard,
                                  unsigned shards);

// "K/N" with 0 <= K < N: the shard. Nothing for another text.
std::optional<std::pair<unsigned, unsigned>> parse_shard(const std::string& text);

// Runs the scenarios and returns the tool's exit code: 0 when every scenario held; else 2
// for a bad file (none is run then), 5 when the timeout ran out, 1 when a firmware faulted,
// 3 when a step did not hold, 4 when a report could not be written. Each scenario's lines
// go to `out` in the order of the files, each problem to `err` as one line.
int run_suite(const SuiteOptions& options, std::ostream& out, std::ostream& err);

}  // namespace sim
