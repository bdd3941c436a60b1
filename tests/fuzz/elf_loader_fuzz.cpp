// The ELF loader on any bytes: an image is loaded or refused with ImageError, never a crash,
// an overrun or more memory than the file's own size calls for.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  try {
    const sim::ElfImage image =
        sim::parse_elf(file, "fuzz.elf", sim::Cpu::kFlashBase, sim::Cpu::kFlashSize,
                       sim::Cpu::kRamBase, sim::Cpu::kRamSize);
    // What the board would load lies inside its flash and SRAM, as the loader promises.
    for (const sim::Segment& segment : image.segments) {
      const std::uint64_t end = std::uint64_t{segment.address} + segment.bytes.size();
      const bool in_flash = segment.address >= sim::Cpu::kFlashBase &&
                            end <= std::uint64_t{sim::Cpu::kFlashBase} + sim::Cpu::kFlashSize;
      const bool in_ram = segment.address >= sim::Cpu::kRamBase &&
                          end <= std::uint64_t{sim::Cpu::kRamBase} + sim::Cpu::kRamSize;
      if (!in_flash && !in_ram) __builtin_trap();
    }
    for (const auto& entry : image.symbols) (void)image.describe(entry.second.address);
  } catch (const sim::ImageError&) {
  }
  return 0;
}
