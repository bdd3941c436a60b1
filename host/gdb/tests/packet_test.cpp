/*
 * Checks the packet layer on its own, with no socket or board: cutting a byte stream into packets
 * and control bytes, framing a payload for the wire, and converting hex. Cases whose input fits
 * one feed go through a fresh reader in read_all(); the tests of split and endless input keep
 * their own reader, because its state between feeds is what they check.
 */
#include "gdb/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::gdb {
namespace {

using Kind = Incoming::Kind;

std::vector<Incoming> read_all(std::string_view bytes, std::size_t max = kMaxPayload) {
  PacketReader reader(max);
  std::vector<Incoming> out;
  reader.feed(bytes, out);
  return out;
}

TEST(PacketReader, SplitsTheStreamIntoPacketsAndControlBytes) {
  const auto items = read_all("+$g#67-\x03$m8000000,4#25 noise");
  ASSERT_EQ(items.size(), 5u);
  // The five items show that the space and letters after the last checksum yield nothing: bytes
  // outside a packet are dropped.
  EXPECT_EQ(items[0].kind, Kind::kAck);
  EXPECT_EQ(items[1].kind, Kind::kPacket);
  EXPECT_EQ(items[1].payload, "g");
  EXPECT_EQ(items[2].kind, Kind::kNack);
  EXPECT_EQ(items[3].kind, Kind::kInterrupt);
  EXPECT_EQ(items[4].payload, "m8000000,4");
}

TEST(PacketReader, APacketMayArriveInPiecesOfAnySize) {
  const std::string framed = frame_packet("qSupported:swbreak+;hwbreak+");
  PacketReader reader;
  std::vector<Incoming> out;
  for (const char c : framed) {
    // Checked before every byte, the last included, so the packet may appear only with its second
    // checksum digit.
    EXPECT_TRUE(out.empty());
    reader.feed(std::string_view(&c, 1), out);
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, "qSupported:swbreak+;hwbreak+");
  EXPECT_FALSE(reader.inside_packet());
}

TEST(PacketReader, RejectsWhatGdbNeverSends) {
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
  };
  // The run-length case has a correct checksum (0x2a + 0x22 = 0x4c), so a body that can't be
  // decoded is reported under the same kind as a wrong sum.
  const std::vector<Case> cases = {
      {"wrong checksum", "$g#00", Kind::kBadChecksum},
      {"checksum not hex", "$g#zz", Kind::kBadChecksum},
      {"escape at the end", "$ab}#" + frame_packet("ab}").substr(5), Kind::kBadChecksum},
      {"run-length with nothing before it", "$*\"#4c", Kind::kBadChecksum},
      {"over the size announced", frame_packet(std::string(kMaxPayload + 1, 'x')), Kind::kTooLong},
  };
  for (const Case& c : cases) {
    const auto items = read_all(c.bytes);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].kind, c.kind) << c.name;
    EXPECT_TRUE(items[0].payload.empty()) << c.name;
  }
}

TEST(PacketReader, ANewStartAbandonsAPacketCutShort) {
  // The sum restarts too: 67 covers the 'g' alone, and the abandoned packet leaves no item behind.
  const auto items = read_all("$m2000000$g#67");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, "g");
}

TEST(PacketReader, AHugeStreamWithoutAnEndUsesBoundedMemory) {
  PacketReader reader(64);
  std::vector<Incoming> out;
  reader.feed("$", out);
  const std::string chunk(1 << 16, 'a');
  // 64 chunks of 65536 bytes make 4 MiB against a limit of 64 bytes, yet nothing is reported until
  // the packet ends.
  for (int i = 0; i < 64; ++i) reader.feed(chunk, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(reader.inside_packet());
}

TEST(Framing, EscapesAndRunLengthsSurviveTheRoundTrip) {
  const std::vector<std::string> payloads = {
      "",
      "OK",
      std::string("$#}*\x03", 5),
      std::string(300, '0'),            // long runs, split at the longest count
      "a" + std::string(7, 'b') + "c",  // a run whose count would be '$'
      "a" + std::string(8, 'b') + "c",  // ... or '#'
      "x" + std::string(97, '}'),       // escaped characters are not run-length encoded
      std::string(97, 'q'),             // a count of 96 would read as '}'
  };
  for (const std::string& payload : payloads) {
    const std::string framed = frame_packet(payload);
    // '$', '#' and two digits are the least a frame can hold; a shorter one would make the size()
    // - 4 below wrap around.
    ASSERT_GE(framed.size(), 4u);
    // Nothing inside the body can be taken for framing.
    const std::string body = framed.substr(1, framed.size() - 4);
    EXPECT_EQ(body.find_first_of("$#"), std::string::npos) << payload;
    const auto items = read_all(framed);
    ASSERT_EQ(items.size(), 1u) << payload;
    ASSERT_EQ(items[0].kind, Kind::kPacket) << payload;
    EXPECT_EQ(items[0].payload, payload);
  }
  // The protocol's longest run puts 98 characters into three bytes, so 300 zeros take about four
  // runs: some 12 bytes and 4 of framing.
  EXPECT_LT(frame_packet(std::string(300, '0')).size(), 20u);
}

TEST(Framing, MatchesTheProtocolsChecksum) {
  // 0x4f + 0x4b = 0x9a; an empty body sums to 00.
  EXPECT_EQ(frame_packet("OK"), "$OK#9a");
  EXPECT_EQ(frame_packet(""), "$#00");
}

TEST(Hex, ConvertsBothWaysAndRefusesBadDigits) {
  // The length is given because the leading zero byte would otherwise end the string at once.
  EXPECT_EQ(to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(from_hex("007fFF"), std::string("\x00\x7f\xff", 3));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_EQ(parse_hex_number("8000000"), 0x8000000u);
  // Sixteen digits fill 64 bits; a seventeenth is refused, not wrapped.
  EXPECT_EQ(parse_hex_number("ffffffffffffffff"), 0xffffffffffffffffu);
  EXPECT_FALSE(parse_hex_number(""));
  EXPECT_FALSE(parse_hex_number("10000000000000000"));
  EXPECT_FALSE(parse_hex_number("12g"));
}

}  // namespace
}  // namespace sim::gdb
