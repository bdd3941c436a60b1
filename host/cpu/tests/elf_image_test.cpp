/*
 * Checks the ELF loader from both sides: a table of unusable files that must each raise ImageError
 * with a telling message, and a real firmware image whose symbols and vector table must come out
 * right. The table's files are written while its values are evaluated, before a test body runs,
 * and the tests then read them back by path. The ones made by write_elf each differ in one
 * argument from an ARM executable placed in flash, so each reaches one particular check of the
 * loader.
 */
#include "cpu/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "cpu/cpu.h"
#include "cpu/tests/tiny_rig.h"

namespace sim {
namespace {

// Every test runs in a process of its own, and each process writes these files when it starts:
// a name of its own keeps one from truncating a file that another is reading.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "quorel_elf_" + std::to_string(::getpid()) + "_" + name;
}

ElfImage load(const std::string& path) {
  return load_elf(path, Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize);
}

// A minimal ELF32 file: one loadable segment of 4 bytes at `paddr`.
std::string write_elf(const std::string& name, std::uint8_t elf_class, std::uint16_t machine,
                      std::uint16_t type, std::uint32_t paddr) {
  // 52 header bytes, 32 for the program header and 4 of content, 88 in all. The content is never
  // filled in, so the segment loads as zeros.
  std::vector<std::uint8_t> bytes(sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) + 4, 0);
  Elf32_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = elf_class;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = type;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf32_Ehdr);
  header.e_ehsize = sizeof(Elf32_Ehdr);
  header.e_phentsize = sizeof(Elf32_Phdr);
  header.e_phnum = 1;
  Elf32_Phdr segment{};
  segment.p_type = PT_LOAD;
  // The content follows both headers, at offset 84. Equal file and memory sizes leave no tail to
  // be zero-filled.
  segment.p_offset = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
  segment.p_vaddr = paddr;
  segment.p_paddr = paddr;
  segment.p_filesz = 4;
  segment.p_memsz = 4;
  std::memcpy(bytes.data(), &header, sizeof header);
  std::memcpy(bytes.data() + sizeof header, &segment, sizeof segment);
  std::string path = temp_path(name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is handed out.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

struct BadImage {
  const char* name;
  std::string path;
  const char* message;
};

class RejectedImage : public ::testing::TestWithParam<BadImage> {};

// A load that succeeds fails through FAIL, and an exception of another type escapes to the
// framework, which fails the test too. The text must give both the reason and the path.
TEST_P(RejectedImage, SaysWhatIsWrong) {
  const BadImage& bad = GetParam();
  try {
    load(bad.path);
    FAIL() << "loaded " << bad.path;
  } catch (const ImageError& error) {
    EXPECT_NE(std::string(error.what()).find(bad.message), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(bad.path), std::string::npos) << error.what();
  }
}

std::string text_file() {
  std::string path = temp_path("not_an_image.txt");
  std::ofstream(path) << "led_1_on\r\n";
  return path;
}

// The last argument makes each case's name part of the test name, so names must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Elf, RejectedImage,
    ::testing::Values(
        BadImage{"missing", "/nonexistent/quorel.elf", "cannot open"},
        BadImage{"text", text_file(), "not an ELF file"},
        BadImage{"elf64", write_elf("elf64", ELFCLASS64, EM_ARM, ET_EXEC, 0x0800'0000),
                 "not a 32-bit ELF file"},
        BadImage{"x86", write_elf("x86", ELFCLASS32, EM_386, ET_EXEC, 0x0800'0000),
                 "not an ARM image"},
        BadImage{"object", write_elf("object", ELFCLASS32, EM_ARM, ET_REL, 0x0800'0000),
                 "not an executable"},
        BadImage{"ram_only", write_elf("ram_only", ELFCLASS32, EM_ARM, ET_EXEC, 0x2000'0000),
                 "no loadable segment in flash"},
        BadImage{"elsewhere", write_elf("elsewhere", ELFCLASS32, EM_ARM, ET_EXEC, 0x6000'0000),
                 "outside flash and RAM"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Elf, LoadsSegmentsAndSymbolsOfARealImage) {
  const ElfImage image = load(testing::tiny_image_path("cpu_exceptions"));
  const Symbol handler = image.symbol("IRQ0_Handler");
  EXPECT_TRUE(handler.function);
  EXPECT_EQ(handler.address & 1u, 0u) << "function addresses have the Thumb bit cleared";
  const Symbol log = image.symbol("g_log");
  EXPECT_FALSE(log.function);
  EXPECT_EQ(log.size, 64u * 4);

  // The vector table in flash points at the handler with the Thumb bit set.
  testing::LineBus bus;
  // Nothing runs here. A test that ran stores to the bus would first have to set bus.cpu, which
  // bus_write dereferences.
  Cpu cpu(bus);
  cpu.load(image);
  // Interrupt 0 is exception 16 and entries are 4 bytes, so its vector is at offset 64.
  EXPECT_EQ(cpu.read_word(Cpu::kFlashBase + 4 * 16), handler.address | 1u);
  EXPECT_EQ(cpu.read_word(4 * 16), handler.address | 1u) << "flash is aliased at 0";
  EXPECT_EQ(image.describe(handler.address + 2), "IRQ0_Handler+0x2");
  EXPECT_THROW(image.symbol("no_such_symbol"), ImageError);
}

}  // namespace
}  // namespace sim
