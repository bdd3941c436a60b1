// The server at the protocol level, for what GDB itself never sends.
#include "gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace sim::gdb {
namespace {

// A bare TCP peer on the same thread as the server. Nothing is served while it sends; the server
// gets its turns inside take(), so each exchange is a send() followed by a take(). It never
// acknowledges a reply, and the tests rely on the server answering the next packet all the same.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connects while the socket still blocks: the kernel completes the connection from the listen
    // queue, before the server has accepted it. From then on reads must not block, or take() would
    // hang the one thread that also runs the server.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Client() { close(); }
  // Marking the descriptor as gone lets a test close early and the destructor run later without
  // closing it twice.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // A partial write counts as a failure. The ASSERT leaves only this method, so the test itself
  // carries on after one.
  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What has come, after giving the server its turns; empty at the connection's end too.
  std::string take(Server& server) {
    std::string got;
    // The number of turns is fixed, with no early way out, so an empty result also shows that the
    // server stayed silent through all twenty. A read of -1 means nothing has come yet and is
    // passed over; a read of 0 is the end of the connection and is remembered for closed().
    for (int turn = 0; turn < 20; ++turn) {
      server.poll(5);
      char buffer[8192];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      if (n == 0) closed_ = true;
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Port 0 asks the kernel for any free port, so tests can run side by side; clients learn the
// number from port().
class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : board_(std::string(QUOREL_FIRMWARE_DIR) + "/quorel.elf"),
        target_(board_),
        server_(target_, 0) {
    server_.set_log([this](const std::string& line) { log_.push_back(line); });
  }

  // The order of these three matters: the target is built from the board and the server from the
  // target, and members are constructed in the order declared.
  Board board_;
  BoardTarget target_;
  Server server_;
  std::vector<std::string> log_;
};

TEST_F(ServerTest, AnswersBadInputWithTheStandardReplies) {
  Client client(server_.port());
  ASSERT_TRUE(client.connected());
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
  };
  // A '+' in front of an error shows the two layers apart: the packet arrived whole and its
  // content was then refused. Only the wrong checksum gets a bare '-'. An empty packet means not
  // supported, as against an error code. The write at 1fffffff starts one byte below 20000000 and
  // reaches into it, and is still refused.
  const std::vector<Case> cases = {
      {"wrong checksum: resend", "$g#00", "-"},
      {"unknown packet: empty reply", frame_packet("qNoSuchThing"), "+" + frame_packet("")},
      {"unknown v packet", frame_packet("vNoSuchThing;1"), "+" + frame_packet("")},
      {"over the size announced", frame_packet("M20000000,1:" + std::string(kMaxPayload, '0')),
       "+" + frame_packet("E01")},
      {"register number out of range", frame_packet("p99"), "+" + frame_packet("E01")},
      {"memory outside the board", frame_packet("m30000000,4"), "+" + frame_packet("E0e")},
      {"a write outside the board", frame_packet("M1fffffff,2:0000"), "+" + frame_packet("E0e")},
      {"a length that does not match", frame_packet("M20000000,4:00"), "+" + frame_packet("E01")},
      {"a malformed address", frame_packet("mxyz,4"), "+" + frame_packet("E01")},
      {"a breakpoint kind not known", frame_packet("Z9,8000000,2"), "+" + frame_packet("")},
  };
  for (const Case& c : cases) {
    client.send(c.sent);
    EXPECT_EQ(client.take(server_), c.reply) << c.name;
  }
  // A nack makes the server send its last reply again.
  client.send("-");
  // This is the reply to the last case in the table, so a case added at the end changes what is
  // expected here. There is no '+', since a nack is not itself a packet.
  EXPECT_EQ(client.take(server_), frame_packet(""));
  // Still serving, and nothing of the board was touched.
  client.send(frame_packet("m20000000,4"));
  // Thirteen characters: ack, '$', eight digits for four bytes, '#' and the checksum. An error
  // such as E0e would give eight.
  EXPECT_EQ(client.take(server_).size(), std::string("+$xxxxxxxx#cs").size());
}

TEST_F(ServerTest, AnnouncesItsPacketSizeAndStopsAckingInNoAckMode) {
  Client client(server_.port());
  client.send(frame_packet("qSupported:swbreak+;hwbreak+"));
  const std::string supported = client.take(server_);
  // The size is in hex, 4096 bytes; the ';' keeps a longer number from matching.
  EXPECT_NE(supported.find("PacketSize=1000;"), std::string::npos) << supported;
  EXPECT_NE(supported.find("qXfer:memory-map:read+"), std::string::npos);
  client.send(frame_packet("QStartNoAckMode"));
  // The reply to the request is still acked; the mode holds from the next packet on, which is why
  // the following reply must begin with '$'.
  EXPECT_EQ(client.take(server_), "+" + frame_packet("OK"));
  client.send(frame_packet("?"));
  EXPECT_EQ(client.take(server_).substr(0, 4), "$S05");  // halted at the reset vector
  client.send("$g#00");                                  // no nack any more: ignored
  EXPECT_EQ(client.take(server_), "");
}

TEST_F(ServerTest, ServesTheTargetDescriptionAndMemoryMapInParts) {
  Client client(server_.port());
  std::string xml;
  // The offset goes out in hex and the length 64 is hex for 100, so the requests ask for 0, 64, c8
  // and so on, and the parts join without gap or overlap.
  for (std::uint32_t offset = 0;; offset += 100) {
    char request[64];
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%x,64", offset);
    client.send(frame_packet(request));
    std::string reply = client.take(server_);
    ASSERT_GT(reply.size(), 5u);
    // Past "+$" stands the letter that says whether more follows ('m') or this was the last part
    // ('l').
    const char kind = reply[2];
    ASSERT_TRUE(kind == 'm' || kind == 'l') << reply;
    // Drops three characters at each end, "+$m" and "#cs"; the size check above keeps size() - 6
    // from wrapping.
    xml += decode_body(reply.substr(3, reply.size() - 6)).value_or("").substr(0, 100);
    if (kind == 'l') break;
  }
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  client.send(frame_packet("qXfer:memory-map:read::0,400"));
  const std::string framed = client.take(server_);
  const std::string map = decode_body(framed.substr(2, framed.size() - 5)).value_or("");
  EXPECT_NE(map.find("type=\"flash\" start=\"0x8000000\""), std::string::npos) << map;
  EXPECT_NE(map.find("blocksize"), std::string::npos);
}

TEST_F(ServerTest, OneClientAtATimeAndTheNextAfterOneLeaves) {
  auto first = std::make_unique<Client>(server_.port());
  first->take(server_);
  ASSERT_TRUE(server_.connected());
  // The newcomer's first packet is answered with the reason, and then it is let go, in an
  // orderly way: its packet read, so that the reply is not lost to a reset.
  Client second(server_.port());
  second.send("+" + frame_packet("qSupported:multiprocess+;swbreak+"));
  const std::string refusal = second.take(server_);
  EXPECT_EQ(refusal, "+" + frame_packet("E.quorel-sim: another debugger is connected"));
  EXPECT_TRUE(second.closed());

  // Dropped in the middle of a packet: the board runs on, and the next client is served
  // from a clean start.
  first->send("$m2000");
  first->take(server_);
  first->close();
  first->take(server_);
  EXPECT_FALSE(server_.connected());
  EXPECT_TRUE(server_.board_may_run());
  Client third(server_.port());
  third.send(frame_packet("?"));
  EXPECT_EQ(third.take(server_).substr(0, 5), "+$T02");  // halted for it
  EXPECT_FALSE(server_.board_may_run());
  third.send(frame_packet("k"));
  third.take(server_);
  EXPECT_TRUE(server_.killed());
}

// Stop replies give the PC as register 0f with its value, and tell a software breakpoint
// (Z0) from a hardware one (Z1) when GDB said it knows the reasons.
TEST_F(ServerTest, StopRepliesNameThePcAndTheBreakpointsKind) {
  Client client(server_.port());
  client.send(frame_packet("qSupported:swbreak+;hwbreak+"));
  client.take(server_);
  const auto hex_le = [](std::uint32_t value) { return to_hex(&value, 4); };
  const auto hex32 = [](std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return std::string(text);
  };
  const std::uint32_t system_init = board_.image().symbol("SystemInit").address & ~1u;
  const std::uint32_t main = board_.image().symbol("main").address & ~1u;
  client.send(frame_packet("Z0," + hex32(system_init) + ",2"));
  client.send(frame_packet("Z1," + hex32(main) + ",2"));
  client.take(server_);
  for (const auto& [at, reason] : {std::pair{system_init, "swbreak"}, {main, "hwbreak"}}) {
    client.send(frame_packet("c"));
    std::string reply = client.take(server_);
    for (int turn = 0; turn < 100 && reply.find('T') == std::string::npos; ++turn) {
      server_.run_board(board_.now() + kPicosPerSecond / 10);
      reply += client.take(server_);
    }
    EXPECT_EQ(reply, "+" + frame_packet(std::string("T05") + reason + ":;0f:" + hex_le(at) + ";"));
    // On past it, as GDB goes: the breakpoint taken out first.
    client.send(frame_packet("z0," + hex32(at) + ",2"));
    client.take(server_);
  }
}

// A reverse-continue over a long history searches it a stretch at a time, and Ctrl-C between
// two stretches stops it at once (SIGINT), where the search had reached.
TEST_F(ServerTest, CtrlCStopsAReverseContinueOverALongHistory) {
  const auto run_for = [&](Picos span) {
    const Picos deadline = board_.now() + span;
    target_.resume(BoardTarget::Motion::kContinue);
    while (board_.now() < deadline) {
      if (target_.run(deadline)) target_.resume(BoardTarget::Motion::kContinue);
    }
  };
  run_for(kPicosPerSecond / 2);
  ASSERT_TRUE(board_.connect_terminal());
  target_.note_external_change();
  for (int i = 0; i < 60; ++i) {
    board_.terminal_send("?\r\n");
    target_.note_external_change();
    run_for(kPicosPerSecond / 20);
  }
  ASSERT_GT(target_.history().snapshots, 20u);

  Client client(server_.port());
  client.send(frame_packet("QStartNoAckMode"));
  client.take(server_);
  // Where the firmware never goes: the search runs through all of the history.
  const std::uint32_t nmi = board_.image().symbol("NMI_Handler").address & ~1u;
  char insert[32];
  std::snprintf(insert, sizeof insert, "Z1,%x,2", nmi);
  client.send(frame_packet(insert));
  EXPECT_EQ(client.take(server_), frame_packet("OK"));
  client.send(frame_packet("bc"));
  EXPECT_EQ(client.take(server_), "");
  server_.run_board(board_.now() + 1);
  EXPECT_EQ(client.take(server_), "") << "the whole history searched in one go";
  client.send("\x03");
  client.take(server_);
  server_.run_board(board_.now() + 1);
  EXPECT_EQ(client.take(server_).substr(0, 4), "$T02");
  EXPECT_FALSE(target_.running());
}

// An `m` reply stays within the PacketSize announced, however much is asked for.
TEST_F(ServerTest, MemoryRepliesStayWithinThePacketSize) {
  Client client(server_.port());
  client.send(frame_packet("QStartNoAckMode"));
  client.take(server_);
  for (const char* length : {"800", "801", "1000", "ffffff"}) {
    client.send(frame_packet(std::string("m8000000,") + length));
    const std::string framed = client.take(server_);
    ASSERT_GT(framed.size(), 4u);
    const auto payload = decode_body(framed.substr(1, framed.size() - 4));
    ASSERT_TRUE(payload.has_value()) << length;
    EXPECT_LE(payload->size(), kMaxPayload) << length;
    EXPECT_GE(payload->size(), 2u * 0x800) << length;
  }
}

}  // namespace
}  // namespace sim::gdb

namespace sim::gdb {
namespace {

// Packets of every kind the server knows, with arguments thrown together: whatever they ask,
// the server answers and the board stays whole (the sanitizers watch every access).
TEST_F(ServerTest, SurvivesPacketsWithArgumentsThrownTogether) {
  Client client(server_.port());
  client.send(frame_packet("QStartNoAckMode"));
  client.take(server_);
  // The fixed seed and plain remainders give the same packets on every run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  const std::vector<std::string> heads = {"m",
                                          "M",
                                          "X",
                                          "p",
                                          "P",
                                          "G",
                                          "Z0,",
                                          "z1,",
                                          "Z2,",
                                          "Z3,",
                                          "Z4,",
                                          "qXfer:features:read:target.xml:",
                                          "qXfer:memory-map:read::",
                                          "qRcmd,",
                                          "vFlashErase:",
                                          "vFlashWrite:",
                                          "vCont;r",
                                          "H",
                                          "qSupported:"};
  const std::string alphabet = "0123456789abcdefABCDEF,:;=-+xyz}*#$ \x01\xff";
  // Up to eleven characters, about two thirds of them plain hex digits, so that many arguments
  // parse and get past the first check. The framing escapes the rest, so the packets themselves
  // arrive intact.
  const auto piece = [&] {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      if (random() % 3 == 0) {
        text += alphabet[random() % alphabet.size()];
      } else {
        text += "0123456789abcdef"[random() % 16];
      }
    }
    return text;
  };
  const std::vector<std::string> addresses = {"20000000", "20004ffe", "8000000",  "800fffe",
                                              "40004400", "e000ed28", "ffffffff", "0"};
  for (int i = 0; i < 3000; ++i) {
    std::string packet = heads[random() % heads.size()];
    if (random() % 2 == 0) packet += addresses[random() % addresses.size()];
    packet += piece();
    if (random() % 2 == 0) packet += "," + piece();
    if (random() % 2 == 0) packet += ":" + piece();
    client.send(frame_packet(packet));
    if (i % 50 == 0) client.take(server_);
    // A packet may have set the target running. Interrupting it and running to a deadline one
    // picosecond ahead asks for a halt while the board moves as little as possible, so later
    // packets meet a halted target again.
    if (target_.running()) {
      target_.interrupt();
      target_.run(board_.now() + 1);
    }
  }
  // The loop last read at packet 2950; this collects the replies to the 49 after it, so that the
  // next take() holds one answer alone.
  client.take(server_);
  ASSERT_TRUE(server_.connected());
  client.send(frame_packet("qAttached"));
  EXPECT_EQ(client.take(server_), frame_packet("1"));
}

}  // namespace
}  // namespace sim::gdb
