// The packets the server answers, each by its own handler, found in one table by the
// packet's leading text.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "gdb/server.h"

namespace sim::gdb {
namespace {

constexpr const char* kErrorArguments = "E01";
constexpr const char* kErrorMemory = "E0e";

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

struct Route {
  std::string_view text;
  bool exact;  // the whole packet, or its leading text
  std::optional<std::string> (Server::*handler)(const std::string&);  // or null: `reply`
  const char* reply = nullptr;
};

}  // namespace

// The reply to a packet; nothing when the reply comes later (a resume's stop). A packet no
// route takes gets the empty reply: not supported.
std::optional<std::string> Server::answer(const std::string& packet) {
  // First match wins.
  static constexpr Route kRoutes[] = {
      {"?", false, &Server::on_last_stop},
      {"!", false, nullptr, "OK"},
      {"g", false, &Server::on_read_registers},
      {"G", false, &Server::on_write_registers},
      {"p", false, &Server::on_read_register},
      {"P", false, &Server::on_write_register},
      {"m", false, &Server::on_read_memory},
      {"M", false, &Server::on_write_memory},
      {"X", false, &Server::on_write_memory},
      {"c", false, &Server::on_resume},
      {"C", false, &Server::on_resume},
      {"s", false, &Server::on_resume},
      {"S", false, &Server::on_resume},
      {"bs", true, &Server::on_reverse},
      {"bc", true, &Server::on_reverse},
      {"Z", false, &Server::on_breakpoint},
      {"z", false, &Server::on_breakpoint},
      {"H", false, nullptr, "OK"},
      {"T", false, nullptr, "OK"},
      {"D", false, &Server::on_detach},
      {"k", false, &Server::on_kill},
      {"qSupported", false, &Server::on_supported},
      {"qXfer:", false, &Server::on_xfer},
      {"qRcmd,", false, &Server::on_monitor},
      {"qAttached", true, nullptr, "1"},
      {"qC", true, nullptr, "QC1"},
      {"qfThreadInfo", true, nullptr, "m1"},
      {"qsThreadInfo", true, nullptr, "l"},
      {"qSymbol", false, nullptr, "OK"},
      {"vCont?", true, nullptr, "vCont;c;C;s;S;r"},
      {"vCont;", false, &Server::on_vcont},
      {"vKill", false, &Server::on_vkill},
      {"vRun", false, &Server::on_vrun},
      {"vAttach", false, &Server::on_last_stop},
      {"vFlashErase:", false, &Server::on_flash_erase},
      {"vFlashWrite:", false, &Server::on_flash_write},
      {"vFlashDone", true, nullptr, "OK"},
  };
  for (const Route& route : kRoutes) {
    const bool match = route.exact ? packet == route.text : packet.rfind(route.text, 0) == 0;
    if (!match) continue;
    if (route.handler == nullptr) return route.reply;
    return (this->*route.handler)(packet);
  }
  return "";
}

std::optional<std::string> Server::on_last_stop(const std::string&) {
  return target_.last_stop();
}

std::optional<std::string> Server::on_read_registers(const std::string&) {
  std::string out;
  for (int r = 0; r < BoardTarget::kRegisters; ++r) {
    const std::uint32_t value = target_.read_register(r);
    out += to_hex(&value, 4);
  }
  return out;
}

std::optional<std::string> Server::on_write_registers(const std::string& packet) {
  const auto bytes = from_hex(std::string_view(packet).substr(1));
  if (!bytes || bytes->size() < std::size_t{4} * 17) return kErrorArguments;
  const std::size_t count = std::min<std::size_t>(bytes->size() / 4, BoardTarget::kRegisters);
  for (std::size_t r = 0; r < count; ++r) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes->data() + 4 * r, 4);
    target_.write_register(static_cast<int>(r), value);
  }
  return "OK";
}

std::optional<std::string> Server::on_read_register(const std::string& packet) {
  const auto n = parse_hex_number(std::string_view(packet).substr(1));
  if (!n || *n >= BoardTarget::kRegisters) return kErrorArguments;
  const std::uint32_t value = target_.read_register(static_cast<int>(*n));
  return to_hex(&value, 4);
}

std::optional<std::string> Server::on_write_register(const std::string& packet) {
  const std::string args = packet.substr(1);
  const auto eq = args.find('=');
  if (eq == std::string::npos) return kErrorArguments;
  const auto n = parse_hex_number(args.substr(0, eq));
  const auto bytes = from_hex(args.substr(eq + 1));
  if (!n || !bytes || bytes->size() != 4 || *n >= BoardTarget::kRegisters) return kErrorArguments;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes->data(), 4);
  target_.write_register(static_cast<int>(*n), value);
  return "OK";
}

std::optional<std::string> Server::on_read_memory(const std::string& packet) {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  if (!parse_range(packet.substr(1), address, length)) return kErrorArguments;
  // The reply is hex: two characters a byte, within the packet size announced.
  length = std::min<std::uint32_t>(length, kMaxPayload / 2);
  const std::string bytes = target_.read_memory(address, length);
  if (bytes.empty() && length > 0) return kErrorMemory;
  return to_hex(bytes);
}

std::optional<std::string> Server::on_write_memory(const std::string& packet) {
  const std::string args = packet.substr(1);
  const auto colon = args.find(':');
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  if (colon == std::string::npos || !parse_range(args.substr(0, colon), address, length)) {
    return kErrorArguments;
  }
  std::optional<std::string> bytes = args.substr(colon + 1);
  if (packet[0] == 'M') bytes = from_hex(*bytes);
  if (!bytes || bytes->size() != length) return kErrorArguments;
  return target_.write_memory(address, *bytes) ? "OK" : kErrorMemory;
}

std::optional<std::string> Server::on_resume(const std::string& packet) {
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

std::optional<std::string> Server::on_reverse(const std::string& packet) {
  target_.resume(packet == "bs" ? BoardTarget::Motion::kReverseStep
                                : BoardTarget::Motion::kReverseContinue);
  return std::nullopt;
}

std::optional<std::string> Server::on_vcont(const std::string& packet) {
  // The board has one thread: the first action decides.
  std::string action = packet.substr(6, packet.find(';', 6) - 6);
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

std::optional<std::string> Server::on_breakpoint(const std::string& packet) {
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

std::optional<std::string> Server::on_detach(const std::string&) {
  send_packet("OK");
  drop_client("debugger detached");
  return std::nullopt;
}

std::optional<std::string> Server::on_kill(const std::string&) {
  killed_ = true;
  drop_client("debugger killed the board");
  return std::nullopt;
}

std::optional<std::string> Server::on_vkill(const std::string&) {
  // GDB kills before `run` too: the run ends only when it leaves without a new one.
  if (target_.running()) {
    target_.interrupt();
    target_.run(0);
  }
  kill_pending_ = true;
  return "OK";
}

std::optional<std::string> Server::on_vrun(const std::string&) {
  kill_pending_ = false;
  target_.reset();
  return target_.last_stop();
}

std::optional<std::string> Server::on_flash_erase(const std::string& packet) {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  if (!parse_range(packet.substr(12), address, length)) return kErrorArguments;
  return target_.erase_flash(address, length) ? "OK" : kErrorMemory;
}

std::optional<std::string> Server::on_flash_write(const std::string& packet) {
  const auto colon = packet.find(':', 12);
  if (colon == std::string::npos) return kErrorArguments;
  const auto address = parse_hex_number(packet.substr(12, colon - 12));
  if (!address || *address > 0xFFFF'FFFFu) return kErrorArguments;
  return target_.write_memory(static_cast<std::uint32_t>(*address), packet.substr(colon + 1))
             ? "OK"
             : kErrorMemory;
}

std::optional<std::string> Server::on_supported(const std::string& packet) {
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

std::optional<std::string> Server::on_monitor(const std::string& packet) {
  const auto command = from_hex(std::string_view(packet).substr(6));
  if (!command) return kErrorArguments;
  const std::string output = target_.monitor(*command);
  return output.empty() ? "OK" : to_hex(output);
}

// qXfer:object:read:annex:offset,length. A member like every handler of the table.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
std::optional<std::string> Server::on_xfer(const std::string& packet) {
  const auto first = packet.find(':', 6);
  const auto second = first == std::string::npos ? first : packet.find(':', first + 1);
  const auto third = second == std::string::npos ? second : packet.find(':', second + 1);
  if (third == std::string::npos || packet.compare(first + 1, second - first - 1, "read") != 0) {
    return "";
  }
  const std::string object = packet.substr(6, first - 6);
  const std::string annex = packet.substr(second + 1, third - second - 1);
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
  if (!parse_range(packet.substr(third + 1), offset, length)) return kErrorArguments;
  if (offset >= document.size()) return "l";
  length = std::min<std::uint32_t>(length, kMaxPayload - 1);
  const std::string part = document.substr(offset, length);
  return (offset + part.size() >= document.size() ? "l" : "m") + part;
}

}  // namespace sim::gdb
