#include "tools/fault_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

// Every line printed for `count` faults `apart` from each other, and at the end.
std::vector<std::string> notes_for(int count, Picos apart) {
  FaultNotes notes;
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    for (std::string& line : notes.take(i * apart, "HardFault taken: " + std::to_string(i))) {
      lines.push_back(std::move(line));
    }
  }
  for (std::string& line : notes.finish()) lines.push_back(std::move(line));
  return lines;
}

TEST(FaultNotes, EachFaultIsNotedWhileTheyAreFew) {
  const auto lines = notes_for(30, kPicosPerSecond / 5);  // five a second
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.back(), "quorel-sim: note: HardFault taken: 29");
}

TEST(FaultNotes, AStormIsCountedInOneLineASecond) {
  // 2,500 faults a second for two seconds: ten noted in each second, the rest counted.
  const auto lines = notes_for(5000, kPicosPerSecond / 2500);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[9], "quorel-sim: note: HardFault taken: 9");
  EXPECT_EQ(lines[10],
            "quorel-sim: note: 2490 more faults taken from 0.004 s to 0.9996 s, not noted one by "
            "one (more than 10 a second)");
  EXPECT_EQ(lines[11], "quorel-sim: note: HardFault taken: 2500");
  EXPECT_EQ(lines[21].rfind("quorel-sim: note: 2490 more faults taken from 1.004 s", 0), 0u)
      << "what is held back at the end is said too";
}

}  // namespace
}  // namespace sim
