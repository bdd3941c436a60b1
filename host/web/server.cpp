#include "web/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Events go to the page once per frame of a 60 Hz display, however often the board has some.
constexpr auto kFrame = std::chrono::milliseconds(16);
// A page that falls this far behind in reading is dropped rather than let the queue grow.
constexpr std::size_t kMaxQueued = std::size_t{16} << 20;
constexpr std::size_t kMaxRequest = std::size_t{64} << 10;
// What a page that opens late still sees of the terminal.
constexpr std::size_t kBacklog = std::size_t{64} << 10;
constexpr std::size_t kKeptFaults = 100;

struct StaticFile {
  const char* target;
  const char* path;  // under the view's folder
  const char* type;
};
constexpr StaticFile kFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/board.css", "board.css", "text/css; charset=utf-8"},
    {"/board.js", "board.js", "text/javascript; charset=utf-8"},
    {"/waves.js", "waves.js", "text/javascript; charset=utf-8"},
    {"/xterm/xterm.js", "node_modules/@xterm/xterm/lib/xterm.js", "text/javascript; charset=utf-8"},
    {"/xterm/xterm.css", "node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
};

std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::uint64_t limit = UINT64_MAX) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  std::array<char, 65536> chunk{};
  while (bytes.size() < limit && file) {
    const auto want =
        static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), limit - bytes.size()));
    file.read(chunk.data(), want);
    bytes.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
  }
  return bytes;
}

// A board far faster than real time makes more waveform in one frame than the page could ever
// show at once: only its last second goes, and the page marks the gap.
constexpr sim::Picos kWaveKept = sim::kPicosPerSecond;

void keep_recent_waves(Batch& batch, sim::Picos now) {
  if (now < kWaveKept) return;
  const sim::Picos from = now - kWaveKept;
  const auto edges_before = batch.edges.size();
  const auto frames_before = batch.frames.size();
  // Each pin's last change before that second stays: it gives the pin's level from there on.
  std::array<std::size_t, kSignalCount> last_before{};
  last_before.fill(SIZE_MAX);
  for (std::size_t i = 0; i < batch.edges.size() && batch.edges[i].at < from; ++i) {
    if (batch.edges[i].signal < kSignalCount) last_before[batch.edges[i].signal] = i;
  }
  std::vector<Edge> kept;
  for (std::size_t i = 0; i < batch.edges.size(); ++i) {
    const Edge& e = batch.edges[i];
    if (e.at >= from || (e.signal < kSignalCount && last_before[e.signal] == i)) kept.push_back(e);
  }
  batch.edges.swap(kept);
  std::erase_if(batch.frames, [from](const FrameEdge& f) { return f.start < from; });
  if (batch.edges.size() != edges_before || batch.frames.size() != frames_before) batch.gap = true;
}

class Page;

// What the connections share; used on the server's thread only.
struct Shared {
  std::uint16_t port = 0;
  ServerFiles files;
  Exchange* exchange = nullptr;
  SourceLookup source;
  std::vector<std::weak_ptr<Page>> pages;
  std::string backlog;            // the last bytes the terminal received
  std::vector<FaultNote> faults;  // the first faults of the run
};

// One page's WebSocket: its commands in, the board's events out.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(tcp::socket socket, Shared& shared) : ws_(std::move(socket)), shared_(shared) {}

  void accept(const http::request<http::string_body>& request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxRequest);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->shared_.pages.push_back(self);
      Batch greeting;
      greeting.received = self->shared_.backlog;
      greeting.faults = self->shared_.faults;
      self->send(std::make_shared<const std::string>(
          to_json(greeting, self->shared_.exchange->status(), self->shared_.source)));
      self->read();
    });
  }

  void send(const std::shared_ptr<const std::string>& message) {
    if (closing_) return;
    if (queued_ + message->size() > kMaxQueued) {
      closing_ = true;
      ws_.async_close(websocket::close_code::try_again_later,
                      [self = shared_from_this()](beast::error_code) {});
      return;
    }
    queued_ += message->size();
    queue_.push_back(message);
    if (queue_.size() == 1) write_next();
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->take_command();
      self->read();
    });
  }

  void take_command() {
    const std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    std::string error;
    try {
      if (!shared_.exchange->push(parse_command(text))) error = "too many commands at once";
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    if (!error.empty()) {
      send(std::make_shared<const std::string>(R"({"error":)" + quoted(error) + "}"));
    }
  }

  static std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    return out + "\"";
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      self->queued_ -= self->queue_.front()->size();
                      self->queue_.pop_front();
                      if (!self->queue_.empty()) self->write_next();
                    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_ = 0;
  bool closing_ = false;
};

// One HTTP connection: the page's files, or its upgrade to the WebSocket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}

  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequest);
    parser_->header_limit(16 * 1024);
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->answer();
                     });
  }

 private:
  using Response = http::response<http::string_body>;

  static std::string_view field(const http::request<http::string_body>& request, http::field name) {
    const auto value = request[name];
    return {value.data(), value.size()};
  }

  void answer() {
    const http::request<http::string_body> request = parser_->release();
    if (!host_allowed(field(request, http::field::host), shared_.port)) {
      return send(
          reply(request, http::status::forbidden, "the Host header is not this server's\n"));
    }
    if (websocket::is_upgrade(request)) {
      if (request.target() != "/ws" ||
          !origin_allowed(field(request, http::field::origin), shared_.port)) {
        return send(reply(request, http::status::forbidden, "not the board view's own page\n"));
      }
      stream_.expires_never();
      std::make_shared<Page>(stream_.release_socket(), shared_)->accept(request);
      return;
    }
    send(respond(request));
  }

  Response reply(const http::request<http::string_body>& request, http::status status,
                 std::string body, const char* type = "text/plain; charset=utf-8") const {
    Response response{status, request.version()};
    response.set(http::field::server, "quorel-sim");
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    // The page loads only what this server serves and talks only to it.
    response.set("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                 "connect-src ws://127.0.0.1:" +
                     std::to_string(shared_.port));
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
  }

  Response respond(const http::request<http::string_body>& request) const {
    if (request.method() != http::verb::get) {
      Response r = reply(request, http::status::method_not_allowed, "only GET\n");
      r.set(http::field::allow, "GET");
      return r;
    }
    const std::string_view target(request.target().data(), request.target().size());
    if (target == "/session.vcd") {
      if (shared_.files.vcd.empty()) {
        return reply(request, http::status::not_found, "this session writes no waveform\n");
      }
      const auto bytes = read_file(shared_.files.vcd, shared_.exchange->vcd_size());
      if (!bytes) return reply(request, http::status::not_found, "the waveform file is gone\n");
      Response r = reply(request, http::status::ok, *bytes, "application/octet-stream");
      r.set(http::field::content_disposition, "attachment; filename=\"session.vcd\"");
      return r;
    }
    for (const StaticFile& file : kFiles) {
      if (target != file.target) continue;
      if (auto bytes = read_file(std::filesystem::path(shared_.files.view_dir) / file.path)) {
        return reply(request, http::status::ok, std::move(*bytes), file.type);
      }
      return reply(request, http::status::internal_server_error, "missing file\n");
    }
    return reply(request, http::status::not_found, "no such page\n");
  }

  void send(Response response) {
    auto held = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *held,
                      [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
                        if (ec || !held->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

class Server::Impl {
 public:
  Impl(std::uint16_t port, ServerFiles files, Exchange& exchange, SourceLookup source)
      : acceptor_(io_), timer_(io_) {
    for (const StaticFile& file : kFiles) {
      const auto path = std::filesystem::path(files.view_dir) / file.path;
      if (!std::filesystem::is_regular_file(path)) {
        throw std::runtime_error("the board view's file " + path.string() +
                                 " is missing (scripts/install-deps.sh build installs it)");
      }
    }
    beast::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      throw std::system_error(ec.value(), std::system_category(),
                              "127.0.0.1:" + std::to_string(port));
    }
    shared_.port = acceptor_.local_endpoint().port();
    shared_.files = std::move(files);
    shared_.exchange = &exchange;
    shared_.source = std::move(source);
    accept();
    tick();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    io_.stop();
    thread_.join();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::uint16_t port() const { return shared_.port; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (!ec) std::make_shared<Connection>(std::move(socket), shared_)->read();
      if (acceptor_.is_open()) accept();
    });
  }

  void tick() {
    Batch batch;
    Status status;
    if (shared_.exchange->take(batch, status)) {
      shared_.backlog += batch.received;
      if (shared_.backlog.size() > kBacklog) {
        shared_.backlog.erase(0, shared_.backlog.size() - kBacklog);
      }
      for (const FaultNote& f : batch.faults) {
        if (shared_.faults.size() < kKeptFaults) shared_.faults.push_back(f);
      }
      std::erase_if(shared_.pages, [](const std::weak_ptr<Page>& p) { return p.expired(); });
      if (!shared_.pages.empty()) {
        keep_recent_waves(batch, status.time);
        const auto message =
            std::make_shared<const std::string>(to_json(batch, status, shared_.source));
        for (const auto& weak : shared_.pages) {
          if (const auto page = weak.lock()) page->send(message);
        }
      }
    }
    timer_.expires_after(kFrame);
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) tick();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer timer_;
  Shared shared_;
  std::thread thread_;
};

Server::Server(std::uint16_t port, ServerFiles files, Exchange& exchange, SourceLookup source)
    : impl_(std::make_unique<Impl>(port, std::move(files), exchange, std::move(source))) {}

Server::~Server() = default;

std::uint16_t Server::port() const {
  return impl_->port();
}

}  // namespace web
