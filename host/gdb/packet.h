// GDB's remote serial protocol on the wire: packets `$payload#cs`, acknowledgements, the
// interrupt byte, escapes and run-length encoding. Pure: no sockets, no board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

// The largest payload the server accepts; announced as PacketSize in qSupported.
inline constexpr std::size_t kMaxPayload = 4096;

struct Incoming {
  enum class Kind : std::uint8_t {
    kPacket,       // a well-formed packet; `payload` unescaped and expanded
    kInterrupt,    // Ctrl-C outside a packet
    kAck,          // '+'
    kNack,         // '-': resend the last reply
    kBadChecksum,  // a packet whose checksum does not match (its payload is dropped)
    kTooLong,      // a packet longer than the limit (dropped)
  };
  Kind kind;
  std::string payload;
};

// Splits the byte stream from a client into packets and control bytes. Bytes between
// packets other than '+', '-' and Ctrl-C are line noise and ignored.
class PacketReader {
 public:
  explicit PacketReader(std::size_t max_payload = kMaxPayload) : max_(max_payload) {}

  void feed(std::string_view bytes, std::vector<Incoming>& out);
  // Part of a packet has been read and not yet its end.
  bool inside_packet() const { return state_ != State::kIdle; }

 private:
  enum class State : std::uint8_t { kIdle, kBody, kChecksum1, kChecksum2 };
  void finish(std::vector<Incoming>& out);

  std::size_t max_;
  State state_ = State::kIdle;
  std::string raw_;  // the body as sent, escapes and run-lengths included
  std::uint8_t sum_ = 0;
  char checksum_[2] = {0, 0};
  bool too_long_ = false;
};

// `$payload#cs` with '#', '$', '}' and '*' escaped and long runs run-length encoded.
std::string frame_packet(std::string_view payload);

// The body of a packet as the client meant it: `}x` is x ^ 0x20, `c*n` repeats c
// (n - 29) more times. Nothing when the encoding is broken.
std::optional<std::string> decode_body(std::string_view raw);

std::string to_hex(std::string_view bytes);
std::string to_hex(const void* bytes, std::size_t size);
// Two hex digits per byte; nothing for odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A hex number of at most 16 digits (an address or a length); nothing otherwise.
std::optional<std::uint64_t> parse_hex_number(std::string_view hex);

}  // namespace sim::gdb
