#include "cpu/elf_image.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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

// A firmware for a 64 KiB flash, debug information and all, is a few MiB at most; reading a
// larger file (or a device that never ends) would only eat memory.
constexpr std::size_t kMaxImageFile = 64u << 20;
// Symbols kept for messages and tests: far more than any image of this board has, and a
// bound on what a crafted symbol table can make the loader hold.
constexpr std::size_t kMaxSymbols = 200'000;
constexpr std::size_t kMaxSymbolNameBytes = 32u << 20;

std::vector<std::uint8_t> read_image_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ImageError(path + ": cannot open the image file: " + std::strerror(errno));
  std::vector<std::uint8_t> file;
  std::array<std::uint8_t, 1 << 16> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      throw ImageError(path + ": cannot read the image file: " + std::strerror(error));
    }
    if (got == 0) break;
    if (file.size() + static_cast<std::size_t>(got) > kMaxImageFile) {
      ::close(fd);
      throw ImageError(path + ": the image file is larger than " +
                       std::to_string(kMaxImageFile >> 20) + " MiB, too large to be an image");
    }
    file.insert(file.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return file;
}

// Where an image may put bytes: the board's flash and SRAM.
struct MemoryMap {
  std::uint32_t flash_base;
  std::uint32_t flash_size;
  std::uint32_t ram_base;
  std::uint32_t ram_size;
  bool holds(std::uint32_t address, std::uint64_t size) const {
    return inside(address, size, flash_base, flash_size) ||
           inside(address, size, ram_base, ram_size);
  }
};

struct Extent {
  std::uint64_t start;
  std::uint64_t end;
  unsigned segment;
};

// Two segments that fill the same bytes leave one of them lost, and which one depends on the
// order the loader takes them in.
void check_overlaps(std::vector<Extent> extents, const std::string& path, const char* what) {
  std::stable_sort(extents.begin(), extents.end(),
                   [](const Extent& a, const Extent& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].start < extents[i - 1].end) {
      throw ImageError(path + ": segments " + std::to_string(extents[i - 1].segment) + " and " +
                       std::to_string(extents[i].segment) + " overlap " + what + " at " +
                       hex(static_cast<std::uint32_t>(extents[i].start)));
    }
  }
}

// The PT_LOAD program headers, each checked as the ELF format and the board's memory map
// require: inside the file, no more bytes in the file than in memory, in flash or SRAM both
// where the bytes are loaded (p_paddr) and where the segment lives (p_vaddr, p_memsz), and no
// two of them on the same bytes.
std::vector<Elf32_Phdr> loadable_segments(const std::vector<std::uint8_t>& file,
                                          const Elf32_Ehdr& header, const MemoryMap& map,
                                          const std::string& path) {
  if (header.e_phentsize != sizeof(Elf32_Phdr)) {
    throw ImageError(path + ": program header entries of " + std::to_string(header.e_phentsize) +
                     " bytes, not the " + std::to_string(sizeof(Elf32_Phdr)) + " of an ELF32 file");
  }
  const std::uint64_t table_end =
      std::uint64_t{header.e_phoff} + std::uint64_t{header.e_phnum} * sizeof(Elf32_Phdr);
  if (table_end > file.size()) {
    throw ImageError(path + ": truncated ELF file (" + std::to_string(header.e_phnum) +
                     " program headers at offset " + std::to_string(header.e_phoff) +
                     " run past its end, " + std::to_string(file.size()) + " bytes)");
  }
  std::vector<Elf32_Phdr> loadable;
  std::vector<Extent> loaded;
  std::vector<Extent> placed;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = read_at<Elf32_Phdr>(
        file, std::uint64_t{header.e_phoff} + std::uint64_t{i} * sizeof(Elf32_Phdr), path,
        "a program header");
    if (ph.p_type != PT_LOAD) continue;
    const auto segment_error = [&](const std::string& what) {
      std::string text = path + ": segment " + std::to_string(i) + " at " + hex(ph.p_vaddr);
      text += what;
      return ImageError(text);
    };
    if (ph.p_filesz > ph.p_memsz) {
      throw segment_error(" has more bytes in the file (" + std::to_string(ph.p_filesz) +
                          ") than in memory (" + std::to_string(ph.p_memsz) + ")");
    }
    if (std::uint64_t{ph.p_offset} + ph.p_filesz > file.size()) {
      throw ImageError(path + ": truncated ELF file (a segment lies past its end)");
    }
    if (ph.p_filesz != 0 && !map.holds(ph.p_paddr, ph.p_filesz)) {
      throw ImageError(path + ": segment at " + hex(ph.p_paddr) + " (" +
                       std::to_string(ph.p_filesz) + " bytes) lies outside flash and RAM");
    }
    if (ph.p_memsz != 0 && !map.holds(ph.p_vaddr, ph.p_memsz)) {
      throw segment_error(" needs " + std::to_string(ph.p_memsz) +
                          " bytes of memory, more than flash or RAM has from there");
    }
    if (ph.p_filesz != 0) {
      loaded.push_back({ph.p_paddr, std::uint64_t{ph.p_paddr} + ph.p_filesz, i});
    }
    if (ph.p_memsz != 0) {
      placed.push_back({ph.p_vaddr, std::uint64_t{ph.p_vaddr} + ph.p_memsz, i});
    }
    loadable.push_back(ph);
  }
  check_overlaps(std::move(loaded), path, "where they are loaded");
  check_overlaps(std::move(placed), path, "in memory");
  return loadable;
}

// The section header table, checked before any entry of it is read.
void check_section_table(const std::vector<std::uint8_t>& file, const Elf32_Ehdr& header,
                         const std::string& path) {
  if (header.e_shnum == 0) return;
  if (header.e_shentsize != sizeof(Elf32_Shdr)) {
    throw ImageError(path + ": section header entries of " + std::to_string(header.e_shentsize) +
                     " bytes, not the " + std::to_string(sizeof(Elf32_Shdr)) + " of an ELF32 file");
  }
  if (std::uint64_t{header.e_shoff} + std::uint64_t{header.e_shnum} * sizeof(Elf32_Shdr) >
      file.size()) {
    throw ImageError(path + ": truncated ELF file (the section headers lie past its end)");
  }
}

Elf32_Shdr section(const std::vector<std::uint8_t>& file, const Elf32_Ehdr& header,
                   std::uint32_t index, const std::string& path, const char* what) {
  if (index >= header.e_shnum) {
    throw ImageError(path + ": " + what + " name section " + std::to_string(index) +
                     ", which the file does not have");
  }
  const auto sh = read_at<Elf32_Shdr>(
      file, std::uint64_t{header.e_shoff} + std::uint64_t{index} * sizeof(Elf32_Shdr), path, what);
  if (sh.sh_type != SHT_NOBITS && std::uint64_t{sh.sh_offset} + sh.sh_size > file.size()) {
    throw ImageError(path + ": truncated ELF file (" + what + " lie past its end)");
  }
  return sh;
}

void read_symbols(const std::vector<std::uint8_t>& file, const Elf32_Ehdr& header,
                  const std::string& path, std::map<std::string, Symbol>& symbols) {
  check_section_table(file, header, path);
  std::size_t name_bytes = 0;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const Elf32_Shdr sh = section(file, header, i, path, "the section headers");
    if (sh.sh_type != SHT_SYMTAB) continue;
    if (sh.sh_entsize != sizeof(Elf32_Sym)) {
      throw ImageError(path + ": symbol table entries of " + std::to_string(sh.sh_entsize) +
                       " bytes, not the " + std::to_string(sizeof(Elf32_Sym)) +
                       " of an ELF32 file");
    }
    const Elf32_Shdr strings = section(file, header, sh.sh_link, path, "the symbol names");
    for (std::uint64_t offset = 0; offset + sizeof(Elf32_Sym) <= sh.sh_size;
         offset += sizeof(Elf32_Sym)) {
      const auto sym =
          read_at<Elf32_Sym>(file, std::uint64_t{sh.sh_offset} + offset, path, "a symbol");
      const unsigned type = ELF32_ST_TYPE(sym.st_info);
      if (sym.st_name == 0 || sym.st_shndx == SHN_UNDEF ||
          (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE)) {
        continue;
      }
      // A name ends inside its string table.
      if (strings.sh_type != SHT_STRTAB || sym.st_name >= strings.sh_size) {
        throw ImageError(path + ": truncated ELF symbol names");
      }
      const char* begin = reinterpret_cast<const char*>(file.data() + strings.sh_offset);
      const std::size_t length = strnlen(begin + sym.st_name, strings.sh_size - sym.st_name);
      if (length == strings.sh_size - sym.st_name) {
        throw ImageError(path + ": truncated ELF symbol names");
      }
      const std::string name(begin + sym.st_name, length);
      // Mapping symbols ($t, $d) mark code and data runs, not names.
      if (name.empty() || name[0] == '$') continue;
      const bool function = type == STT_FUNC;
      const Symbol entry{function ? sym.st_value & ~1u : sym.st_value, sym.st_size, function};
      // A global beats a local of the same name.
      if (ELF32_ST_BIND(sym.st_info) == STB_LOCAL && symbols.contains(name)) continue;
      if (!symbols.contains(name)) {
        name_bytes += name.size();
        if (symbols.size() >= kMaxSymbols || name_bytes > kMaxSymbolNameBytes) {
          throw ImageError(path + ": more symbols than an image of this board can have (over " +
                           std::to_string(kMaxSymbols) + ", or over " +
                           std::to_string(kMaxSymbolNameBytes >> 20) + " MiB of names)");
        }
      }
      symbols[name] = entry;
    }
  }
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
  return parse_elf(read_image_file(path), path, flash_base, flash_size, ram_base, ram_size);
}

ElfImage parse_elf(const std::vector<std::uint8_t>& file, const std::string& path,
                   std::uint32_t flash_base, std::uint32_t flash_size, std::uint32_t ram_base,
                   std::uint32_t ram_size) {
  if (const auto problem = header_problem(file.data(), file.size())) {
    throw ImageError(quoted(path) + " " + *problem);
  }
  const auto header = read_at<Elf32_Ehdr>(file, 0, path, "the ELF header");

  ElfImage image;
  image.path = path;
  image.entry = header.e_entry;
  const MemoryMap map{flash_base, flash_size, ram_base, ram_size};
  const std::vector<Elf32_Phdr> loadable = loadable_segments(file, header, map, path);
  bool in_flash = false;
  for (const Elf32_Phdr& ph : loadable) {
    if (ph.p_filesz == 0) continue;
    in_flash = in_flash || inside(ph.p_paddr, ph.p_filesz, flash_base, flash_size);
    Segment segment{ph.p_paddr, {}};
    segment.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    image.segments.push_back(std::move(segment));
  }
  if (!in_flash) throw ImageError(path + ": no loadable segment in flash");
  read_symbols(file, header, path, image.symbols);
  return image;
}

}  // namespace sim
