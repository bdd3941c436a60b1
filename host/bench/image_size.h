// What an image takes of the chip's memories, from its ELF section headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Section {
  std::string name;
  std::uint32_t address;  // where it runs (VMA)
  std::uint32_t size;
  bool in_flash;  // has bytes in the file: programmed into flash (.data as its initial values)
  bool in_ram;    // writable: lives in RAM (.data, .bss)
};

struct ImageSize {
  std::vector<Section> sections;  // allocated sections only, in file order
  std::uint32_t flash_bytes = 0;  // the .text, .rodata and .data sections
  std::uint32_t image_bytes = 0;  // everything programmed into flash: the vectors as well
  std::uint32_t ram_bytes = 0;    // data + bss
};

// Raises std::runtime_error naming the file and what is wrong with it.
ImageSize read_image_size(const std::string& path);

}  // namespace bench
