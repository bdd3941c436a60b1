#include "chip/spi.h"

#include <gtest/gtest.h>

namespace sim {
namespace {

constexpr std::uint32_t kPclk = 36'000'000;
constexpr std::uint32_t kMaster = Spi::kMstr | Spi::kSpe | Spi::kSsm | Spi::kSsi;

// A master at PCLK / 8 (BR 010): a bit every 8 PCLK cycles.
struct Master {
  explicit Master(std::uint32_t cr1 = 0) {
    spi.set_clock(kPclk, 0);
    spi.interrupt(0)->connect([this](bool level) { irq = level; });
    spi.write(Spi::kCr1, kMaster | 2u << Spi::kBrShift | cr1, 4, 0);
  }
  std::uint32_t sr(Picos t) { return spi.read(Spi::kSr, 4, t); }
  Spi spi;
  bool irq = false;
};

constexpr Picos frame_time(unsigned bits) {
  return cycles_to_picos(8ULL * bits, kPclk);
}

// RM0008 25.3.5: a frame written with the shift register free moves there at once (TXE set
// again, BSY set) and lasts its bits at the baud rate; RXNE then holds what MISO gave: all
// ones with nothing attached, the frame itself with MOSI looped to MISO.
TEST(Spi, FrameTimingAndWhatComesBack) {
  struct Case {
    bool loopback;
    std::uint32_t cr1;
    std::uint32_t sent;
    std::uint32_t received;
    unsigned bits;
  };
  for (const Case c :
       {Case{false, 0, 0xA5, 0xFF, 8}, Case{true, 0, 0xA5, 0xA5, 8},
        Case{false, Spi::kDff, 0x1234, 0xFFFF, 16}, Case{true, Spi::kDff, 0x1234, 0x1234, 16}}) {
    Master m(c.cr1);
    m.spi.set_loopback(c.loopback);
    EXPECT_EQ(m.sr(0), Spi::kTxe);
    m.spi.write(Spi::kDr, c.sent, 4, 1000);
    EXPECT_EQ(m.sr(1000), Spi::kTxe | Spi::kBsy) << c.sent;
    const Picos end = 1000 + frame_time(c.bits);
    EXPECT_EQ(m.spi.next_event(), end);
    EXPECT_EQ(m.sr(end - 1) & Spi::kRxne, 0u);
    EXPECT_EQ(m.sr(end), Spi::kTxe | Spi::kRxne) << "BSY clears with the last frame";
    EXPECT_EQ(m.spi.read(Spi::kDr, 4, end), c.received);
    EXPECT_EQ(m.sr(end), Spi::kTxe) << "reading DR clears RXNE";
  }
}

// 25.4.7: a second frame waits in the buffer (TXE clear) and follows the first; a frame that
// ends with RXNE still set is lost and sets OVR, which a DR read then an SR read clear.
TEST(Spi, BufferedFrameFollowsAndAnUnreadOneOverruns) {
  Master m;
  m.spi.set_loopback(true);
  m.spi.write(Spi::kDr, 0x11, 4, 0);
  m.spi.write(Spi::kDr, 0x22, 4, 0);
  EXPECT_EQ(m.sr(0), Spi::kBsy);
  EXPECT_EQ(m.sr(frame_time(8)), Spi::kTxe | Spi::kBsy | Spi::kRxne);
  EXPECT_EQ(m.sr(2 * frame_time(8)), Spi::kTxe | Spi::kRxne | Spi::kOvr);
  EXPECT_EQ(m.spi.read(Spi::kDr, 4, 2 * frame_time(8)), 0x11u) << "the second frame is lost";
  EXPECT_EQ(m.spi.peek(Spi::kSr, 4, 2 * frame_time(8)), Spi::kTxe | Spi::kOvr);
  EXPECT_EQ(m.sr(2 * frame_time(8)), Spi::kTxe | Spi::kOvr);
  EXPECT_EQ(m.sr(2 * frame_time(8)), Spi::kTxe);
}

// 25.3.10: a master whose NSS is low (SSM set, SSI clear) is in mode fault: MODF, SPE and
// MSTR cleared; an SR read then a CR1 write clear MODF. ERRIE raises the line for it.
TEST(Spi, ModeFaultStopsTheMaster) {
  Spi spi;
  bool irq = false;
  spi.set_clock(kPclk, 0);
  spi.interrupt(0)->connect([&](bool level) { irq = level; });
  spi.write(Spi::kCr2, Spi::kErrie, 4, 0);
  spi.write(Spi::kCr1, Spi::kMstr | Spi::kSpe | Spi::kSsm, 4, 0);
  EXPECT_EQ(spi.read(Spi::kCr1, 4, 0) & (Spi::kMstr | Spi::kSpe), 0u);
  EXPECT_NE(spi.read(Spi::kSr, 4, 0) & Spi::kModf, 0u);
  EXPECT_TRUE(irq);
  spi.write(Spi::kDr, 0x55, 4, 0);
  EXPECT_EQ(spi.next_event(), kNever) << "no transfer without SPE";
  spi.write(Spi::kCr1, kMaster, 4, 0);
  EXPECT_EQ(spi.read(Spi::kSr, 4, 0) & Spi::kModf, 0u);
  EXPECT_FALSE(irq);
  EXPECT_NE(spi.next_event(), kNever) << "the waiting frame goes once SPE is set";
}

// CRC-8 with the polynomial 0x07 from 0, a byte at a time: the usual check value of "123456789"
// is 0xF4.
TEST(Spi, CrcStepIsThePlainMsbFirstCrc) {
  std::uint32_t crc = 0;
  for (char c : std::string("123456789")) crc = Spi::crc_step(crc, std::uint8_t(c), 8, 0x07);
  EXPECT_EQ(crc, 0xF4u);
}

// 25.3.6: with CRCEN the CRCs of what went out and came in build up; CRCNEXT after the last
// frame sends TXCRCR, and a received CRC that differs from RXCRCR sets CRCERR.
TEST(Spi, CrcNextSendsTheCrcAndChecksTheOneReceived) {
  for (bool loopback : {true, false}) {
    Master m(Spi::kCrcen);
    m.spi.set_loopback(loopback);
    m.spi.write(Spi::kDr, 0x31, 4, 0);
    m.spi.write(Spi::kCr1, kMaster | 2u << Spi::kBrShift | Spi::kCrcen | Spi::kCrcnext, 4, 0);
    EXPECT_EQ(m.spi.read(Spi::kTxcrcr, 4, frame_time(8)), Spi::crc_step(0, 0x31, 8, 7));
    (void)m.spi.read(Spi::kDr, 4, frame_time(8));
    const std::uint32_t sr = m.sr(2 * frame_time(8));
    EXPECT_EQ(sr & Spi::kCrcerr, loopback ? 0u : Spi::kCrcerr) << loopback;
    EXPECT_EQ(sr & Spi::kBsy, 0u);
    EXPECT_EQ(m.spi.read(Spi::kCr1, 4, 2 * frame_time(8)) & Spi::kCrcnext, 0u);
    m.spi.write(Spi::kSr, 0, 4, 2 * frame_time(8));
    EXPECT_EQ(m.sr(2 * frame_time(8)) & Spi::kCrcerr, 0u) << "written 0, CRCERR clears";
  }
}

}  // namespace
}  // namespace sim
