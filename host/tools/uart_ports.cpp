#include "tools/uart_ports.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Whatever waits on `fd` now, without blocking; empty when nothing does.
std::string read_ready(int fd) {
  std::string bytes;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() >= 4096) break;  // the rest at the next look
  }
  return bytes;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UartPortLinks::UartPortLinks(const std::vector<Target>& targets) {
  for (const Target& target : targets) {
    Link link;
    link.port = target.port;
    link.name = target.port == UartPort::kUsart1 ? "USART1" : "USART3";
    if (target.where == "pty") {
      link.pty = std::make_unique<PseudoTerminal>();
      std::fprintf(stderr, "quorel-sim: %s's port on %s\n", link.name.c_str(),
                   link.pty->path().c_str());
    } else if (target.where == "stdio") {
      link.out_fd = STDOUT_FILENO;
      link.in_fd = STDIN_FILENO;
    } else {
      link.out_fd = ::open(target.where.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (link.out_fd < 0) {
        throw std::runtime_error("cannot open " + link.name + "'s port file '" + target.where +
                                 "': " + std::strerror(errno));
      }
      link.owns_out = true;
    }
    links_.push_back(std::move(link));
  }
}

UartPortLinks::~UartPortLinks() {
  for (const Link& link : links_) {
    if (link.owns_out) ::close(link.out_fd);
  }
}

std::optional<std::string> UartPortLinks::exchange(Board& board) {
  for (Link& link : links_) {
    const SerialPort& port = board.serial_port(link.port);
    // A power-up starts the port's count again.
    if (port.received_count() < link.seen) link.seen = 0;
    const std::string bytes = port.received_since(link.seen);
    link.seen = port.received_count();
    if (!bytes.empty()) {
      if (link.pty) {
        link.pty->write_some(bytes);  // nobody there: lost, as on a serial line
      } else if (!write_all(link.out_fd, bytes)) {
        return "cannot write " + link.name + "'s port output: " + std::strerror(errno);
      }
    }
    const int in = link.pty ? link.pty->fd() : link.in_fd;
    if (in >= 0) {
      const std::string typed = read_ready(in);
      if (!typed.empty()) board.serial_port_send(link.port, typed);
    }
  }
  return std::nullopt;
}

}  // namespace sim
