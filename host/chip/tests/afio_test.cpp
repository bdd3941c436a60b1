#include "chip/afio.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

TEST(Afio, PlainRegistersFromZeroWithUsart2RemapInMapr) {
  Afio afio;
  for (const std::uint32_t offset : {0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u, 0x14u, 0x1Cu}) {
    EXPECT_EQ(afio.read(offset, 4, 0), 0u) << offset;
  }
  EXPECT_FALSE(afio.usart2_remapped());

  afio.write(Afio::kMapr, Afio::kUsart2Remap, 4, 0);
  EXPECT_TRUE(afio.usart2_remapped());
  afio.write(Afio::kExticr1 + 8, 0x1111, 4, 0);  // EXTICR3
  EXPECT_EQ(afio.read(Afio::kExticr1 + 8, 4, 0), 0x1111u);
  EXPECT_EQ(afio.read(Afio::kExticr1 + 4, 4, 0), 0u);
}

TEST(Afio, SwjConfigurationIsWriteOnly) {
  Afio afio;
  afio.write(Afio::kMapr, 0x0200'0000 | Afio::kUsart2Remap, 4, 0);
  EXPECT_EQ(afio.read(Afio::kMapr, 4, 0), Afio::kUsart2Remap);
}

}  // namespace
}  // namespace sim
