// The view's wire format (JSON over the WebSocket) and the checks on who may talk to it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/exchange.h"

namespace web {

// Only the page the server itself serves may reach it: a Host header naming another name
// (a site whose name was made to resolve to 127.0.0.1) or an Origin of another site is
// refused, so that no web page can drive the board through the user's browser.
bool host_allowed(std::string_view host, std::uint16_t port);
bool origin_allowed(std::string_view origin, std::uint16_t port);

// "main.cpp:42" for an address, or "" when the image has no line there.
using SourceLookup = std::function<std::string(std::uint32_t pc)>;

// One message for the page: the status, and the events when there are any. Times in
// nanoseconds since the session's start.
std::string to_json(const Batch& batch, const Status& status, const SourceLookup& source);

// A command from the page, e.g. {"do":"reset"}, {"keys":[108,13,10]}, {"speed":0},
// {"crystal":false}, {"link":{"bit_errors":0.5,"wire":"pa3","drop_bytes":0,"baud_offset":0}}.
// Raises std::invalid_argument with what is wrong.
Command parse_command(std::string_view text);

}  // namespace web
