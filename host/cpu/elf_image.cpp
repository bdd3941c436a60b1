#include "cpu/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace sim {

namespace {

template <typename T>
T read_at(const std::vector<std::uint8_t>& file, std::uint64_t offset, const std::string& path,
          const char* what) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    throw ImageError(path + ": truncated ELF file (" + what + " lies past its end)");
  }
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

std::string hex(std::uint32_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// What is wrong with the file's first bytes, after "image 'path' "; nothing when they are
// the header of a 32-bit little-endian ARM executable with program headers.
std::optional<std::string> header_problem(const std::uint8_t* bytes, std::size_t size) {
  if (size < SELFMAG || std::memcmp(bytes, ELFMAG, SELFMAG) != 0) return "is not an ELF file";
  if (size < sizeof(Elf32_Ehdr)) return "is a truncated ELF file";
  if (bytes[EI_CLASS] != ELFCLASS32) {
    return "is a 64-bit ELF file, not a 32-bit ELF file for ARM";
  }
  if (bytes[EI_DATA] != ELFDATA2LSB) {
    return "is a big-endian ELF file, not a little-endian ARM image";
  }
  Elf32_Ehdr header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.e_machine != EM_ARM) {
    return "is not an ARM image: an ELF file for machine " + std::to_string(header.e_machine) +
           ", not for ARM";
  }
  if (header.e_type != ET_EXEC) {
    return "is an ARM ELF file of type " + std::to_string(header.e_type) +
           ", not an executable image";
  }
  if (header.e_phnum == 0) return "has no program headers to load";
  return std::nullopt;
}

std::string quoted(const std::string& path) {
  return "image '" + path + "'";
}

bool inside(std::uint32_t address, std::uint64_t size, std::uint32_t base, std::uint32_t length) {
  return address >= base && address - base <= length && size <= length - (address - base);
}

}  // namespace

std::optional<Symbol> ElfImage::find(const std::string& name) const {
  const auto it = symbols.find(name);
  if (it == symbols.end()) return std::nullopt;
  return it->second;
}

Symbol ElfImage::symbol(const std::string& name) const {
  if (const auto found = find(name)) return *found;
  throw ImageError(path + ": no symbol '" + name + "' in the image");
}

std::string ElfImage::describe(std::uint32_t address) const {
  for (const auto& [name, sym] : symbols) {
    if (sym.size != 0 && address >= sym.address && address - sym.address < sym.size) {
      const std::uint32_t offset = address - sym.address;
      return offset == 0 ? name : name + "+" + hex(offset);
    }
  }
  return hex(address);
}

std::optional<std::string> check_elf_header(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + quoted(path) + ": " + std::strerror(errno);
  std::array<std::uint8_t, sizeof(Elf32_Ehdr)> header{};
  const ssize_t got = ::read(fd, header.data(), header.size());
  const int read_errno = errno;
  ::close(fd);
  if (got < 0) return "cannot read " + quoted(path) + ": " + std::strerror(read_errno);
  if (auto problem = header_problem(header.data(), static_cast<std::size_t>(got))) {
    return quoted(path) + " " + *problem;
  }
  return std::nullopt;
}

ElfImage load_elf(const std::string& path, std::uint32_t flash_base, std::uint32_t flash_size,
                  std::uint32_t ram_base, std::uint32_t ram_size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ImageError(path + ": cannot open the image file");
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  if (in.bad()) throw ImageError(path + ": cannot read the image file");
  if (const auto problem = header_problem(file.data(), file.size())) {
    throw ImageError(quoted(path) + " " + *problem);
  }
  const auto header = read_at<Elf32_Ehdr>(file, 0, path, "the ELF header");

  ElfImage image;
  image.path = path;
  image.entry = header.e_entry;

  bool in_flash = false;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = read_at<Elf32_Phdr>(
        file, std::uint64_t{header.e_phoff} + std::uint64_t{i} * header.e_phentsize, path,
        "a program header");
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (std::uint64_t{ph.p_offset} + ph.p_filesz > file.size()) {
      throw ImageError(path + ": truncated ELF file (a segment lies past its end)");
    }
    if (inside(ph.p_paddr, ph.p_filesz, flash_base, flash_size)) {
      in_flash = true;
    } else if (!inside(ph.p_paddr, ph.p_filesz, ram_base, ram_size)) {
      throw ImageError(path + ": segment at " + hex(ph.p_paddr) + " (" +
                       std::to_string(ph.p_filesz) + " bytes) lies outside flash and RAM");
    }
    Segment segment{ph.p_paddr, {}};
    segment.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    image.segments.push_back(std::move(segment));
  }
  if (!in_flash) throw ImageError(path + ": no loadable segment in flash");

  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto sh = read_at<Elf32_Shdr>(
        file, std::uint64_t{header.e_shoff} + std::uint64_t{i} * header.e_shentsize, path,
        "a section header");
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    const auto strings = read_at<Elf32_Shdr>(
        file, std::uint64_t{header.e_shoff} + std::uint64_t{sh.sh_link} * header.e_shentsize, path,
        "the symbol names");
    for (std::uint64_t offset = 0; offset + sizeof(Elf32_Sym) <= sh.sh_size;
         offset += sh.sh_entsize) {
      const auto sym =
          read_at<Elf32_Sym>(file, std::uint64_t{sh.sh_offset} + offset, path, "a symbol");
      const unsigned type = ELF32_ST_TYPE(sym.st_info);
      if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF ||
          (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)) {
        continue;
      }
      const std::uint64_t name_at = std::uint64_t{strings.sh_offset} + sym.st_name;
      if (name_at >= file.size()) throw ImageError(path + ": truncated ELF symbol names");
      const char* begin = reinterpret_cast<const char*>(file.data() + name_at);
      const std::string name(begin, strnlen(begin, file.size() - name_at));
      // Mapping symbols ($t, $d) mark code and data runs, not names.
      if (name.empty() || name[0] == '$') continue;
      const bool function = type == STT_FUNC;
      const Symbol entry{function ? sym.st_value & ~1u : sym.st_value, sym.st_size, function};
      // A global beats a local of the same name.
      if (ELF32_ST_BIND(sym.st_info) != STB_LOCAL || !image.symbols.contains(name)) {
        image.symbols[name] = entry;
      }
    }
  }
  return image;
}

}  // namespace sim
