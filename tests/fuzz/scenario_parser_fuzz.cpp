// The scenario parser on any text: a scenario, or ScenarioError naming the file and line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)sim::parse_scenario(text, "fuzz.yaml");
  } catch (const sim::ScenarioError&) {
  }
  return 0;
}
