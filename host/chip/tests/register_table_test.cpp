#include "chip/register_table.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

// A block with each kind of row: a control register with read-only bits, a status register
// whose read clears a flag, a write-only set register and a hole at 0x0C.
class Block final : public RegisterBlock<Block> {
 public:
  Block() { kRegisters.reset(*this); }

  static const RegisterTable<Block, 4> kRegisters;

  std::uint32_t ctrl_;
  std::uint32_t status_;
  std::uint32_t sets_ = 0;

 private:
  std::uint32_t read_status(Picos /*now*/) {
    const std::uint32_t word = status_;
    status_ &= ~1u;  // the flag clears once read
    return word;
  }
  void write_set(std::uint32_t word, Picos /*now*/) { status_ |= word & 0xF0u; }
  void write_count(std::uint32_t word, Picos /*now*/) { sets_ = word; }
};

constexpr RegisterTable<Block, 4> Block::kRegisters{{{
    {0x00, 0x8001'0000, 0x0000'FFFF, &Block::ctrl_},
    {0x04, 0x1, 0, &Block::status_, &Block::read_status},
    {0x08, 0, 0xFFFF'FFFF, nullptr, nullptr, &Block::write_set},
    {0x10, 0, 0xFFFF'FFFF, &Block::sets_, nullptr, &Block::write_count},
}}};
static_assert(Block::kRegisters.well_formed());

TEST(RegisterTable, AccessesFollowTheRows) {
  struct Case {
    const char* what;
    std::uint32_t offset;
    std::uint32_t value;
    unsigned size;
    std::uint32_t ctrl_after;
  };
  const Case cases[] = {
      {"read-only bits keep their value", 0x00, 0xFFFF'FFFF, 4, 0x8001'FFFF},
      {"a byte write changes its lane alone", 0x01, 0xAB, 1, 0x8001'AB00},
      {"a half-word write at offset 2 reaches read-only bits only", 0x02, 0xFFFF, 2, 0x8001'0000},
  };
  for (const Case& c : cases) {
    Block block;
    block.write(c.offset, c.value, c.size, 0);
    EXPECT_EQ(block.ctrl_, c.ctrl_after) << c.what;
    EXPECT_EQ(block.read(0x00, 4, 0), c.ctrl_after) << c.what;
  }
}

TEST(RegisterTable, OffsetsWithNoRowAnswerNothing) {
  Block block;
  EXPECT_TRUE(block.has_register(0x0B));
  EXPECT_FALSE(block.has_register(0x0C));
  EXPECT_FALSE(block.has_register(0x14));
  block.write(0x0C, 0xFFFF'FFFF, 4, 0);
  EXPECT_EQ(block.read(0x0C, 4, 0), 0u);
  EXPECT_EQ(block.read(0x08, 4, 0), 0u);  // write-only: reads 0
}

TEST(RegisterTable, ResetPutsBackEveryKeptValue) {
  Block block;
  block.write(0x00, 0x1234, 4, 0);
  block.write(0x08, 0xF0, 4, 0);
  block.write(0x10, 7, 4, 0);
  block.reset();
  EXPECT_EQ(block.ctrl_, 0x8001'0000u);
  EXPECT_EQ(block.status_, 0x1u);
  EXPECT_EQ(block.sets_, 0u);
}

TEST(RegisterTable, PeekShowsAReadWithoutItsSideEffects) {
  Block block;
  EXPECT_EQ(block.peek(0x04, 4, 0), 0x1u);
  EXPECT_EQ(block.peek(0x04, 4, 0), 0x1u);
  EXPECT_EQ(block.peek(0x0C, 4, 0), 0u);
  EXPECT_EQ(block.read(0x04, 4, 0), 0x1u);  // the real read clears the flag
  EXPECT_EQ(block.peek(0x04, 4, 0), 0x0u);
}

}  // namespace
}  // namespace sim
