// A pseudo-terminal standing in for the remote terminal's serial port, for picocom,
// screen or socat.
#pragma once

#include <string>

namespace sim {

class PseudoTerminal {
 public:
  // Opens a new pseudo-terminal in raw mode. Throws std::system_error on failure.
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Our end, non-blocking: read what the client sends, write what the board sends.
  int fd() const { return master_; }
  // The client's end, e.g. /dev/pts/7.
  const std::string& path() const { return path_; }

  // Some program has the client's end open.
  bool client_present() const;

  // Writes as much as the pseudo-terminal takes; bytes that find it full or nobody there
  // are dropped, as on a serial line with nobody listening. Returns the number written.
  std::size_t write_some(const std::string& bytes);

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace sim
