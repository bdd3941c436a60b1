#include "gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace sim::gdb {
namespace {

constexpr const char* kErrorArguments = "E01";
constexpr const char* kRefusal = "quorel-sim: another debugger is connected";
constexpr std::size_t kMaxRefused = 8;

std::system_error socket_error(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Server::Server(BoardTarget& target, std::uint16_t port)
    : target_(target), log_([](const std::string& line) {
        std::fprintf(stderr, "quorel-sim: %s\n", line.c_str());
      }) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw socket_error("gdb server socket");
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from elsewhere
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 2) != 0) {
    const auto error = socket_error(("gdb server on 127.0.0.1:" + std::to_string(port)).c_str());
    ::close(listener_);
    throw error;
  }
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

Server::~Server() {
  for (const Refused& r : refused_) ::close(r.fd);
  if (client_ >= 0) ::close(client_);
  if (listener_ >= 0) ::close(listener_);
}

bool Server::board_may_run() const {
  if (killed_ || kill_pending_) return false;
  if (client_ >= 0) return target_.running();
  return had_client_;
}

void Server::poll(int timeout_ms) {
  if (!refused_.empty()) {
    serve_refused();
    timeout_ms = std::min(timeout_ms, 20);
  }
  pollfd fds[2] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}};
  const int count = client_ >= 0 ? 2 : 1;
  if (::poll(fds, static_cast<nfds_t>(count), timeout_ms) <= 0) return;
  if (fds[0].revents & POLLIN) accept_clients();
  if (count == 2 && client_ >= 0 && fds[1].revents) read_client();
}

void Server::serve_refused() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = refused_.begin(); it != refused_.end();) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(it->fd, buffer, sizeof buffer)) > 0) {
      std::vector<Incoming> items;
      it->reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), items);
      for (const Incoming& item : items) {
        if (item.kind != Incoming::Kind::kPacket || it->answered) continue;
        // The first packet (qSupported) gets the reason; GDB shows it as a failure reply.
        const std::string reply = "+" + frame_packet(std::string("E.") + kRefusal);
        [[maybe_unused]] const ssize_t sent =
            ::send(it->fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::shutdown(it->fd, SHUT_WR);
        it->answered = true;
      }
    }
    const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    if (gone || now >= it->until) {
      ::close(it->fd);
      it = refused_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::accept_clients() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (client_ >= 0) {
      // One debugger at a time: the newcomer hears why and is let go. Closing at once, with
      // its first packet unread, would reset the connection before it read the reason.
      log_("gdb: refused a second debugger while one is connected");
      if (refused_.size() >= kMaxRefused) {
        ::close(fd);
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      refused_.push_back(
          {fd, PacketReader(), false, std::chrono::steady_clock::now() + std::chrono::seconds(2)});
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    client_ = fd;
    kill_pending_ = false;
    reader_ = PacketReader();
    no_ack_ = false;
    last_reply_.clear();
    had_client_ = true;
    // A debugger that comes finds the board halted, whatever the last one left.
    if (target_.running()) {
      target_.interrupt();
      target_.run(0);
    }
    target_.set_stop_reasons(false, false);
    log_("gdb: debugger connected");
  }
}

void Server::drop_client(const std::string& why) {
  if (client_ < 0) return;
  if (kill_pending_) {
    killed_ = true;
    kill_pending_ = false;
  }
  ::close(client_);
  client_ = -1;
  log_("gdb: " + why);
  if (!killed_) free_running();
}

void Server::finish() {
  if (client_ < 0) return;
  if (target_.running() && !kill_pending_) send_packet("W00");
  // GDB acknowledges the reply: it is read, for a second at most, so that the connection
  // closes in order rather than with a reset that loses the reply.
  ::shutdown(client_, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char buffer[256];
  for (pollfd p{client_, POLLIN, 0}; std::chrono::steady_clock::now() < until;) {
    if (::poll(&p, 1, 50) > 0 && ::read(client_, buffer, sizeof buffer) <= 0) break;
  }
  killed_ = true;
  drop_client("the run ended; debugger let go");
}

void Server::free_running() {
  // Without a debugger the board runs on, as after a detach, with nothing set to stop it.
  target_.clear_debug_points();
  target_.resume(BoardTarget::Motion::kContinue);
}

void Server::read_client() {
  char buffer[4096];
  const ssize_t n = ::read(client_, buffer, sizeof buffer);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
    drop_client("debugger connection closed");
    return;
  }
  if (n < 0) return;
  std::vector<Incoming> items;
  reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), items);
  for (const Incoming& item : items) {
    if (client_ < 0) break;
    handle(item);
  }
}

void Server::handle(const Incoming& item) {
  switch (item.kind) {
    case Incoming::Kind::kAck:
      return;
    case Incoming::Kind::kNack:
      if (!no_ack_ && !last_reply_.empty()) send_raw(last_reply_);
      return;
    case Incoming::Kind::kInterrupt:
      if (target_.running()) target_.interrupt();
      return;
    case Incoming::Kind::kBadChecksum:
      if (!no_ack_) send_raw("-");
      return;
    case Incoming::Kind::kTooLong:
      if (!no_ack_) send_raw("+");
      send_packet(kErrorArguments);
      return;
    case Incoming::Kind::kPacket:
      break;
  }
  if (!no_ack_) send_raw("+");
  const std::string& packet = item.payload;
  if (packet == "QStartNoAckMode") {
    send_packet("OK");
    no_ack_ = true;
    return;
  }
  if (const auto reply = answer(packet)) send_packet(*reply);
}

void Server::send_packet(const std::string& payload) {
  last_reply_ = frame_packet(payload);
  send_raw(last_reply_);
}

void Server::send_raw(const std::string& bytes) {
  std::size_t sent = 0;
  while (client_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{client_, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      drop_client("debugger connection lost");
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

void Server::run_board(Picos deadline) {
  if (!target_.running()) return;
  if (const auto stop = target_.run(deadline)) {
    if (client_ >= 0) send_packet(*stop);
  }
}

}  // namespace sim::gdb
