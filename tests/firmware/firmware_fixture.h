// What the firmware's tests share: the board in both clock cases, booted and connected, and the
// texts the firmware must send byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "harness/harness.h"

namespace sim::firmware_test {

inline constexpr Picos kMs = kPicosPerMilli;

inline const std::string kOk = "OK\r\n";
inline const std::string kError = "ERROR\r\n";

// The help text as a terminal receives it: Windows-1250, 0xB9 a-ogonek, 0xEA e-ogonek,
// 0xB3 l-stroke, 0x9C s-acute.
inline std::string HelpText() {
  const std::string tabs = "\t\t\t\t\t";
  return "\r\n" + tabs + "Quorel - Pelwarin\r\n" + tabs +
         "led_x_inv   - prze\xB3\xB9"
         "cza diod\xEA led (x numer diody),\r\n" +
         tabs +
         "led_x_on    - w\xB3\xB9"
         "cza diod\xEA led (x numer diody),\r\n" +
         tabs +
         "led_x_off   - wy\xB3\xB9"
         "cza diod\xEA led (x numer diody),\r\n" +
         tabs +
         "led_all_inv - prze\xB3\xB9"
         "cza stan wszystkich diod led,\r\n" +
         tabs +
         "led_all_on  - w\xB3\xB9"
         "cza wszystkie diody led,\r\n" +
         tabs +
         "led_all_off - wy\xB3\xB9"
         "cza wszystkie diody led,\r\n" +
         tabs + "led_status  - informacja o stanie diod led,\r\n" + tabs +
         "?           - wy\x9C"
         "wietla informacje.\r\n" +
         tabs + "\r\n";
}

// The status report for the LED outputs `leds` (bit n-1 is LED n).
inline std::string StatusText(std::uint8_t leds) {
  std::string text = "\r\nStatus diod LED:\r\n";
  for (int n = 1; n <= 8; ++n) {
    text += "Led" + std::to_string(n) + " - " + ((leds >> (n - 1)) & 1u ? "on " : "off") + "\r\n";
  }
  return text + "\r\n";
}

// Whether the crystal starts: 72 MHz through the PLL, or 8 MHz on the internal oscillator.
struct Clock {
  bool crystal;
  const char* name;
};
inline constexpr Clock kClocks[] = {{true, "Crystal72MHz"}, {false, "NoCrystal8MHz"}};

inline void PrintTo(const Clock& clock, std::ostream* out) {
  *out << clock.name;
}

inline std::string ClockName(const testing::TestParamInfo<Clock>& info) {
  return info.param.name;
}

inline BoardConfig ConfigFor(const Clock& clock) {
  BoardConfig config;
  config.rcc.crystal = clock.crystal;
  return config;
}

// A board that has finished its bring-up and answered the module's leftovers, with the
// terminal connected and the help text that the CONNECT line draws received.
class ConnectedBoard : public testing::TestWithParam<Clock> {
 protected:
  ConnectedBoard() : board_(Harness::firmware_image(), ConfigFor(GetParam())) {}

  void SetUp() override {
    ASSERT_TRUE(board_.boot_to_service_loop()) << "the bring-up did not finish";
    board_.run_for(50 * kMs);
    ASSERT_TRUE(board_.connect_terminal());
    ASSERT_EQ(board_.wait_for_reply(), HelpText()) << "the CONNECT line draws the help text";
  }

  // Types `bytes` at the link's pace and gives everything that comes back.
  std::string Send(std::string_view bytes) {
    board_.type(bytes);
    return board_.wait_for_reply();
  }

  // Back to a state saved with board_.board().snapshot(), the terminal's bytes included.
  void Restore(const Board::Snapshot& snapshot) {
    board_.board().restore(snapshot);
    board_.take_received();
  }

  std::string Held() { return board_.text("RxBuffer", board_.u16("RxCounter")); }

  // USART2's is the one peripheral interrupt enabled, at the top priority.
  void ExpectOnlyUsart2InterruptEnabled() const {
    const SystemControl& nvic = board_.board().cpu().system_control();
    for (unsigned irq = 0; irq < SystemControl::kIrqs; ++irq) {
      EXPECT_EQ(nvic.enabled(SystemControl::kFirstIrq + irq), irq == kUsart2Irq) << irq;
    }
    EXPECT_EQ(nvic.read(SystemControl::kIpr + kUsart2Irq, 1), 0u);
  }

  Harness board_;
};

}  // namespace sim::firmware_test
