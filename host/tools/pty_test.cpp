#include "tools/pty.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace sim {
namespace {

std::string read_exactly(int fd, std::size_t count) {
  std::string got;
  while (got.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A serial client that opens the path and sets nothing must still get every byte
// unchanged: no CR/LF translation, no echo, Ctrl-C and Ctrl-D as plain bytes.
TEST(PseudoTerminal, PassesEveryByteUnchangedBothWays) {
  PseudoTerminal pty;
  EXPECT_EQ(pty.path().rfind("/dev/pts/", 0), 0u) << pty.path();
  const int client = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(client, 0);

  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  ASSERT_EQ(::write(client, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  EXPECT_EQ(read_exactly(pty.fd(), all.size()), all);

  EXPECT_EQ(pty.write_some(all), all.size());
  EXPECT_EQ(read_exactly(client, all.size()), all);
  ::close(client);
}

// The session connects the remote terminal while a client is there.
TEST(PseudoTerminal, SeesClientsComeAndGo) {
  PseudoTerminal pty;
  EXPECT_FALSE(pty.client_present());
  for (int round = 0; round < 2; ++round) {
    const int client = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(pty.client_present());
    ASSERT_EQ(::write(client, "led_3_on\r\n", 10), 10);
    EXPECT_EQ(read_exactly(pty.fd(), 10), "led_3_on\r\n");
    ::close(client);
    EXPECT_FALSE(pty.client_present());
  }
  // With nobody there a write neither blocks nor fails loudly.
  pty.write_some(std::string(100, 'x'));
}

}  // namespace
}  // namespace sim
