#include "tools/output_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

namespace sim {
namespace {

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "quorel_output_" + std::to_string(::getpid()) + "_" + name;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OutputFile, EndsAtTheLastWholeLineUnderItsLimit) {
  const std::string path = temp_path("limited");
  {
    OutputFile file;
    ASSERT_TRUE(file.open(path, 100));
    for (int i = 0; i < 1000; ++i) file.stream() << "line " << i << "\n";
    file.flush();
    EXPECT_TRUE(file.full());
    EXPECT_EQ(file.error(), 0);
    EXPECT_TRUE(file.stream().good()) << "what is dropped is no failed write";
  }
  const std::string text = contents(path);
  EXPECT_LE(text.size(), 100u);
  EXPECT_GT(text.size(), 90u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 14), "line 0\nline 1\n");
}

TEST(OutputFile, AFullDiskIsSaidAtTheFirstWriteThatFails) {
  OutputFile file;
  ASSERT_TRUE(file.open("/dev/full"));
  file.stream() << "x";
  EXPECT_EQ(file.error(), 0) << "nothing has reached the system yet";
  file.flush();
  EXPECT_EQ(file.error(), ENOSPC);
  EXPECT_FALSE(file.stream().good());
}

TEST(OutputFile, SizesTakeBinaryUnits) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"4096", 4096},        {"100k", 100u << 10},
      {"512M", 512u << 20},  {"4G", 4ull << 30},
      {"0", std::nullopt},   {"-1", std::nullopt},
      {"10x", std::nullopt}, {"", std::nullopt},
      {"G", std::nullopt},   {"99999999999G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace sim
