/*
 * Reads a whole ELF file into memory, checks that it is a 32-bit ARM image with section headers,
 * and walks those headers to total its flash and RAM use. Headers are copied out through read_at,
 * whose bounds check turns a short file into an exception. Section names are looked up in the
 * string table section that the file header points to.
 */
#include "bench/image_size.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bench {

namespace {

template <typename T>
T read_at(const std::vector<char>& file, std::uint64_t offset, const std::string& path) {
  // The offset is tested first so that the subtraction cannot wrap: in a 100-byte file, offset 104
  // is refused before 100 - 104 is computed.
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    throw std::runtime_error(path + ": truncated ELF file");
  }
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

}  // namespace

ImageSize read_image_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open the image file");
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS32) {
    throw std::runtime_error(path + ": not a 32-bit ELF file");
  }
  const auto header = read_at<Elf32_Ehdr>(file, 0, path);
  if (header.e_machine != EM_ARM) throw std::runtime_error(path + ": not an ARM image");
  if (header.e_shentsize != sizeof(Elf32_Shdr) || header.e_shnum == 0) {
    throw std::runtime_error(path + ": no section headers (a stripped image has no sizes)");
  }
  const auto names_header = read_at<Elf32_Shdr>(
      file, header.e_shoff + std::uint64_t{header.e_shstrndx} * sizeof(Elf32_Shdr), path);

  ImageSize size;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto sh = read_at<Elf32_Shdr>(file, header.e_shoff + i * sizeof(Elf32_Shdr), path);
    if ((sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_size == 0) continue;
    const std::uint64_t name_at = std::uint64_t{names_header.sh_offset} + sh.sh_name;
    if (name_at >= file.size()) throw std::runtime_error(path + ": bad section name offset");
    Section section;
    // The length is capped by the bytes left in the file, so a name without a terminator cannot be
    // read past the buffer.
    section.name =
        std::string(file.data() + name_at, strnlen(file.data() + name_at, file.size() - name_at));
    section.address = sh.sh_addr;
    section.size = sh.sh_size;
    section.in_flash = sh.sh_type != SHT_NOBITS;
    section.in_ram = (sh.sh_flags & SHF_WRITE) != 0;
    // The totals overlap on purpose of the flags: a 16-byte .data adds 16 to image_bytes,
    // flash_bytes and ram_bytes, while a .bss adds to ram_bytes alone.
    if (section.in_flash) size.image_bytes += section.size;
    if (section.name == ".text" || section.name == ".rodata" || section.name == ".data") {
      size.flash_bytes += section.size;
    }
    if (section.in_ram) size.ram_bytes += section.size;
    size.sections.push_back(section);
  }
  return size;
}

}  // namespace bench
