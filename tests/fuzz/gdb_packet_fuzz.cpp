// The GDB packet layer on any byte stream from a client: it is split into packets and
// control bytes with no payload over the limit, and every packet it accepts reads back the
// same once framed again, as the server's replies are.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "gdb/packet.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sim::gdb::PacketReader reader;
  std::vector<sim::gdb::Incoming> incoming;
  // In two pieces, as a socket may hand them over.
  reader.feed(bytes.substr(0, size / 2), incoming);
  reader.feed(bytes.substr(size / 2), incoming);
  for (const sim::gdb::Incoming& in : incoming) {
    if (in.kind != sim::gdb::Incoming::Kind::kPacket) continue;
    check(in.payload.size() <= sim::gdb::kMaxPayload);
    sim::gdb::PacketReader again;
    std::vector<sim::gdb::Incoming> framed;
    again.feed(sim::gdb::frame_packet(in.payload), framed);
    check(framed.size() == 1 && framed[0].kind == sim::gdb::Incoming::Kind::kPacket &&
          framed[0].payload == in.payload);
    // Memory writes and monitor commands carry hex; addresses and lengths are hex numbers.
    if (const auto decoded = sim::gdb::from_hex(in.payload)) {
      check(decoded->size() * 2 == in.payload.size());
    }
    (void)sim::gdb::parse_hex_number(in.payload);
  }
  return 0;
}
