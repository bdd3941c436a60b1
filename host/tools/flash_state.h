// --flash-state: the board's flash and option bytes kept in a file from one run to the next,
// so that what the firmware programmed is there at its next start.
#pragma once

#include <optional>
#include <string>

#include "board/board.h"

namespace sim {

// The file holds the 64 KiB of main flash, then the 16 option bytes: nothing else.
inline constexpr std::size_t kFlashStateSize =
    FlashInterface::kFlashSize + FlashInterface::kOptionBytes;

// Loads `path` into the board and powers it up; a missing file is created from the board's
// flash as the image left it. Returns the one-line error.
std::optional<std::string> load_flash_state(Board& board, const std::string& path);
// Writes the board's flash and option bytes to `path` (through a new file renamed over it,
// so that an interrupted write leaves the old one). Returns the one-line error.
std::optional<std::string> save_flash_state(const Board& board, const std::string& path);

}  // namespace sim
