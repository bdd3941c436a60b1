// An ARM ELF executable as the board's flash receives it: loadable segments by physical
// address, and the symbol table for tests, tools and messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Raised for a file that cannot be the board's image; what() says what is wrong with it.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Segment {
  std::uint32_t address;  // physical (load) address: where the bytes sit in flash
  std::vector<std::uint8_t> bytes;
};

struct Symbol {
  std::uint32_t address;  // functions with the Thumb bit cleared
  std::uint32_t size;
  bool function;
};

struct ElfImage {
  std::string path;
  std::uint32_t entry = 0;
  std::vector<Segment> segments;
  std::map<std::string, Symbol> symbols;

  std::optional<Symbol> find(const std::string& name) const;
  // Like find(), but raises ImageError naming the image and the missing symbol.
  Symbol symbol(const std::string& name) const;
  // The symbol whose [address, address + size) holds `address`, for messages ("in main+0x12").
  std::string describe(std::uint32_t address) const;
};

// Opens `path` and checks its ELF header: a 32-bit little-endian ARM executable with program
// headers. Returns the one-line error ("image 'x.elf' is a 64-bit ELF file, ..."), or nothing
// when the header fits. load_elf() makes the same check.
std::optional<std::string> check_elf_header(const std::string& path);

// Reads an ELF32 little-endian ARM executable. Every loadable segment must lie in flash
// (`flash_base`, `flash_size`) or RAM (`ram_base`, `ram_size`) and at least one in flash.
ElfImage load_elf(const std::string& path, std::uint32_t flash_base, std::uint32_t flash_size,
                  std::uint32_t ram_base, std::uint32_t ram_size);
// The same for a file already read; `path` names it in messages.
ElfImage parse_elf(const std::vector<std::uint8_t>& file, const std::string& path,
                   std::uint32_t flash_base, std::uint32_t flash_size, std::uint32_t ram_base,
                   std::uint32_t ram_size);

}  // namespace sim
