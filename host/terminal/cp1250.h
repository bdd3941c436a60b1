// Windows-1250 text, as the firmware's help text is stored, shown on a UTF-8 terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// The Unicode code point of one Windows-1250 byte; the five bytes the code page leaves
// undefined (0x81, 0x83, 0x88, 0x90, 0x98) give U+FFFD, the replacement character.
char32_t cp1250_code_point(std::uint8_t byte);

// Appends the UTF-8 form of one Windows-1250 byte. Bytes below 0x80, control codes
// included, pass unchanged, so a byte stream can be converted one byte at a time.
void append_cp1250_as_utf8(std::uint8_t byte, std::string& out);

std::string cp1250_to_utf8(std::string_view text);

// Appends one Windows-1250 byte as ASCII, for a terminal whose locale is not UTF-8: letters
// lose their marks (ł to l, Ś to S), other signs become their nearest ASCII sign, and bytes
// below 0x80 pass unchanged.
void append_cp1250_as_ascii(std::uint8_t byte, std::string& out);

}  // namespace sim
