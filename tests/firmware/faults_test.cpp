// What stops the firmware for good and what does not: a processor fault and an interrupt
// without a handler of its own halt it with the LEDs as they were; the system exceptions that
// return at once leave it serving.
#include <string>

#include "firmware_fixture.h"

namespace sim::firmware_test {
namespace {

class Faults : public ConnectedBoard {
 protected:
  void SetUp() override {
    ConnectedBoard::SetUp();
    ASSERT_EQ(Send("led_3_on\r\n"), kOk);
  }

  bool ExecutingIn(const std::string& routine) const {
    const Symbol symbol = board_.board().image().symbol(routine);
    const std::uint32_t pc = board_.board().cpu().pc();
    return pc >= symbol.address && pc < symbol.address + symbol.size;
  }

  // The firmware no longer takes bytes from USART2 nor answers.
  void ExpectHalted() {
    EXPECT_EQ(Send("led_4_on\r\n"), "");
    EXPECT_EQ(board_.leds(), 0x04) << "the LEDs keep their last state";
    EXPECT_EQ(board_.u16("RxCounter"), 0u);
  }
};

TEST_P(Faults, ProcessorFaultHaltsInHardFaultHandler) {
  // A branch into unmapped memory, as a corrupted return address would make.
  board_.board().cpu().begin_call(0x0010'0001, {});
  board_.run_for(10 * kMs);
  EXPECT_EQ(board_.board().cpu().current_exception(), SystemControl::kHardFault);
  EXPECT_TRUE(ExecutingIn("HardFault_Handler"));
  EXPECT_FALSE(board_.faults().empty());
  ExpectHalted();
  board_.run_for(kPicosPerSecond);
  EXPECT_TRUE(ExecutingIn("HardFault_Handler"));
}

TEST_P(Faults, PeripheralInterruptWithoutHandlerHaltsInDefaultHandler) {
  const Board::Snapshot start = board_.board().snapshot();
  for (unsigned irq = 0; irq < SystemControl::kIrqs; ++irq) {
    if (irq == kUsart2Irq) continue;
    SCOPED_TRACE(irq);
    Restore(start);
    SystemControl& nvic = board_.board().cpu().system_control();
    nvic.write(SystemControl::kIser + 4 * (irq / 32), 1u << (irq % 32), 4);
    nvic.write(SystemControl::kIspr + 4 * (irq / 32), 1u << (irq % 32), 4);
    board_.run_for(kMs);
    EXPECT_EQ(board_.board().cpu().current_exception(), SystemControl::kFirstIrq + irq);
    EXPECT_TRUE(ExecutingIn("Default_Handler"));
    if (irq == 0 || irq == SystemControl::kIrqs - 1) ExpectHalted();
  }
}

TEST_P(Faults, SystemExceptionsThatReturnLeaveTheFirmwareServing) {
  const Board::Snapshot start = board_.board().snapshot();
  const std::pair<const char*, std::uint32_t> pends[] = {
      {"NMI", 1u << 31}, {"PendSV", 1u << 28}, {"SysTick", 1u << 26}};
  for (const auto& [name, bit] : pends) {
    SCOPED_TRACE(name);
    Restore(start);
    board_.board().cpu().system_control().write(SystemControl::kIcsr, bit, 4);
    board_.run_for(kMs);
    EXPECT_EQ(board_.board().cpu().current_exception(), 0u);
    EXPECT_EQ(Send("led_4_on\r\n"), kOk);
    EXPECT_EQ(board_.leds(), 0x0C);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, Faults, testing::ValuesIn(kClocks), ClockName);

}  // namespace
}  // namespace sim::firmware_test
