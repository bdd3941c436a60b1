// Program and section headers that a broken or hostile file gets wrong: each crafted image is
// refused with one line naming what is wrong, and none makes the loader hold more memory than
// the file itself.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "cpu/elf_image.h"

namespace sim {
namespace {

// An ELF32 ARM executable laid out as: header, program headers, payload, section headers.
// Offsets in `segments` and `sections` count from the payload's start.
struct CraftedElf {
  std::uint16_t phentsize = sizeof(Elf32_Phdr);
  std::optional<std::uint16_t> phnum;  // the program header count, when not segments.size()
  std::uint16_t shentsize = sizeof(Elf32_Shdr);
  std::optional<std::uint32_t> shoff;  // where the section headers are said to be
  std::vector<Elf32_Phdr> segments;
  std::vector<Elf32_Shdr> sections;
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(0x40, 0);

  std::vector<std::uint8_t> bytes() const {
    const auto payload_at =
        static_cast<std::uint32_t>(sizeof(Elf32_Ehdr) + segments.size() * sizeof(Elf32_Phdr));
    const auto sections_at = static_cast<std::uint32_t>(payload_at + payload.size());
    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_machine = EM_ARM;
    header.e_version = EV_CURRENT;
    header.e_entry = 0x0800'0009;
    header.e_phoff = sizeof(Elf32_Ehdr);
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phentsize = phentsize;
    header.e_phnum = phnum.value_or(static_cast<std::uint16_t>(segments.size()));
    header.e_shentsize = shentsize;
    header.e_shnum = static_cast<std::uint16_t>(sections.size());
    header.e_shoff = sections.empty() ? 0 : shoff.value_or(sections_at);
    std::vector<std::uint8_t> out(sizeof header);
    std::memcpy(out.data(), &header, sizeof header);
    const auto append = [&out](const void* data, std::size_t size) {
      const auto* begin = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), begin, begin + size);
    };
    for (Elf32_Phdr ph : segments) {
      ph.p_offset += payload_at;
      append(&ph, sizeof ph);
    }
    append(payload.data(), payload.size());
    for (Elf32_Shdr sh : sections) {
      if (sh.sh_type != SHT_NULL) sh.sh_offset += payload_at;
      append(&sh, sizeof sh);
    }
    return out;
  }
};

Elf32_Phdr segment(std::uint32_t vaddr, std::uint32_t paddr, std::uint32_t offset,
                   std::uint32_t filesz, std::uint32_t memsz) {
  Elf32_Phdr ph{};
  ph.p_type = PT_LOAD;
  ph.p_offset = offset;
  ph.p_vaddr = vaddr;
  ph.p_paddr = paddr;
  ph.p_filesz = filesz;
  ph.p_memsz = memsz;
  return ph;
}

Elf32_Phdr flash(std::uint32_t address, std::uint32_t size, std::uint32_t offset = 0) {
  return segment(address, address, offset, size, size);
}

// A vector table and code in flash, and initialised data in SRAM loaded from after it.
CraftedElf good_image() {
  CraftedElf elf;
  elf.segments = {flash(0x0800'0000, 0x20), segment(0x2000'0000, 0x0800'0020, 0x20, 0x10, 0x300)};
  return elf;
}

// A symbol table of one symbol named at `name` in a string table of `strings`.
CraftedElf with_symbol(std::uint32_t entsize, std::uint32_t name, const std::string& strings) {
  CraftedElf elf = good_image();
  const std::uint32_t symtab_at = 0x30;
  const auto strtab_at = static_cast<std::uint32_t>(symtab_at + sizeof(Elf32_Sym));
  Elf32_Sym sym{};
  sym.st_name = name;
  sym.st_value = 0x0800'0009;
  sym.st_size = 4;
  sym.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_FUNC);
  sym.st_shndx = 1;
  elf.payload.resize(strtab_at + strings.size());
  std::memcpy(elf.payload.data() + symtab_at, &sym, sizeof sym);
  std::memcpy(elf.payload.data() + strtab_at, strings.data(), strings.size());
  Elf32_Shdr none{};
  Elf32_Shdr symtab{};
  symtab.sh_type = SHT_SYMTAB;
  symtab.sh_offset = symtab_at;
  symtab.sh_size = sizeof(Elf32_Sym);
  symtab.sh_link = 2;
  symtab.sh_entsize = entsize;
  Elf32_Shdr strtab{};
  strtab.sh_type = SHT_STRTAB;
  strtab.sh_offset = strtab_at;
  strtab.sh_size = static_cast<std::uint32_t>(strings.size());
  elf.sections = {none, symtab, strtab};
  return elf;
}

std::string write_file(const std::string& name, const CraftedElf& elf) {
  std::string path =
      ::testing::TempDir() + "quorel_layout_" + std::to_string(::getpid()) + "_" + name + ".elf";
  const std::vector<std::uint8_t> bytes = elf.bytes();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

ElfImage load(const std::string& path) {
  return load_elf(path, Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize);
}

TEST(ElfLayout, LoadsDataAfterCodeAndItsZeroedTail) {
  const ElfImage image = load(write_file("good", good_image()));
  ASSERT_EQ(image.segments.size(), 2u);
  EXPECT_EQ(image.segments[1].address, 0x0800'0020u) << "data is loaded where it is stored";
  EXPECT_EQ(image.segments[1].bytes.size(), 0x10u) << "only the file's bytes, not p_memsz";
  const ElfImage named =
      load(write_file("named", with_symbol(sizeof(Elf32_Sym), 1, std::string("\0main\0", 6))));
  EXPECT_EQ(named.symbol("main").address, 0x0800'0008u);
}

struct BadLayout {
  const char* name;
  std::function<CraftedElf()> craft;
  const char* message;
  friend void PrintTo(const BadLayout& bad, std::ostream* out) { *out << bad.name; }
};

class RefusedLayout : public ::testing::TestWithParam<BadLayout> {};

TEST_P(RefusedLayout, SaysWhatIsWrongOnOneLine) {
  const BadLayout& bad = GetParam();
  const std::string path = write_file(bad.name, bad.craft());
  try {
    const ElfImage image = load(path);
    FAIL() << "loaded " << image.segments.size() << " segments";
  } catch (const ImageError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find(bad.message), std::string::npos) << what;
    EXPECT_EQ(what.rfind(path, 0), 0u) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Elf, RefusedLayout,
    ::testing::Values(
        // One header read 65,535 times over: a 71 KB file once made the loader keep 4 GB.
        BadLayout{"entries_of_no_size",
                  [] {
                    CraftedElf elf;
                    elf.segments = {flash(0x0800'0000, 0x40)};
                    elf.phentsize = 0;
                    elf.phnum = 65535;
                    return elf;
                  },
                  "program header entries of 0 bytes, not the 32"},
        BadLayout{"count_past_the_end",
                  [] {
                    CraftedElf elf;
                    elf.segments = {flash(0x0800'0000, 0x40)};
                    elf.phnum = 65535;
                    return elf;
                  },
                  "65535 program headers at offset 52 run past its end"},
        BadLayout{"repeated_segment",
                  [] {
                    CraftedElf elf;
                    elf.segments = {flash(0x0800'0000, 0x40), flash(0x0800'0000, 0x40),
                                    flash(0x0800'0000, 0x40)};
                    return elf;
                  },
                  "segments 0 and 1 overlap where they are loaded at 0x8000000"},
        BadLayout{"overlapping_in_flash",
                  [] {
                    CraftedElf elf;
                    elf.segments = {flash(0x0800'0000, 0x20), flash(0x0800'0010, 0x20, 0x20)};
                    return elf;
                  },
                  "segments 0 and 1 overlap where they are loaded at 0x8000010"},
        BadLayout{"overlapping_in_ram",
                  [] {
                    CraftedElf elf = good_image();
                    elf.segments.push_back(segment(0x2000'0100, 0x0800'0030, 0x30, 0x10, 0x10));
                    return elf;
                  },
                  "segments 1 and 2 overlap in memory at 0x20000100"},
        BadLayout{"more_in_file_than_memory",
                  [] {
                    CraftedElf elf = good_image();
                    elf.segments[1].p_memsz = 0x8;
                    return elf;
                  },
                  "segment 1 at 0x20000000 has more bytes in the file (16) than in memory (8)"},
        BadLayout{"four_gigabytes_of_memory",
                  [] {
                    CraftedElf elf = good_image();
                    elf.segments[1].p_memsz = 0xFFFF'FFFF;
                    return elf;
                  },
                  "segment 1 at 0x20000000 needs 4294967295 bytes of memory"},
        BadLayout{"zeroed_tail_past_ram",
                  [] {
                    CraftedElf elf = good_image();
                    elf.segments.push_back(segment(0x2000'4F00, 0x2000'4F00, 0, 0, 0x200));
                    return elf;
                  },
                  "segment 2 at 0x20004f00 needs 512 bytes of memory"},
        BadLayout{"code_past_flash",
                  [] {
                    CraftedElf elf = good_image();
                    elf.segments[0].p_memsz = 0x1'0001;
                    return elf;
                  },
                  "segment 0 at 0x8000000 needs 65537 bytes of memory"},
        BadLayout{"section_entries_of_no_size",
                  [] {
                    CraftedElf elf = with_symbol(sizeof(Elf32_Sym), 1, std::string("\0main\0", 6));
                    elf.shentsize = 0;
                    return elf;
                  },
                  "section header entries of 0 bytes, not the 40"},
        BadLayout{"sections_past_the_end",
                  [] {
                    CraftedElf elf = with_symbol(sizeof(Elf32_Sym), 1, std::string("\0main\0", 6));
                    elf.shoff = 0x7000'0000;
                    return elf;
                  },
                  "the section headers lie past its end"},
        BadLayout{"symbols_of_one_byte",
                  [] { return with_symbol(1, 1, std::string("\0main\0", 6)); },
                  "symbol table entries of 1 bytes, not the 16"},
        BadLayout{"name_past_its_table",
                  [] { return with_symbol(sizeof(Elf32_Sym), 1, std::string("\0main", 5)); },
                  "truncated ELF symbol names"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace sim
