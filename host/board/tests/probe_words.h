// What a probe image left in SRAM: the word at `address`, or word `index` of the array named
// `symbol`; 0xDEAD'BEEF where nothing can be read, which no probe stores as a result.
#pragma once

#include <cstdint>

#include "board/board.h"

namespace sim {

inline std::uint32_t probe_word_at(const Board& board, std::uint32_t address) {
  return board.cpu().read_word(address).value_or(0xDEAD'BEEF);
}

inline std::uint32_t probe_word(const Board& board, const char* symbol, unsigned index = 0) {
  return probe_word_at(board, board.image().symbol(symbol).address + 4 * index);
}

}  // namespace sim
