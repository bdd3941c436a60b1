#include "chip/afio.h"

namespace sim {

namespace {

constexpr std::uint32_t kEvcrWritable = 0xFFu;
// SWJ_CFG (26:24) is write-only and reads 0: it sets up the debug port, which is not modelled,
// so nothing keeps it.
constexpr std::uint32_t kMaprWritable = 0x001F'FFFFu;
constexpr std::uint32_t kExticrWritable = 0xFFFFu;
constexpr std::uint32_t kMapr2Writable = 0x7E0u;

}  // namespace

// 0x18 is a hole between EXTICR4 and MAPR2.
constexpr RegisterTable<Afio, 7> Afio::kRegisters{{{
    {kEvcr, 0, kEvcrWritable, &Afio::evcr_},
    {kMapr, 0, kMaprWritable, &Afio::mapr_},
    {kExticr1, 0, kExticrWritable, &Afio::exticr1_},
    {kExticr1 + 4, 0, kExticrWritable, &Afio::exticr2_},
    {kExticr1 + 8, 0, kExticrWritable, &Afio::exticr3_},
    {kExticr1 + 12, 0, kExticrWritable, &Afio::exticr4_},
    {kMapr2, 0, kMapr2Writable, &Afio::mapr2_},
}}};
static_assert(Afio::kRegisters.well_formed());

}  // namespace sim
