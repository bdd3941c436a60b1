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

// The main module's hooks, which the firmware image leaves out, run from an image that links
// main.o and calls __assert: it ends in __assert_func's endless loop, the file, line and
// expression passed on and the function name null.
TEST(AssertionHooks, AssertEndsInAssertFuncWithANullFunctionName) {
  Harness board(Harness::test_image("assert_hooks"));
  board.run_for(kMs);
  const Cpu& cpu = board.board().cpu();
  const Symbol hook = board.board().image().symbol("__assert_func");
  EXPECT_GE(cpu.pc(), hook.address);
  EXPECT_LT(cpu.pc(), hook.address + hook.size);
  board.run_for(10 * kMs);
  EXPECT_GE(cpu.pc(), hook.address) << "it stays there";
  EXPECT_LT(cpu.pc(), hook.address + hook.size);
  const auto text_at = [&](std::uint32_t address) {
    std::string text;
    char c = 0;
    while (text.size() < 64 && cpu.read_memory(address++, &c, 1) && c != '\0') text.push_back(c);
    return text;
  };
  EXPECT_EQ(text_at(cpu.reg(Reg::kR0)), "main.cpp");
  EXPECT_EQ(cpu.reg(Reg::kR1), 42u);
  EXPECT_EQ(cpu.reg(Reg::kR2), 0u) << "no function name";
  EXPECT_EQ(text_at(cpu.reg(Reg::kR3)), "RxCounter <= 128");
  EXPECT_TRUE(board.faults().empty());
}

}  // namespace
}  // namespace sim::firmware_test
