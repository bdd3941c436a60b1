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
constexpr const char* kErrorMemory = "E0e";

std::system_error socket_error(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

// "addr,length" as two hex numbers.
bool parse_range(const std::string& text, std::uint32_t& address, std::uint32_t& length) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) return false;
  const auto a = parse_hex_number(text.substr(0, comma));
  const auto l = parse_hex_number(text.substr(comma + 1));
  if (!a || !l || *a > 0xFFFF'FFFFu || *l > 0xFFFF'FFFFu) return false;
  address = static_cast<std::uint32_t>(*a);
  length = static_cast<std::uint32_t>(*l);
  return true;
}

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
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

std::string Server::read_registers() const {
  std::string out;
  for (int r = 0; r < BoardTarget::kRegisters; ++r) {
    const std::uint32_t value = target_.read_register(r);
    out += to_hex(&value, 4);
  }
  return out;
}

// The reply to a packet; nothing when the reply comes later (a resume's stop).
std::optional<std::string> Server::answer(const std::string& packet) {
  if (packet.empty()) return "";
  const char kind = packet[0];
  const std::string args = packet.substr(1);
  switch (kind) {
    case '?':
      return target_.last_stop();
    case '!':
      return "OK";
    case 'g':
      return read_registers();
    case 'G': {
      const auto bytes = from_hex(args);
      if (!bytes || bytes->size() < std::size_t{4} * 17) return kErrorArguments;
      const std::size_t count = std::min<std::size_t>(bytes->size() / 4, BoardTarget::kRegisters);
      for (std::size_t r = 0; r < count; ++r) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes->data() + 4 * r, 4);
        target_.write_register(static_cast<int>(r), value);
      }
      return "OK";
    }
    case 'p': {
      const auto n = parse_hex_number(args);
      if (!n || *n >= BoardTarget::kRegisters) return kErrorArguments;
      const std::uint32_t value = target_.read_register(static_cast<int>(*n));
      return to_hex(&value, 4);
    }
    case 'P': {
      const auto eq = args.find('=');
      if (eq == std::string::npos) return kErrorArguments;
      const auto n = parse_hex_number(args.substr(0, eq));
      const auto bytes = from_hex(args.substr(eq + 1));
      if (!n || !bytes || bytes->size() != 4 || *n >= BoardTarget::kRegisters) {
        return kErrorArguments;
      }
      std::uint32_t value = 0;
      std::memcpy(&value, bytes->data(), 4);
      target_.write_register(static_cast<int>(*n), value);
      return "OK";
    }
    case 'm': {
      std::uint32_t address = 0;
      std::uint32_t length = 0;
      if (!parse_range(args, address, length)) return kErrorArguments;
      // The reply is hex: two characters a byte, within the packet size announced.
      length = std::min<std::uint32_t>(length, kMaxPayload / 2);
      const std::string bytes = target_.read_memory(address, length);
      if (bytes.empty() && length > 0) return kErrorMemory;
      return to_hex(bytes);
    }
    case 'M':
    case 'X': {
      const auto colon = args.find(':');
      std::uint32_t address = 0;
      std::uint32_t length = 0;
      if (colon == std::string::npos || !parse_range(args.substr(0, colon), address, length)) {
        return kErrorArguments;
      }
      std::optional<std::string> bytes = args.substr(colon + 1);
      if (kind == 'M') bytes = from_hex(*bytes);
      if (!bytes || bytes->size() != length) return kErrorArguments;
      return target_.write_memory(address, *bytes) ? "OK" : kErrorMemory;
    }
    case 'c':
    case 's':
    case 'C':
    case 'S':
      return resume_packet(packet);
    case 'b':
      if (packet == "bs") {
        target_.resume(BoardTarget::Motion::kReverseStep);
        return std::nullopt;
      }
      if (packet == "bc") {
        target_.resume(BoardTarget::Motion::kReverseContinue);
        return std::nullopt;
      }
      return "";
    case 'Z':
    case 'z':
      return breakpoint_packet(packet);
    case 'H':
    case 'T':
      return "OK";
    case 'D':
      send_packet("OK");
      drop_client("debugger detached");
      return std::nullopt;
    case 'k':
      killed_ = true;
      drop_client("debugger killed the board");
      return std::nullopt;
    case 'q':
    case 'Q':
      return query(packet);
    case 'v':
      if (packet == "vCont?") return "vCont;c;C;s;S;r";
      if (starts_with(packet, "vCont;")) return vcont(packet.substr(6));
      if (starts_with(packet, "vKill")) {
        // GDB kills before `run` too: the run ends only when it leaves without a new one.
        if (target_.running()) {
          target_.interrupt();
          target_.run(0);
        }
        kill_pending_ = true;
        return "OK";
      }
      if (starts_with(packet, "vRun")) {
        kill_pending_ = false;
        target_.reset();
        return target_.last_stop();
      }
      if (starts_with(packet, "vAttach")) return target_.last_stop();
      if (starts_with(packet, "vFlashErase:")) {
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        if (!parse_range(packet.substr(12), address, length)) return kErrorArguments;
        return target_.erase_flash(address, length) ? "OK" : kErrorMemory;
      }
      if (starts_with(packet, "vFlashWrite:")) {
        const auto colon = packet.find(':', 12);
        if (colon == std::string::npos) return kErrorArguments;
        const auto address = parse_hex_number(packet.substr(12, colon - 12));
        if (!address || *address > 0xFFFF'FFFFu) return kErrorArguments;
        return target_.write_memory(static_cast<std::uint32_t>(*address), packet.substr(colon + 1))
                   ? "OK"
                   : kErrorMemory;
      }
      if (packet == "vFlashDone") return "OK";
      return "";
    default:
      return "";
  }
}

std::optional<std::string> Server::resume_packet(const std::string& packet) {
  const char kind = packet[0];
  std::string rest = packet.substr(1);
  bool signal = false;
  if (kind == 'C' || kind == 'S') {
    const auto semicolon = rest.find(';');
    const auto number = parse_hex_number(rest.substr(0, semicolon));
    if (!number) return kErrorArguments;
    signal = *number != 0;
    rest = semicolon == std::string::npos ? "" : rest.substr(semicolon + 1);
  }
  if (!rest.empty()) {
    const auto address = parse_hex_number(rest);
    if (!address || *address > 0xFFFF'FFFFu) return kErrorArguments;
    target_.write_register(15, static_cast<std::uint32_t>(*address));
  }
  const bool step = kind == 's' || kind == 'S';
  target_.resume(step ? BoardTarget::Motion::kStep : BoardTarget::Motion::kContinue, 0, 0, signal);
  return std::nullopt;
}

std::optional<std::string> Server::vcont(const std::string& actions) {
  // The board has one thread: the first action decides.
  std::string action = actions.substr(0, actions.find(';'));
  action = action.substr(0, action.find(':'));
  if (action.empty()) return kErrorArguments;
  switch (action[0]) {
    case 'c':
      target_.resume(BoardTarget::Motion::kContinue);
      return std::nullopt;
    case 's':
      target_.resume(BoardTarget::Motion::kStep);
      return std::nullopt;
    case 'C':
    case 'S': {
      const auto number = parse_hex_number(action.substr(1));
      if (!number) return kErrorArguments;
      target_.resume(action[0] == 'C' ? BoardTarget::Motion::kContinue : BoardTarget::Motion::kStep,
                     0, 0, *number != 0);
      return std::nullopt;
    }
    case 'r': {
      std::uint32_t start = 0;
      std::uint32_t end = 0;
      if (!parse_range(action.substr(1), start, end) || end < start) return kErrorArguments;
      target_.resume(BoardTarget::Motion::kRange, start, end);
      return std::nullopt;
    }
    default:
      return kErrorArguments;
  }
}

std::string Server::breakpoint_packet(const std::string& packet) {
  const bool insert = packet[0] == 'Z';
  if (packet.size() < 4 || packet[2] != ',') return kErrorArguments;
  const char type = packet[1];
  std::string rest = packet.substr(3);
  rest = rest.substr(0, rest.find(';'));  // conditions are not evaluated here
  std::uint32_t address = 0;
  std::uint32_t kind = 0;
  if (!parse_range(rest, address, kind)) return kErrorArguments;
  bool ok = false;
  switch (type) {
    case '0':
    case '1':
      ok = insert ? target_.insert_breakpoint(address, type == '1')
                  : target_.remove_breakpoint(address, type == '1');
      break;
    case '2':
    case '3':
    case '4': {
      const WatchKind watch = type == '2'   ? WatchKind::kWrite
                              : type == '3' ? WatchKind::kRead
                                            : WatchKind::kAccess;
      ok = insert ? target_.insert_watchpoint(watch, address, kind)
                  : target_.remove_watchpoint(watch, address, kind);
      break;
    }
    default:
      return "";
  }
  return ok ? "OK" : kErrorMemory;
}

std::string Server::query(const std::string& packet) {
  if (starts_with(packet, "qSupported")) {
    const bool swbreak = packet.find("swbreak+") != std::string::npos;
    const bool hwbreak = packet.find("hwbreak+") != std::string::npos;
    target_.set_stop_reasons(swbreak, hwbreak);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", kMaxPayload);
    std::string reply = std::string("PacketSize=") + size +
                        ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
                        "ReverseStep+;ReverseContinue+;vContSupported+";
    if (swbreak) reply += ";swbreak+";
    if (hwbreak) reply += ";hwbreak+";
    return reply;
  }
  if (starts_with(packet, "qXfer:")) {
    // qXfer:object:read:annex:offset,length
    const auto first = packet.find(':', 6);
    const auto second = first == std::string::npos ? first : packet.find(':', first + 1);
    const auto third = second == std::string::npos ? second : packet.find(':', second + 1);
    if (third == std::string::npos || packet.compare(first + 1, second - first - 1, "read") != 0) {
      return "";
    }
    return xfer(packet.substr(6, first - 6), packet.substr(second + 1, third - second - 1),
                packet.substr(third + 1));
  }
  if (starts_with(packet, "qRcmd,")) {
    const auto command = from_hex(packet.substr(6));
    if (!command) return kErrorArguments;
    const std::string output = target_.monitor(*command);
    return output.empty() ? "OK" : to_hex(output);
  }
  if (packet == "qAttached") return "1";
  if (packet == "qC") return "QC1";
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (starts_with(packet, "qSymbol")) return "OK";
  return "";
}

std::string Server::xfer(const std::string& object, const std::string& annex,
                         const std::string& range) {
  std::string document;
  if (object == "features" && annex == "target.xml") {
    document = target_xml();
  } else if (object == "memory-map" && annex.empty()) {
    document = memory_map_xml();
  } else {
    return object == "features" ? "E00" : "";
  }
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  if (!parse_range(range, offset, length)) return kErrorArguments;
  if (offset >= document.size()) return "l";
  length = std::min<std::uint32_t>(length, kMaxPayload - 1);
  const std::string part = document.substr(offset, length);
  return (offset + part.size() >= document.size() ? "l" : "m") + part;
}

}  // namespace sim::gdb
