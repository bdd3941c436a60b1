/*
 * Turns a client's byte stream into packets and control events, and payloads back into framed
 * bytes. PacketReader keeps its state between calls, so a packet may arrive split over several
 * reads; once both checksum digits are in, finish checks them, and decode_body undoes escapes and
 * run-lengths. frame_packet is the reverse path for replies. The hex helpers convert packet
 * arguments and report malformed input as an empty optional.
 */
#include "gdb/packet.h"

namespace sim::gdb {
namespace {

constexpr char kInterruptByte = 0x03;

// Returns -1 for anything that is not a digit; callers test for that before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool needs_escape(char c) {
  return c == '#' || c == '$' || c == '}' || c == '*';
}

}  // namespace

// Appends to the output without clearing it, in the order the bytes came. A '$' or '#' in the body
// is always framing, since a sender has to escape both; inside a packet the interrupt byte counts
// as data.
void PacketReader::feed(std::string_view bytes, std::vector<Incoming>& out) {
  for (const char c : bytes) {
    switch (state_) {
      case State::kIdle:
        if (c == '$') {
          state_ = State::kBody;
          raw_.clear();
          sum_ = 0;
          too_long_ = false;
        } else if (c == '+') {
          out.push_back({Incoming::Kind::kAck, {}});
        } else if (c == '-') {
          out.push_back({Incoming::Kind::kNack, {}});
        } else if (c == kInterruptByte) {
          out.push_back({Incoming::Kind::kInterrupt, {}});
        }
        break;
      case State::kBody:
        if (c == '#') {
          state_ = State::kChecksum1;
        } else if (c == '$') {
          // A new start inside a packet: the old one was cut short; begin again.
          raw_.clear();
          sum_ = 0;
          too_long_ = false;
        } else {
          // The checksum covers the body as sent, before unescaping, modulo 256. It goes on adding
          // after the body has grown too long, so finish can still tell a damaged packet from an
          // oversized one.
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
          // Escapes and run-lengths make the body longer than the payload at worst twice.
          if (raw_.size() < 2 * max_ + 2) {
            raw_ += c;
          } else {
            too_long_ = true;
          }
        }
        break;
      case State::kChecksum1:
        checksum_[0] = c;
        state_ = State::kChecksum2;
        break;
      case State::kChecksum2:
        checksum_[1] = c;
        state_ = State::kIdle;
        finish(out);
        break;
    }
  }
}

// The checksum is judged before the length, because a damaged packet is worth sending again and an
// oversized one is not. The limit is tested a second time after decoding, as run-lengths can
// expand a short body well past it.
void PacketReader::finish(std::vector<Incoming>& out) {
  const int high = hex_digit(checksum_[0]);
  const int low = hex_digit(checksum_[1]);
  if (high < 0 || low < 0 || static_cast<std::uint8_t>(high * 16 + low) != sum_) {
    out.push_back({Incoming::Kind::kBadChecksum, {}});
    return;
  }
  if (too_long_) {
    out.push_back({Incoming::Kind::kTooLong, {}});
    return;
  }
  auto body = decode_body(raw_);
  if (!body) {
    out.push_back({Incoming::Kind::kBadChecksum, {}});
  } else if (body->size() > max_) {
    out.push_back({Incoming::Kind::kTooLong, {}});
  } else {
    out.push_back({Incoming::Kind::kPacket, std::move(*body)});
  }
}

std::optional<std::string> decode_body(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '}') {
      if (++i == raw.size()) return std::nullopt;
      out += static_cast<char>(raw[i] ^ 0x20);
    } else if (c == '*') {
      if (out.empty() || ++i == raw.size()) return std::nullopt;
      // Counts start at the space character: ' ' is 32 and means 3 more copies, '~' is 126 and
      // means 97.
      const int repeat = static_cast<unsigned char>(raw[i]) - 29;
      if (repeat < 3 || repeat > 97) return std::nullopt;
      out.append(static_cast<std::size_t>(repeat), out.back());
    } else {
      out += c;
    }
  }
  return out;
}

std::string frame_packet(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (std::size_t i = 0; i < payload.size();) {
    const char c = payload[i];
    std::size_t run = 1;
    while (i + run < payload.size() && payload[i + run] == c && run < 98) ++run;
    // Characters that need an escape are sent one at a time, even in a run, because a run-length
    // would repeat the decoded character only after a plain one here.
    if (needs_escape(c)) {
      body += '}';
      body += static_cast<char>(c ^ 0x20);
      i += 1;
      continue;
    }
    body += c;
    std::size_t repeat = run - 1;
    // A count character must itself be printable and not one the framing reserves: 6, 7
    // and 96 would give '#', '$' and '}', so such runs are cut shorter.
    if (repeat >= 3) {
      // Only the copies covered by the count are consumed; the rest are taken up by the next
      // rounds. Eight zeros have repeat 7, cut to 5, so '0', '*' and '"' stand for six and two
      // plain zeros follow.
      if (repeat == 6 || repeat == 7) repeat = 5;
      if (repeat == 96) repeat = 95;  // '}' would read as an escape
      body += '*';
      body += static_cast<char>(repeat + 29);
      i += 1 + repeat;
    } else {
      i += 1;
    }
  }
  // The sum is taken over the escaped and shortened body: "OK" adds up to 0x9a and is framed as
  // $OK#9a.
  std::uint8_t sum = 0;
  for (const char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string framed = "$" + body + "#";
  framed += kDigits[sum >> 4];
  framed += kDigits[sum & 15];
  return framed;
}

std::string to_hex(const void* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(bytes.data(), bytes.size());
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// Sixteen digits fill the 64 bits exactly, so the length check is also what keeps the shift from
// losing digits.
std::optional<std::uint64_t> parse_hex_number(std::string_view hex) {
  if (hex.empty() || hex.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : hex) {
    const int digit = hex_digit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace sim::gdb
