// A model's registers declared once: each row gives the register's offset, its reset value,
// the bits a write may change, where its value is kept and the actions a read or a write
// has. The bus accesses, the reset, the offsets no register answers and a debugger's
// side-effect-free read all come from the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "chip/device.h"
#include "chip/register_access.h"
#include "core/time.h"

namespace sim {

template <typename Model>
struct Register {
  std::uint32_t offset;
  std::uint32_t reset;
  std::uint32_t writable;  // bits a plain write may change; the others read as they are
  // Where the value is kept; nullptr for a register with no storage (write-only, computed).
  std::uint32_t Model::*value = nullptr;
  // A read with side effects or computed state; without one, the value kept (0 without one).
  std::uint32_t (Model::*read)(Picos now) = nullptr;
  // A write with side effects, handed the value kept with the writable bits of the written
  // lanes merged in (a register with no storage keeps 0); without one, that value is kept.
  void (Model::*write)(std::uint32_t word, Picos now) = nullptr;
};

template <typename Model, std::size_t N>
class RegisterTable {
 public:
  constexpr explicit RegisterTable(const std::array<Register<Model>, N>& rows) : rows_(rows) {}

  // The row answering a word-aligned offset, or nullptr.
  constexpr const Register<Model>* find(std::uint32_t offset) const {
    const std::uint32_t word = register_offset(offset);
    for (const Register<Model>& row : rows_) {
      if (row.offset == word) return &row;
    }
    return nullptr;
  }

  constexpr bool has_register(std::uint32_t offset) const { return find(offset) != nullptr; }

  // Offsets word-aligned and each once (for static_assert: a table declared with more rows
  // than it lists gets rows at offset 0).
  constexpr bool well_formed() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (rows_[i].offset % 4 != 0) return false;
      for (std::size_t j = 0; j < i; ++j) {
        if (rows_[j].offset == rows_[i].offset) return false;
      }
    }
    return true;
  }

  // Every kept value to its reset value.
  void reset(Model& model) const {
    for (const Register<Model>& row : rows_) {
      if (row.value != nullptr) model.*row.value = row.reset;
    }
  }

  std::uint32_t read(Model& model, std::uint32_t offset, unsigned size, Picos now) const {
    const Register<Model>* row = find(offset);
    if (row == nullptr) return 0;
    return read_lanes(word_of(model, *row, now), offset, size);
  }

  void write(Model& model, std::uint32_t offset, std::uint32_t value, unsigned size,
             Picos now) const {
    const Register<Model>* row = find(offset);
    if (row == nullptr) return;
    const std::uint32_t kept = row->value != nullptr ? model.*row->value : 0;
    const std::uint32_t word = merge_lanes(kept, value, offset, size);
    const std::uint32_t next = (kept & ~row->writable) | (word & row->writable);
    if (row->write != nullptr) {
      (model.*row->write)(next, now);
    } else if (row->value != nullptr) {
      model.*row->value = next;
    }
  }

 private:
  static std::uint32_t word_of(Model& model, const Register<Model>& row, Picos now) {
    if (row.read != nullptr) return (model.*row.read)(now);
    return row.value != nullptr ? model.*row.value : 0;
  }

  std::array<Register<Model>, N> rows_;
};

// A model whose registers are its table `Model::kRegisters`: the bus's reads and writes, the
// offsets that answer, the reset and a debugger's read all come from it. A model with more to do
// around an access (bring its timing up to date first, settle its interrupt line after) or more
// state to reset overrides the call and calls this one.
template <typename Model>
class RegisterBlock : public Device {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override {
    return Model::kRegisters.read(self(), offset, size, now);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override {
    Model::kRegisters.write(self(), offset, value, size, now);
  }
  bool has_register(std::uint32_t offset) const override {
    return Model::kRegisters.has_register(offset);
  }
  // The read made on a copy of the model, whose lines are not connected: none of its side
  // effects (a flag cleared, a byte taken) reaches the model or leaves the copy.
  std::uint32_t peek(std::uint32_t offset, unsigned size, Picos now) const override {
    if (!has_register(offset)) return 0;
    Model copy = static_cast<const Model&>(*this);
    return copy.read(offset, size, now);
  }
  void reset() override { Model::kRegisters.reset(self()); }

 private:
  Model& self() { return static_cast<Model&>(*this); }
};

}  // namespace sim
