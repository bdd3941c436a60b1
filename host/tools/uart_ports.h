// USART1's and USART3's host serial ports as the command line connects them (--uart1,
// --uart3): a new pseudo-terminal, the standard streams, or a file that gets what the port
// receives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board.h"
#include "tools/pty.h"

namespace sim {

class UartPortLinks {
 public:
  struct Target {
    UartPort port;
    std::string where;  // "pty", "stdio" or a file's path
  };
  // Opens each end. Throws std::runtime_error (or std::system_error) saying which could not
  // be opened and why; a pseudo-terminal's path goes to stderr.
  explicit UartPortLinks(const std::vector<Target>& targets);
  ~UartPortLinks();
  UartPortLinks(const UartPortLinks&) = delete;
  UartPortLinks& operator=(const UartPortLinks&) = delete;

  // What each port received since the last call goes to its end, and what was typed at a
  // pseudo-terminal or standard input goes into the port. Returns the reason when an end
  // could not be written.
  std::optional<std::string> exchange(Board& board);

 private:
  struct Link {
    UartPort port;
    std::string name;  // "USART1"
    std::unique_ptr<PseudoTerminal> pty;
    int out_fd = -1;  // standard output or the file
    int in_fd = -1;   // standard input
    bool owns_out = false;
    std::uint64_t seen = 0;  // the port's bytes already passed on
  };
  std::vector<Link> links_;
};

}  // namespace sim
