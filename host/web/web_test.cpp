#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "web/exchange.h"
#include "web/protocol.h"
#include "web/server.h"

namespace web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(ViewGuard, OnlyTheServersOwnLoopbackNameAndPort) {
  struct Case {
    const char* value;
    bool host;    // allowed as the Host header
    bool origin;  // allowed as the WebSocket's Origin
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, false},
      {"http://127.0.0.1:8080", false, true},
      {"127.0.0.1:8081", false, false},
      {"http://127.0.0.1:8081", false, false},
      {"127.0.0.1", false, false},  // the port is part of the name a rebound page uses
      {"localhost:8080", false, false},
      {"http://localhost:8080", false, false},
      {"evil.example:8080", false, false},
      {"http://evil.example:8080", false, false},
      {"127.0.0.1:8080.evil.example", false, false},
      {"https://127.0.0.1:8080", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_allowed(c.value, 8080), c.host) << c.value;
    EXPECT_EQ(origin_allowed(c.value, 8080), c.origin) << c.value;
  }
}

TEST(ViewCommands, ParsedOrRefusedWithTheReason) {
  const Command keys = parse_command(R"({"keys":[108,13,10,255]})");
  EXPECT_EQ(keys.kind, Command::Kind::kKeys);
  EXPECT_EQ(keys.bytes, std::string("l\r\n\xff"));
  EXPECT_EQ(parse_command(R"({"do":"power-cycle"})").kind, Command::Kind::kPowerCycle);
  EXPECT_EQ(parse_command(R"({"speed":0})").speed, 0);
  EXPECT_FALSE(parse_command(R"({"crystal":false})").on);
  const Command link = parse_command(
      R"({"link":{"bit_errors":0.25,"wire":"pa3","drop_bytes":0.5,"baud_offset":-3}})");
  EXPECT_EQ(link.link, (LinkSettings{0.25, false, true, 0.5, -3}));

  const std::pair<const char*, const char*> refused[] = {
      {"not json", "one key"},
      {R"({"do":"reset","speed":1})", "one key"},
      {"[1]", "one key"},
      {R"({"keys":[256]})", "256 is not a byte"},
      {R"({"keys":[-1]})", "not a byte"},
      {R"({"keys":"led"})", "not an array"},
      {R"({"do":"explode"})", "no action"},
      {R"({"speed":-1})", "speed"},
      {R"({"speed":"fast"})", "not a number"},
      {R"({"crystal":1})", "not true or false"},
      {R"({"link":{"bit_errors":2}})", "bit_errors"},
      {R"({"link":{"baud_offset":25}})", "baud_offset"},
      {R"({"link":{"wire":"pb8"}})", "wire"},
      {R"({"reboot":true})", "no command"},
  };
  for (const auto& [text, reason] : refused) {
    try {
      parse_command(text);
      ADD_FAILURE() << text << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << text << ": " << e.what();
    }
  }
}

TEST(ViewMessages, EventsInNanosecondsAndBytesAsNumbers) {
  Batch batch;
  batch.received = "\xb3\r\n";  // ł in Windows-1250: not UTF-8, so sent as a number
  batch.edges.push_back({1'500'000, 0, false});
  batch.frames.push_back({2'000'000, 52'083'333, 1, 'A', 8, 2});
  batch.frames.push_back({2'600'000, 52'083'333, 2, 0x10D, 9, 4});  // 9 data bits, 2 stop bits
  batch.faults.push_back({3'000'000, "undefined instruction", 0x8000100, true});
  Status status;
  status.leds = 0b100;
  const auto message = nlohmann::json::parse(
      to_json(batch, status, [](std::uint32_t pc) { return pc == 0x8000100 ? "main.cpp:7" : ""; }));
  EXPECT_EQ(message["received"], nlohmann::json({0xb3, 13, 10}));
  EXPECT_EQ(message["edges"][0], nlohmann::json({0, 1500.0, 0}));
  EXPECT_EQ(message["frames"][0], nlohmann::json({1, 2000.0, 52083.333, 65, 8, 2}));
  EXPECT_EQ(message["frames"][1], nlohmann::json({2, 2600.0, 52083.333, 0x10D, 9, 4}));
  EXPECT_EQ(message["faults"][0]["source"], "main.cpp:7");
  EXPECT_EQ(message["faults"][0]["pc"], 0x8000100);
  EXPECT_EQ(message["status"]["leds"], 4);
  EXPECT_FALSE(message.contains("gap"));
}

TEST(ViewExchange, KeepsWaveformsBoundedAndSaysWhenItDropsSome) {
  Exchange exchange;
  Batch big;
  big.edges.resize(Exchange::kMaxEdges - 1);
  exchange.publish(std::move(big), {});
  Batch more;
  more.edges.resize(10);
  more.received = "OK\r\n";
  exchange.publish(std::move(more), {});
  Batch taken;
  Status status;
  ASSERT_TRUE(exchange.take(taken, status));
  EXPECT_EQ(taken.edges.size(), Exchange::kMaxEdges);
  EXPECT_TRUE(taken.gap);
  EXPECT_EQ(taken.received, "OK\r\n");  // the terminal's bytes are never dropped
  EXPECT_FALSE(exchange.take(taken, status));
}

// A server on a free port with stand-ins for the page's files.
class ViewServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorel-view-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* file :
         {"index.html", "board.css", "board.js", "waves.js",
          "node_modules/@xterm/xterm/lib/xterm.js", "node_modules/@xterm/xterm/css/xterm.css"}) {
      std::filesystem::create_directories((dir_ / file).parent_path());
      std::ofstream(dir_ / file) << "<!-- " << file << " -->";
    }
    server_ = std::make_unique<Server>(0, ServerFiles{dir_.string(), ""}, exchange_, nullptr);
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string own_host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  http::response<http::string_body> get(const std::string& target, const std::string& host) {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), server_->port()});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }

  // The status of a WebSocket upgrade asked for with this Origin (101: accepted).
  unsigned upgrade(const std::string& origin, const std::string& target = "/ws") {
    tcp::socket socket(io_);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), server_->port()});
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, own_host());
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    if (!origin.empty()) request.set(http::field::origin, origin);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> response;
    response.skip(true);  // a 101 has no body to wait for
    http::read_header(socket, buffer, response);
    return response.get().result_int();
  }

  // The page's WebSocket: its first message from the server.
  std::string greeting(websocket::stream<tcp::socket>& ws) {
    ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), server_->port()});
    ws.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      request.set(http::field::origin, "http://" + own_host());
    }));
    ws.handshake(own_host(), "/ws");
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  asio::io_context io_;
  std::filesystem::path dir_;
  Exchange exchange_;
  std::unique_ptr<Server> server_;
};

TEST_F(ViewServer, ServesItsFilesOnlyUnderItsOwnName) {
  const auto page = get("/", own_host());
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page.body(), "<!-- index.html -->");
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(get("/xterm/xterm.js", own_host()).body(),
            "<!-- node_modules/@xterm/xterm/lib/xterm.js -->");
  EXPECT_EQ(get("/../CMakeLists.txt", own_host()).result(), http::status::not_found);
  EXPECT_EQ(get("/session.vcd", own_host()).result(), http::status::not_found);
  // A page of another site whose name was made to resolve to 127.0.0.1.
  EXPECT_EQ(get("/", "evil.example:" + std::to_string(server_->port())).result(),
            http::status::forbidden);
  EXPECT_EQ(get("/", "localhost:" + std::to_string(server_->port())).result(),
            http::status::forbidden);
}

TEST_F(ViewServer, TalksOnlyToItsOwnPage) {
  Status status;
  status.leds = 0b1000'0001;
  exchange_.publish({}, status);
  websocket::stream<tcp::socket> ws(io_);
  const std::string hello = greeting(ws);
  EXPECT_EQ(nlohmann::json::parse(hello)["status"]["leds"], 0x81) << hello;
  EXPECT_EQ(upgrade("http://" + own_host()), 101u);
  EXPECT_EQ(upgrade("http://evil.example"), 403u);
  EXPECT_EQ(upgrade("http://localhost:" + std::to_string(server_->port())), 403u);
  EXPECT_EQ(upgrade("null"), 403u);
  EXPECT_EQ(upgrade(""), 403u);
  EXPECT_EQ(upgrade("http://" + own_host(), "/other"), 403u);
}

TEST_F(ViewServer, ListensOnLoopbackOnly) {
  // The listening socket's own address, as the kernel lists it: 127.0.0.1 (0100007F), not
  // every interface (00000000).
  std::ifstream table("/proc/net/tcp");
  ASSERT_TRUE(table) << "no /proc/net/tcp";
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", server_->port());
  std::string line;
  std::string local;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string address;
    std::string remote;
    std::string state;
    fields >> slot >> address >> remote >> state;
    if (state == "0A" && address.ends_with(port)) local = address;  // 0A: LISTEN
  }
  EXPECT_EQ(local, std::string("0100007F") + port);
}

TEST_F(ViewServer, PassesThePagesCommandsAndAnswersBadOnes) {
  websocket::stream<tcp::socket> ws(io_);
  greeting(ws);
  ws.write(asio::buffer(std::string(R"({"do":"reset"})")));
  ws.write(asio::buffer(std::string(R"({"do":"explode"})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_NE(beast::buffers_to_string(buffer.data()).find("no action"), std::string::npos);
  const auto commands = exchange_.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].kind, Command::Kind::kReset);
}

}  // namespace
}  // namespace web
