// What a probe image left in SRAM: word `index` of the array named `symbol`, or 0xDEAD'BEEF
// where nothing can be read, which no probe stores as a result.
#pragma once

#include <cstdint>

#include "board/board.h"

namespace sim {

inline std::uint32_t probe_word(const Board& board, const char* symbol, unsigned index = 0) {
  const std::uint32_t address = board.image().symbol(symbol).address + 4 * index;
  return board.cpu().read_word(address).value_or(0xDEAD'BEEF);
}

}  // namespace sim
