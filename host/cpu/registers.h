// The engine's id of each register Reg names, in one table, and batch access to fixed lists
// of them (one engine call for a list).
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "cpu/cpu.h"

namespace sim::regs {

inline constexpr int kEngineIds[] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,      UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,        UC_ARM_REG_R6,      UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,        UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,      UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,       UC_ARM_REG_PSP,     UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_APSR_NZCV,
};
static_assert(std::size(kEngineIds) == static_cast<std::size_t>(Reg::kApsr) + 1);

constexpr int engine_id(Reg r) {
  return kEngineIds[static_cast<std::size_t>(r)];
}

template <Reg... Rs>
struct List {
  static constexpr std::size_t kCount = sizeof...(Rs);
  using Values = std::array<std::uint32_t, kCount>;

  static void read(uc_engine* uc, Values& out) {
    void* pointers[kCount];
    for (std::size_t i = 0; i < kCount; ++i) pointers[i] = &out[i];
    uc_reg_read_batch(uc, const_cast<int*>(kIds), pointers, static_cast<int>(kCount));
  }
  // The first `count` of them.
  static void write(uc_engine* uc, const Values& in, std::size_t count = kCount) {
    void* pointers[kCount];
    for (std::size_t i = 0; i < kCount; ++i) pointers[i] = const_cast<std::uint32_t*>(&in[i]);
    uc_reg_write_batch(uc, const_cast<int*>(kIds), pointers, static_cast<int>(count));
  }
  // Those of `in` that differ from `held`, what the engine holds now.
  static void write_changed(uc_engine* uc, const Values& in, const Values& held) {
    int ids[kCount];
    void* pointers[kCount];
    int count = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
      if (in[i] == held[i]) continue;
      ids[count] = kIds[i];
      pointers[count] = const_cast<std::uint32_t*>(&in[i]);
      ++count;
    }
    if (count > 0) uc_reg_write_batch(uc, ids, pointers, count);
  }

  static constexpr int kIds[kCount] = {engine_id(Rs)...};
};

// What a landing's prefix works on: R0-R12, SP, LR and the flags (Cpu::CoreRegisters).
using Core =
    List<Reg::kR0, Reg::kR1, Reg::kR2, Reg::kR3, Reg::kR4, Reg::kR5, Reg::kR6, Reg::kR7, Reg::kR8,
         Reg::kR9, Reg::kR10, Reg::kR11, Reg::kR12, Reg::kSp, Reg::kLr, Reg::kApsr>;
static_assert(Core::kCount == Cpu::kCoreRegisters);

}  // namespace sim::regs
