#include "chip/dma.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace sim {
namespace {

constexpr std::uint32_t kRam = 0x2000'0000;
constexpr std::uint32_t kNowhere = 0x6000'0000;  // no slave answers
constexpr std::uint32_t kHz = 8'000'000;

std::uint32_t ccr_offset(unsigned channel) {
  return Dma::kFirstChannel + Dma::kChannelStride * (channel - 1);
}

// A controller on a bus of 256 bytes of memory at kRam; each access takes `cycles` and is
// logged. Anything else is a bus error.
struct Fixture {
  struct Logged {
    std::uint32_t address;
    unsigned size;
    bool write;
    std::uint32_t value;
    Picos at;
  };
  explicit Fixture(std::uint32_t cycles = 1) {
    dma.bus.connect([this, cycles](DmaAccess& a) {
      a.cycles = cycles;
      a.error = a.address - kRam + a.size > memory.size();
      if (!a.error) {
        std::uint8_t* at = memory.data() + (a.address - kRam);
        if (a.write) {
          std::memcpy(at, &a.value, a.size);
        } else {
          a.value = 0;
          std::memcpy(&a.value, at, a.size);
        }
      }
      log.push_back({a.address, a.size, a.write, a.value, a.at});
    });
    for (unsigned i = 0; i < Dma::kChannels; ++i) {
      dma.interrupt(i)->connect([this, i](bool level) { irq[i] = level; });
    }
    dma.set_clock(kHz, 0);
  }
  void setup(unsigned channel, std::uint32_t cpar, std::uint32_t cmar, std::uint32_t count,
             std::uint32_t ccr, Picos now = 0) {
    const std::uint32_t base = ccr_offset(channel);
    dma.write(base + DmaChannel::kCndtr, count, 4, now);
    dma.write(base + DmaChannel::kCpar, cpar, 4, now);
    dma.write(base + DmaChannel::kCmar, cmar, 4, now);
    dma.write(base + DmaChannel::kCcr, ccr, 4, now);
  }
  std::uint32_t reg(std::uint32_t offset) { return dma.read(offset, 4, 0); }
  std::uint32_t cndtr(unsigned channel) { return reg(ccr_offset(channel) + DmaChannel::kCndtr); }
  std::uint32_t flags(unsigned channel) { return (reg(Dma::kIsr) >> (4 * (channel - 1))) & 0xFu; }
  void run_until(Picos t) {
    while (dma.next_event() <= t) dma.advance(dma.next_event());
    dma.advance(t);
  }
  std::uint8_t& byte(std::uint32_t address) { return memory[address - kRam]; }

  Dma dma;
  std::array<std::uint8_t, 256> memory{};
  std::vector<Logged> log;
  std::array<bool, Dma::kChannels> irq{};
};

constexpr std::uint32_t kSize8 = 0;
constexpr std::uint32_t kSize16 = 1;
constexpr std::uint32_t kSize32 = 2;
std::uint32_t sizes(std::uint32_t psize, std::uint32_t msize) {
  return psize << DmaChannel::kPsizeShift | msize << DmaChannel::kMsizeShift;
}
constexpr std::uint32_t kCopy =
    DmaChannel::kEn | DmaChannel::kMem2mem | DmaChannel::kPinc | DmaChannel::kMinc;

// RM0008 13.3.4, table 76: a source wider than the destination gives its low bytes, a narrower
// one is padded with zeros; each side steps by its own size.
TEST(Dma, PackingTableForEverySizePair) {
  struct Case {
    std::uint32_t psize;
    std::uint32_t msize;
    std::array<std::uint8_t, 16> expected;  // the destination after four transfers
  };
  // Source bytes 0x10, 0x11, ... read from the peripheral side (DIR = 0) into memory.
  const Case cases[] = {
      {kSize8, kSize8, {0x10, 0x11, 0x12, 0x13}},
      {kSize8, kSize16, {0x10, 0, 0x11, 0, 0x12, 0, 0x13, 0}},
      {kSize8, kSize32, {0x10, 0, 0, 0, 0x11, 0, 0, 0, 0x12, 0, 0, 0, 0x13, 0, 0, 0}},
      {kSize16, kSize8, {0x10, 0x12, 0x14, 0x16}},
      {kSize16, kSize16, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
      {kSize16, kSize32, {0x10, 0x11, 0, 0, 0x12, 0x13, 0, 0, 0x14, 0x15, 0, 0, 0x16, 0x17, 0, 0}},
      {kSize32, kSize8, {0x10, 0x14, 0x18, 0x1C}},
      {kSize32, kSize16, {0x10, 0x11, 0x14, 0x15, 0x18, 0x19, 0x1C, 0x1D}},
      {kSize32,
       kSize32,
       {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
        0x1F}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (unsigned i = 0; i < 16; ++i) f.byte(kRam + i) = static_cast<std::uint8_t>(0x10 + i);
    for (unsigned i = 0; i < 16; ++i) f.byte(kRam + 0x40 + i) = 0xEE;
    f.setup(1, kRam, kRam + 0x40, 4, kCopy | sizes(c.psize, c.msize));
    f.run_until(kPicosPerMilli);
    const unsigned written = 4 * DmaChannel::size_bytes(c.msize);
    for (unsigned i = 0; i < 16; ++i) {
      const std::uint8_t want = i < written ? c.expected[i] : 0xEE;
      EXPECT_EQ(f.byte(kRam + 0x40 + i), want) << c.psize << "/" << c.msize << " byte " << i;
    }
    EXPECT_EQ(f.cndtr(1), 0u);
    EXPECT_EQ(f.flags(1), Dma::kGif | Dma::kTcif | Dma::kHtif);
  }
}

// 13.3.3: a channel moves one item per request while the request is up; half of the count
// raises HTIF, the end TCIF; circular mode reloads the count and both addresses.
TEST(Dma, CircularRequestsWithHalfAndCompleteFlags) {
  Fixture f;
  for (unsigned i = 0; i < 4; ++i) f.byte(kRam + i) = static_cast<std::uint8_t>(0xA0 + i);
  // Memory to a fixed "register" at kRam + 0x80, bytes, memory incremented.
  f.setup(3, kRam + 0x80, kRam, 4,
          DmaChannel::kEn | DmaChannel::kDir | DmaChannel::kMinc | DmaChannel::kCirc |
              DmaChannel::kHtie | DmaChannel::kTcie);
  f.run_until(kPicosPerMilli);
  EXPECT_TRUE(f.log.empty()) << "no request, no transfer";
  EXPECT_EQ(f.dma.next_event(), kNever);

  std::vector<std::uint8_t> sent;
  std::vector<std::uint32_t> flags_after;
  for (unsigned n = 0; n < 6; ++n) {
    const Picos t = (n + 1) * kPicosPerMilli;
    f.dma.set_request(2, 0, true, t);
    EXPECT_EQ(f.dma.next_event(), t);
    f.dma.advance(t);
    f.dma.set_request(2, 0, false, t);  // the peripheral takes the item and drops its request
    f.run_until(t + kPicosPerMicro);
    sent.push_back(f.byte(kRam + 0x80));
    flags_after.push_back(f.flags(3));
    f.dma.write(Dma::kIfcr, Dma::kGif << 8, 4, t + kPicosPerMicro);
  }
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA0, 0xA1}));
  const std::uint32_t ht = Dma::kGif | Dma::kHtif;
  const std::uint32_t tc = Dma::kGif | Dma::kTcif;
  EXPECT_EQ(flags_after, (std::vector<std::uint32_t>{0, ht, 0, tc, 0, ht}));
  EXPECT_EQ(f.cndtr(3), 2u);
  EXPECT_EQ(f.log.size(), 12u);
}

// 13.3.2: the highest software priority first, then the lower channel number; the arbiter
// chooses again after each transfer.
TEST(Dma, ArbiterServesPriorityThenChannelNumber) {
  Fixture f;
  const std::uint32_t copy = kCopy | sizes(kSize8, kSize8);
  const std::uint32_t high = 2u << DmaChannel::kPlShift;
  // Each channel copies its number into its own destination; the log's write order shows whom
  // the arbiter chose.
  for (unsigned ch : {5u, 2u, 6u}) f.byte(kRam + ch) = static_cast<std::uint8_t>(ch);
  f.dma.set_clock(0, 0);  // stopped while the three are set up
  f.setup(5, kRam + 5, kRam + 0x50, 2, copy | high);
  f.setup(2, kRam + 2, kRam + 0x20, 2, copy);
  f.setup(6, kRam + 6, kRam + 0x60, 2, copy | high);
  f.dma.set_clock(kHz, 0);
  f.run_until(kPicosPerMilli);
  std::vector<std::uint32_t> order;
  for (const auto& a : f.log) {
    if (a.write) order.push_back(a.address & ~0xFu);
  }
  const std::uint32_t c2 = kRam + 0x20;
  const std::uint32_t c5 = kRam + 0x50;
  const std::uint32_t c6 = kRam + 0x60;
  EXPECT_EQ(order, (std::vector<std::uint32_t>{c5, c5, c6, c6, c2, c2}));
}

// Each transfer holds the bus for its two accesses after a cycle of arbitration; the core is
// owed the accesses' cycles.
TEST(Dma, TransfersFollowEachOtherByTheirBusCycles) {
  Fixture f(3);
  f.setup(1, kRam, kRam + 0x40, 3, kCopy | sizes(kSize32, kSize32), 1000);
  f.run_until(kPicosPerMilli);
  ASSERT_EQ(f.log.size(), 6u);
  const Picos cycle = cycles_to_picos(1, kHz);
  EXPECT_EQ(f.log[0].at, 1000u);
  EXPECT_EQ(f.log[2].at, 1000 + 7 * cycle);
  EXPECT_EQ(f.log[4].at, 1000 + 14 * cycle);
  EXPECT_EQ(f.dma.take_bus_cycles(), 18u);
  EXPECT_EQ(f.dma.take_bus_cycles(), 0u);
}

// 13.3.6: a bus error disables the channel and sets TEIF; the count stays; TEIE raises the
// channel's line, and CGIF clears all four flags and lowers it.
TEST(Dma, BusErrorDisablesTheChannelWithTeif) {
  for (bool on_read : {true, false}) {
    Fixture f;
    const std::uint32_t source = on_read ? kNowhere : kRam;
    const std::uint32_t target = on_read ? kRam + 0x40 : kNowhere;
    f.setup(4, source, target, 5, kCopy | DmaChannel::kTeie | sizes(kSize32, kSize32));
    f.run_until(kPicosPerMilli);
    EXPECT_EQ(f.log.size(), on_read ? 1u : 2u);
    EXPECT_EQ(f.flags(4), Dma::kGif | Dma::kTeif);
    EXPECT_EQ(f.reg(ccr_offset(4)) & DmaChannel::kEn, 0u);
    EXPECT_EQ(f.cndtr(4), 5u);
    EXPECT_TRUE(f.irq[3]);
    EXPECT_EQ(f.dma.next_event(), kNever);
    f.dma.write(Dma::kIfcr, Dma::kGif << 12, 4, 0);
    EXPECT_EQ(f.reg(Dma::kIsr), 0u);
    EXPECT_FALSE(f.irq[3]);
  }
}

// 13.4.2: a flag's own clear bit clears it alone; GIF stays while another flag is set.
// 13.4.4-13.4.6: the count and addresses are taken only while the channel is off; CNDTR 0
// serves nothing.
TEST(Dma, ClearBitsAndRegistersLockedWhileEnabled) {
  Fixture f;
  f.setup(7, kRam, kRam + 0x40, 2, kCopy | DmaChannel::kTcie);
  f.run_until(kPicosPerMilli);
  EXPECT_EQ(f.flags(7), Dma::kGif | Dma::kTcif | Dma::kHtif);
  EXPECT_TRUE(f.irq[6]);
  f.dma.write(Dma::kIfcr + 3, Dma::kTcif, 1, 0);  // CTCIF7 by a byte write
  EXPECT_EQ(f.flags(7), Dma::kGif | Dma::kHtif);
  EXPECT_FALSE(f.irq[6]);
  EXPECT_EQ(f.reg(Dma::kIfcr), 0u);

  const std::uint32_t base = ccr_offset(7);
  f.dma.write(base + DmaChannel::kCndtr, 9, 4, 0);
  f.dma.write(base + DmaChannel::kCpar, 0x1234, 4, 0);
  EXPECT_EQ(f.cndtr(7), 0u);
  EXPECT_EQ(f.reg(base + DmaChannel::kCpar), kRam);
  f.dma.write(base + DmaChannel::kCcr, 0, 2, 0);  // EN off by a half-word write
  f.dma.write(base + DmaChannel::kCndtr, 0x1'0009, 4, 0);
  EXPECT_EQ(f.cndtr(7), 9u);
  EXPECT_FALSE(f.dma.has_register(base + 0x10));
  EXPECT_FALSE(f.dma.has_register(ccr_offset(8)));
  EXPECT_TRUE(f.dma.has_register(Dma::kIfcr));
}

// A level request counts while it is up; an event (a timer's update) is kept until the
// channel serves it, and one transfer acknowledges any number of them.
TEST(Dma, EventRequestsAreKeptUntilServedLevelsAreNot) {
  Fixture f;
  const std::uint32_t ccr = DmaChannel::kEn | DmaChannel::kMinc;
  f.dma.set_request(1, 0, true, 0);
  f.dma.set_request(1, 0, false, 0);  // dropped before the channel is on
  f.dma.pulse_request(1, 1, 0);
  f.dma.pulse_request(1, 1, 0);
  f.run_until(kPicosPerMilli);
  EXPECT_TRUE(f.log.empty());
  f.setup(2, kRam + 0x80, kRam, 4, ccr, kPicosPerMilli);
  f.run_until(2 * kPicosPerMilli);
  EXPECT_EQ(f.log.size(), 2u) << "one transfer for the two events";
  EXPECT_EQ(f.cndtr(2), 3u);
  EXPECT_EQ(f.dma.next_event(), kNever);
}

// Without its clock (DMA1EN off) the controller serves nothing; the request is served once
// the clock comes.
TEST(Dma, NothingMovesWithoutTheClock) {
  Fixture f;
  f.dma.set_clock(0, 0);
  f.setup(1, kRam, kRam + 0x40, 1, kCopy);
  EXPECT_EQ(f.dma.next_event(), kNever) << "a stopped controller asks for no stop";
  f.run_until(kPicosPerMilli);
  EXPECT_TRUE(f.log.empty());
  EXPECT_EQ(f.dma.next_event(), kNever);
  f.dma.set_clock(kHz, kPicosPerMilli);
  EXPECT_EQ(f.dma.next_event(), kPicosPerMilli);
  f.run_until(2 * kPicosPerMilli);
  EXPECT_EQ(f.log.size(), 2u);
}

}  // namespace
}  // namespace sim
