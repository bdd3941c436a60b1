// The board view's server: the page's files over HTTP and the board's events over one
// WebSocket per page, on 127.0.0.1 only, from a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "web/exchange.h"
#include "web/protocol.h"

namespace web {

struct ServerFiles {
  std::string view_dir;  // index.html, board.css, board.js, waves.js; node_modules/ beside them
  std::string vcd;       // the session's waveform file, served as it grows; empty: none
};

class Server {
 public:
  // Listens on 127.0.0.1:`port`, 0 for a free port. Throws std::system_error when it cannot,
  // std::runtime_error when the view's files are missing.
  Server(std::uint16_t port, ServerFiles files, Exchange& exchange, SourceLookup source);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
