#include "web/source_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

namespace web {
namespace {

// What the tool prints on its standard output, or "" when it cannot run. It gets a second:
// one address takes it milliseconds.
std::string run(std::vector<std::string> args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    pollfd p{out[0], POLLIN, 0};
    std::array<char, 512> buffer{};
    while (text.size() < 4096 && ::poll(&p, 1, 1000) > 0) {
      const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      text.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  if (spawned == 0) {
    ::kill(pid, SIGKILL);  // harmless once it has exited; it is reaped below either way
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return text;
}

}  // namespace

std::string SourceLines::at(std::uint32_t pc) {
  const std::lock_guard lock(mutex_);
  if (const auto known = known_.find(pc); known != known_.end()) return known->second;
  char address[16];
  std::snprintf(address, sizeof address, "0x%x", pc);
  std::string line = run({"arm-none-eabi-addr2line", "-e", image_, address});
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // "??:0" or "file.cpp:?" when there is no line; a path ends at its last slash.
  if (line.find('?') != std::string::npos) line.clear();
  if (const auto slash = line.rfind('/'); slash != std::string::npos) line.erase(0, slash + 1);
  if (const auto tail = line.find(" ("); tail != std::string::npos) line.erase(tail);
  known_[pc] = line;
  return line;
}

}  // namespace web
