#include "terminal/serial_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

constexpr Picos kBit = 8'680'555;  // 115200 baud

struct PortBench {
  SerialPort port{115200};
  Picos now = 0;
  std::vector<Frame> to_mcu;

  PortBench() {
    port.tx.connect([this](const Frame& frame) { to_mcu.push_back(frame); });
  }
  void mcu_sends(std::uint16_t data, Picos bit_time = kBit, FrameFormat format = k8N1) {
    const Frame frame{now, bit_time, data, {}, format};
    port.receive_frame(frame, now);
    now = frame_end(frame);
    port.advance(now + 2 * kBit);
  }
};

// What the port shows is what its own 8N1 receiver takes from the line; a wrong rate or a
// ninth bit where its stop bit is sampled garbles the byte.
TEST(SerialPortReceive, TakesEachFrameWithItsOwnRateAndFormat) {
  PortBench bench;
  bench.mcu_sends('A');
  bench.mcu_sends(0x0FF, kBit, FrameFormat{9, 2});  // bit 8 low: framing error
  bench.mcu_sends('B', 2 * kBit);                   // half the port's rate
  EXPECT_EQ(bench.port.received_since(0).substr(0, 2), "A\xFF");
  EXPECT_NE(bench.port.received_since(2), "B");
  EXPECT_GE(bench.port.garbled_bytes(), 2u);
}

// A session that never reads keeps the port's memory bounded: the oldest bytes go, and indexes
// still count from power-up.
TEST(SerialPortReceive, KeepsABoundedTailOfWhatCame) {
  PortBench bench;
  const std::uint64_t total = SerialPort::kKept + 1000;
  for (std::uint64_t i = 0; i < total; ++i)
    bench.mcu_sends(static_cast<std::uint8_t>('a' + i % 26));
  EXPECT_EQ(bench.port.received_count(), total);
  EXPECT_LE(bench.port.received_since(0).size(), SerialPort::kKept);
  std::string last;
  for (std::uint64_t i = total - 3; i < total; ++i) last += static_cast<char>('a' + i % 26);
  EXPECT_EQ(bench.port.received_since(total - 3), last);
  EXPECT_EQ(bench.port.received_since(total), "");
}

// Typed bytes leave back to back as 8N1 frames at the port's rate.
TEST(SerialPortSend, FramesBackToBack) {
  PortBench bench;
  bench.port.send("hi", 1000);
  bench.port.advance(1000 + 20 * kBit);
  ASSERT_EQ(bench.to_mcu.size(), 2u);
  EXPECT_EQ(bench.to_mcu[0].start, 1000);
  EXPECT_EQ(bench.to_mcu[1].start, frame_end(bench.to_mcu[0]));
  EXPECT_EQ(bench.to_mcu[1].data, 'i');
  EXPECT_EQ(bench.port.sending_until(), frame_end(bench.to_mcu[1]));
}

}  // namespace
}  // namespace sim
