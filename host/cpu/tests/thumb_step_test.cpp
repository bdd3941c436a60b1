#include "cpu/thumb_step.h"

#include "cpu/thumb.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <random>
#include <vector>

namespace sim::thumb {
namespace {

constexpr std::uint32_t kFlash = 0x0800'0000;
constexpr std::uint32_t kRam = 0x2000'0000;
constexpr std::uint32_t kRamSize = 0x1000;

// The same instructions on the engine the board's core runs, one at a time.
class Reference {
 public:
  // The engine keeps raw pointers into both vectors, so they must never be resized while it is
  // open. Mapped sizes have to be multiples of the 4 KiB page, which both are. The model is chosen
  // before the mapping because the engine can no longer change it once it has been initialised.
  Reference() : flash_(0x1000, 0), ram_(kRamSize, 0) {
    uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_);
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
    uc_mem_map_ptr(uc_, kFlash, flash_.size(), UC_PROT_READ | UC_PROT_EXEC, flash_.data());
    uc_mem_map_ptr(uc_, kRam, ram_.size(), UC_PROT_ALL, ram_.data());
  }
  // The engine is closed here, before the vectors it points into are destroyed as members.
  ~Reference() { uc_close(uc_); }
  // A copy would close the same engine handle twice and leave it mapped to the other object's
  // buffers.
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  std::vector<std::uint8_t>& ram() { return ram_; }
  const std::vector<std::uint8_t>& flash() const { return flash_; }

  // Runs `op` at `address` from `core`; false when the engine faults.
  bool run(std::uint16_t op, std::uint32_t address, Core& core) {
    const std::uint16_t code[] = {op};
    return run(code, address, core);
  }
  // The same for an instruction of one or two halfwords.
  template <std::size_t N>
  bool run(const std::uint16_t (&code)[N], std::uint32_t address, Core& core) {
    std::memcpy(flash_.data() + (address - kFlash), code, sizeof code);
    const std::uint16_t stay = 0xE7FE;  // b .
    std::memcpy(flash_.data() + (address - kFlash) + sizeof code, &stay, 2);
    uc_ctl_remove_cache(uc_, std::uint64_t{address}, std::uint64_t{address} + sizeof code + 2);
    static const int ids[16] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
        UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
        UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_APSR_NZCV};
    std::uint32_t values[16];
    void* pointers[16];
    for (int i = 0; i < 15; ++i) values[i] = core.r[static_cast<std::size_t>(i)];
    values[15] = core.flags;
    for (int i = 0; i < 16; ++i) pointers[i] = &values[i];
    uc_reg_write_batch(uc_, const_cast<int*>(ids), pointers, 16);
    if (uc_emu_start(uc_, address | 1u, 0xFFFF'FFFE, 0, 1) != UC_ERR_OK) return false;
    uc_reg_read_batch(uc_, const_cast<int*>(ids), pointers, 16);
    for (int i = 0; i < 15; ++i) core.r[static_cast<std::size_t>(i)] = values[i];
    core.flags = values[15] & 0xF000'0000u;
    return true;
  }

 private:
  uc_engine* uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> ram_;
};

class Plain : public Memory {
 public:
  Plain(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& ram)
      : flash_(flash), ram_(ram) {}
  bool read(std::uint32_t address, void* out, std::uint32_t size) const override {
    if (address >= kRam && address + size <= kRam + kRamSize) {
      std::memcpy(out, ram_.data() + (address - kRam), size);
      return true;
    }
    if (address >= kFlash && address + size <= kFlash + flash_.size()) {
      std::memcpy(out, flash_.data() + (address - kFlash), size);
      return true;
    }
    return false;
  }
  bool writable(std::uint32_t address, std::uint32_t size) const override {
    return address >= kRam && address + size <= kRam + kRamSize;
  }

 private:
  const std::vector<std::uint8_t>& flash_;
  const std::vector<std::uint8_t>& ram_;
};

struct Form {
  const char* name;
  std::uint16_t base;
  std::uint16_t variable;  // the bits drawn at random
  bool loads;              // base registers point into RAM, SP too (loads and stores)
};

// Every form the stepper takes, with its operand fields drawn at random.
const Form kForms[] = {
    {"LSLS/LSRS/ASRS #imm", 0x0000, 0x17FF, false},
    {"ADDS/SUBS reg, imm3", 0x1800, 0x07FF, false},
    {"MOVS/CMP/ADDS/SUBS #imm8", 0x2000, 0x1FFF, false},
    {"ANDS EORS", 0x4000, 0x007F, false},
    {"ADCS SBCS", 0x4140, 0x007F, false},
    {"TST RSBS CMP CMN", 0x4200, 0x00FF, false},
    {"ORRS MULS BICS MVNS", 0x4300, 0x00FF, false},
    {"ADD CMP MOV high", 0x4400, 0x02FF, false},
    {"LDR literal", 0x4800, 0x07FF, true},
    {"LDR LDRH LDRB LDRSB LDRSH reg", 0x5600, 0x03FF, true},
    {"LDR LDRB #imm", 0x6800, 0x17FF, true},
    {"LDRH #imm", 0x8800, 0x07FF, true},
    {"LDR SP-relative", 0x9800, 0x07FF, true},
    {"STR STRH STRB reg", 0x5000, 0x07FF, true},
    {"STR STRB #imm", 0x6000, 0x17FF, true},
    {"STRH #imm", 0x8000, 0x07FF, true},
    {"STR SP-relative", 0x9000, 0x07FF, true},
    {"ADR, ADD Rd, SP", 0xA000, 0x0FFF, false},
    {"ADD/SUB SP", 0xB000, 0x00FF, false},
    {"SXTH SXTB UXTH UXTB", 0xB200, 0x00FF, false},
};

TEST(ThumbStep, StepsEachFormAsTheEngineRunsIt) {
  Reference engine;
  std::mt19937 engine_random(7);
  const auto random = [&engine_random] { return static_cast<std::uint32_t>(engine_random()); };
  for (std::uint8_t& byte : engine.ram()) byte = static_cast<std::uint8_t>(random());
  const Plain memory(engine.flash(), engine.ram());
  int compared = 0;
  for (const Form& form : kForms) {
    for (int trial = 0; trial < 400; ++trial) {
      std::uint16_t op = static_cast<std::uint16_t>(form.base | (random() & form.variable));
      if ((op & 0xFF00) == 0x4700) continue;  // BX
      Core core;
      for (auto& r : core.r) {
        // Small values and edge values, as well as any, so that carries and overflows occur.
        const std::uint32_t pick = random() % 4;
        r = pick == 0 ? random() % 4 : pick == 1 ? 0x7FFF'FFFFu + random() % 3 : random();
        if (form.loads) r = kRam + 4 * (random() % 64);
      }
      core.r[13] = (form.loads ? kRam + 0x400 : core.r[13]) & ~3u;
      core.flags = static_cast<std::uint32_t>(random()) & 0xF000'0000u;
      const std::uint32_t address = kFlash + 2 * (random() % 512);
      Core stepped = core;
      const std::uint16_t code[1] = {op};
      Stores stores;
      if (!step_straight(code, address, 1, stepped, memory, &stores)) {
        EXPECT_EQ(stepped, core) << form.name << " left the core changed when it gave up";
        continue;
      }
      // The stores handed back, made as the core's own would be.
      std::vector<std::uint8_t> expected = engine.ram();
      for (std::size_t i = 0; i < stores.count; ++i) {
        const Stores::Store& st = stores.list[i];
        for (std::uint32_t b = 0; b < st.size; ++b) {
          expected[st.address - kRam + b] = static_cast<std::uint8_t>(st.value >> (8 * b));
        }
      }
      Core run = core;
      ASSERT_TRUE(engine.run(op, address, run)) << std::hex << op;
      EXPECT_EQ(stepped, run) << form.name << ": 0x" << std::hex << op;
      EXPECT_EQ(expected, engine.ram()) << form.name << ": 0x" << std::hex << op;
      ++compared;
    }
  }
  EXPECT_GT(compared, 5000) << "most forms were stepped, not handed back";
}

TEST(ThumbStep, HandsBackWhatItDoesNotStep) {
  const std::vector<std::uint8_t> ram(kRamSize, 0);
  const std::vector<std::uint8_t> flash;
  const Plain memory(flash, ram);
  struct Case {
    const char* what;
    std::vector<std::uint16_t> code;
  };
  // The store comes second on purpose: the MOVS before it can be stepped, yet r0 must come back
  // unchanged, so a refusal covers the whole run and not just the instruction that caused it.
  const Case cases[] = {
      {"a store", {0x2001, 0x6008}},               // movs r0, #1; str r0, [r1]
      {"a 32-bit instruction", {0xF04F, 0x0000}},  // mov.w r0, #0
      {"a shift by a register", {0x4088}},         // lsls r0, r1
      {"an IT instruction", {0xBF08}},             // it eq
      {"a push", {0xB500}},
      {"a branch", {0xD0FE}},
      {"a load outside memory", {0x6808}},  // ldr r0, [r1] with r1 = 0
      {"an unaligned load", {0x8808}},      // ldrh r0, [r1] with r1 odd
  };
  for (const Case& c : cases) {
    Core core;
    core.r[1] = std::string_view(c.what) == "an unaligned load" ? kRam + 1 : 0;
    const Core before = core;
    EXPECT_FALSE(step_straight(c.code.data(), kFlash, static_cast<std::uint32_t>(c.code.size()),
                               core, memory))
        << c.what;
    EXPECT_EQ(core, before) << c.what;
  }
  // Several instructions in a row, as a landing steps them.
  Core core;
  core.r[4] = kRam;
  // The buffer is all zeros, so the load gives 0. Comparing equal values sets Z, and C because
  // there is no borrow: bits 30 and 29.
  const std::uint16_t loop[] = {0x8823, 0xB29B, 0x2B00};  // ldrh r3, [r4]; uxth r3, r3; cmp r3, #0
  ASSERT_TRUE(step_straight(loop, kFlash, 3, core, memory));
  EXPECT_EQ(core.r[3], 0u);
  EXPECT_EQ(core.flags, 0x6000'0000u) << "Z and C set by comparing 0 with 0";
}

// A loop is skipped on the registers its blocks may write: each instruction that runs
// changes no core register outside what the decoder says it may write.
TEST(ThumbDecode, MayWriteCoversWhatEachInstructionChanges) {
  Reference engine;
  std::mt19937 engine_random(11);
  const auto random = [&engine_random] { return static_cast<std::uint32_t>(engine_random()); };
  int compared = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const bool wide = trial % 2 == 1;
    const auto first = static_cast<std::uint16_t>(wide ? 0xE800 + random() % 0x1800 : random());
    // An IT instruction and those it governs run on the engine as one step.
    if (is_32bit(first) != wide || ((first & 0xFF00) == 0xBF00 && (first & 0xF) != 0)) continue;
    const auto second = static_cast<std::uint16_t>(random());
    // Loops of blocks that change more than core registers are never skipped.
    const std::uint16_t code[] = {first, second};
    if (!analyse_block(code, wide ? 4 : 2).register_only) continue;
    Core core;
    for (std::size_t i = 0; i < 15; ++i) core.r[i] = kRam + 4 * (random() % 256);
    core.flags = random() & 0xF000'0000u;
    const std::uint32_t address = kFlash + 4 * (random() % 256);
    Core run = core;
    const bool ran = wide ? engine.run(code, address, run) : engine.run(first, address, run);
    if (!ran) continue;
    const std::uint16_t allowed = may_write(first, wide ? second : 0);
    for (std::size_t i = 0; i < 15; ++i) {
      if (run.r[i] != core.r[i]) {
        EXPECT_NE(allowed >> i & 1u, 0u) << "r" << i << " written by 0x" << std::hex << first
                                         << (wide ? " 0x" : "") << (wide ? second : 0);
      }
    }
    ++compared;
  }
  EXPECT_GT(compared, 6000);
}

// Stores are stepped only when the caller takes them, one at a time to naturally aligned
// writable memory, and never read back by a load in the same prefix.
TEST(ThumbStep, HandsBackStoresOnlyWhereTheyHaveNoOtherEffect) {
  const std::vector<std::uint8_t> ram(kRamSize, 0);
  const std::vector<std::uint8_t> flash(0x1000, 0);
  const Plain memory(flash, ram);
  constexpr std::size_t kRefused = 99;
  struct Case {
    const char* what;
    std::vector<std::uint16_t> code;
    std::uint32_t r1;
    std::size_t stores;  // stepped, with this many stores; kRefused: handed back
    Stores::Store first;
  };
  const Case cases[] = {
      {"a word store", {0x2001, 0x6048}, kRam + 8, 1, {kRam + 12, 1, 4}},  // movs; str [r1, #4]
      {"two stores", {0x7008, 0x8048}, kRam + 8, 2, {kRam + 8, 0x1234'5678, 1}},  // strb; strh
      {"a load beside a store", {0x6008, 0x684A}, kRam, 1, {kRam, 0x1234'5678, 4}},
      {"a load of a store", {0x6008, 0x680A}, kRam, kRefused, {}},  // str r0, [r1]; ldr r2, [r1]
      {"a store to flash", {0x6008}, kFlash, kRefused, {}},
      {"an unaligned store", {0x6008}, kRam + 2, kRefused, {}},
      {"five stores", {0x6008, 0x6048, 0x6088, 0x60C8, 0x6108}, kRam, kRefused, {}},
  };
  for (const Case& c : cases) {
    Core core;
    core.r[0] = 0x1234'5678;
    core.r[1] = c.r1;
    const Core before = core;
    Stores stores;
    const bool stepped = step_straight(
        c.code.data(), kFlash, static_cast<std::uint32_t>(c.code.size()), core, memory, &stores);
    if (c.stores == kRefused) {
      EXPECT_FALSE(stepped) << c.what;
      EXPECT_EQ(core, before) << c.what;
      continue;
    }
    ASSERT_TRUE(stepped) << c.what;
    ASSERT_EQ(stores.count, c.stores) << c.what;
    EXPECT_EQ(stores.list[0].address, c.first.address) << c.what;
    EXPECT_EQ(stores.list[0].value & (0xFFFF'FFFFu >> (32 - 8 * c.first.size)),
              c.first.value & (0xFFFF'FFFFu >> (32 - 8 * c.first.size)))
        << c.what;
    EXPECT_EQ(stores.list[0].size, c.first.size) << c.what;
  }
}

}  // namespace
}  // namespace sim::thumb
