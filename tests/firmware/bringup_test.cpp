// The bring-up from power-on to the service loop, in both clock cases: memory prepared before
// main, the clock tree, clock gates before registers, the pins, USART2's line, the interrupt
// set-up, the module's two AT commands and its reset pulse, and a module that stays silent.
#include <algorithm>
#include <string>
#include <vector>

#include "firmware_fixture.h"

namespace sim::firmware_test {
namespace {

// What the board shows on the module's side: the reset line and the bytes towards it.
struct ModuleSide : BoardObserver {
  void on_pin(Port port, unsigned pin, bool level, Picos at) override {
    if (port != Port::kA || pin != 0) return;
    reset_line.push_back({at, level});
  }
  void on_frame(Direction direction, const Frame& frame) override {
    if (direction == Direction::kToModule) to_module.push_back(frame);
  }
  // Times at which PA0 went low.
  std::vector<Picos> lows() const {
    std::vector<Picos> out;
    for (const auto& [at, level] : reset_line) {
      if (!level) out.push_back(at);
    }
    return out;
  }
  std::string bytes(Picos from, Picos to) const {
    std::string out;
    for (const Frame& frame : to_module) {
      if (frame.start >= from && frame.start < to) out.push_back(static_cast<char>(frame.data));
    }
    return out;
  }
  std::vector<std::pair<Picos, bool>> reset_line;
  std::vector<Frame> to_module;
};

class BringUp : public testing::TestWithParam<Clock> {
 protected:
  BringUp() : board_(Harness::firmware_image(), ConfigFor(GetParam())) {
    board_.board().add_observer(&module_side_);
    board_.log_writes();
  }
  ~BringUp() override { board_.board().remove_observer(&module_side_); }

  void Boot() {
    ASSERT_TRUE(board_.boot_to_service_loop()) << "the bring-up did not finish";
    board_.run_for(50 * kMs);
  }

  // The simulation PIN of an image built without one; a board's own PIN is only known to its
  // build, so then the module's is taken, once it is seen to be four digits.
  std::string ModulePin() const {
    if (board_.board().image().find("quorel_simulation_pin")) return "1234";
    std::string pin = board_.board().module().pin();
    EXPECT_EQ(pin.size(), 4u);
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos);
    return pin;
  }

  ModuleSide module_side_;
  Harness board_;
};

TEST_P(BringUp, MemoryIsPreparedBeforeMain) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    BoardConfig config = ConfigFor(GetParam());
    config.seed = seed;
    board_.power_up(config);
    board_.log_writes();
    // SystemInit's first register write comes after .data is copied and .bss cleared, and
    // nothing touches the link variables between it and main.
    ASSERT_TRUE(board_.run_until([&] { return !board_.board().write_log().empty(); }, 10 * kMs));
    EXPECT_EQ(board_.u16("RxCounter"), 0u);
    EXPECT_EQ(board_.u16("TxLength"), 0u);
    EXPECT_EQ(board_.u16("TxCounter"), 0u);
    EXPECT_EQ(board_.bytes("RxBuffer", 128), std::vector<std::uint8_t>(128, 0));
    EXPECT_EQ(board_.bytes("TxBuffer", 512), std::vector<std::uint8_t>(512, 0));
    EXPECT_EQ(board_.text("TxStatus_Buffer", 119), StatusText(0) + '\0');
  }
}

// The firmware's start-up file around a program with a static initialiser: memory prepared,
// then SystemInit, then the runtime's list of static initialisers, then main.
TEST(StartUp, RunsStaticInitialisersAfterSystemInitAndBeforeMain) {
  for (const std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    BoardConfig config;
    config.seed = seed;
    Harness board(Harness::test_image("static_init"), config);
    board.run_for(kMs);
    EXPECT_EQ(board.u32("SystemInitStep"), 0u);
    EXPECT_EQ(board.u32("InitialiserStep"), 1u) << "the constructor runs once, after SystemInit";
    EXPECT_EQ(board.u32("MainStep"), 2u);
    EXPECT_EQ(board.u32("SeenData"), 0x5EED'DA7Au) << ".data is copied before it runs";
    EXPECT_EQ(board.u32("SeenBss"), 0u) << ".bss is cleared before it runs";
    EXPECT_TRUE(board.faults().empty());
  }
}

TEST_P(BringUp, ClockTreeRunsAt72MHzOrFallsBackTo8MHz) {
  Boot();
  const Rcc& rcc = board_.board().rcc();
  if (GetParam().crystal) {
    EXPECT_EQ(rcc.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(rcc.hclk_hz(), 72'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 72'000'000u);
    EXPECT_EQ(board_.board().flash_interface().latency(), 2u);
    EXPECT_TRUE(board_.board().flash_interface().prefetch_enabled());
  } else {
    EXPECT_EQ(rcc.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(rcc.hclk_hz(), 8'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 8'000'000u);
    EXPECT_EQ(rcc.pclk2_hz(), 8'000'000u);
  }
  EXPECT_EQ(rcc.apb1enr(), 1u << Rcc::kUsart2EnBit) << "USART2 alone on APB1";
  EXPECT_EQ(rcc.apb2enr(),
            (1u << Rcc::kAfioEnBit) | (1u << Rcc::kIopaEnBit) | (1u << Rcc::kIopbEnBit));
  EXPECT_TRUE(board_.faults().empty());
}

TEST_P(BringUp, ClockGatesOpenBeforeAnyPinOrUsartRegisterAndUsart2BeforeItsInterrupt) {
  Boot();
  const std::vector<RegisterWrite>& log = board_.board().write_log();
  const auto opens = [&](std::uint32_t offset, std::uint32_t bits) {
    return std::find_if(log.begin(), log.end(), [&](const RegisterWrite& w) {
      return w.address == kRccBase + offset && (w.value & bits) == bits;
    });
  };
  const auto apb1 = opens(Rcc::kApb1enr, 1u << Rcc::kUsart2EnBit);
  const auto apb2 = opens(
      Rcc::kApb2enr, (1u << Rcc::kAfioEnBit) | (1u << Rcc::kIopaEnBit) | (1u << Rcc::kIopbEnBit));
  ASSERT_NE(apb1, log.end());
  ASSERT_NE(apb2, log.end());
  for (auto write = log.begin(); write != log.end(); ++write) {
    const std::uint32_t block = write->address & ~0x3FFu;
    SCOPED_TRACE(testing::Message() << std::hex << write->address);
    EXPECT_FALSE(write->ignored) << "a write to a peripheral whose clock is off";
    if (block == kGpioaBase || block == kGpiobBase || block == kAfioBase) {
      EXPECT_GT(write, apb2);
    }
    if (block == kUsart2Base) {
      EXPECT_GT(write, apb1);
    }
  }
  // USART2 set up and enabled, then its receive interrupt, then the first AT command's byte.
  const auto first = [&](auto predicate) {
    return std::find_if(log.begin(), log.end(), predicate);
  };
  const std::uint32_t cr1 = kUsart2Base + Usart::kCr1;
  const auto brr =
      first([&](const RegisterWrite& w) { return w.address == kUsart2Base + Usart::kBrr; });
  const auto enabled = first(
      [&](const RegisterWrite& w) { return w.address == cr1 && (w.value & Usart::kUe) != 0; });
  const auto receive_interrupt = first(
      [&](const RegisterWrite& w) { return w.address == cr1 && (w.value & Usart::kRxneie) != 0; });
  const auto first_byte =
      first([&](const RegisterWrite& w) { return w.address == kUsart2Base + Usart::kDr; });
  ASSERT_NE(first_byte, log.end());
  EXPECT_LT(brr, enabled);
  EXPECT_LT(enabled, receive_interrupt);
  EXPECT_LT(receive_interrupt, first_byte);
}

TEST_P(BringUp, PinsTakeTheirModesWithLedsOffAndTheModuleReleased) {
  Boot();
  const Gpio& a = board_.board().gpio(Port::kA);
  const Gpio& b = board_.board().gpio(Port::kB);
  EXPECT_EQ(a.pin_mode(2), (PinMode{PinFunction::kAlternatePushPull, PinSpeed::k50MHz}));
  EXPECT_EQ(a.pin_mode(3), (PinMode{PinFunction::kFloatingInput, PinSpeed::kInput}));
  EXPECT_EQ(a.pin_mode(0), (PinMode{PinFunction::kOutputOpenDrain, PinSpeed::k50MHz}));
  EXPECT_TRUE(board_.pin(Port::kA, 0)) << "the module's reset line released";
  for (unsigned pin = 8; pin < 16; ++pin) {
    EXPECT_EQ(b.pin_mode(pin), (PinMode{PinFunction::kOutputPushPull, PinSpeed::k50MHz})) << pin;
  }
  EXPECT_EQ(board_.leds(), 0u);
  // Every other pin keeps its reset configuration, a floating input.
  EXPECT_EQ(a.crl() & 0xFFFF'00F0u, Gpio::kConfigReset & 0xFFFF'00F0u);
  EXPECT_EQ(a.crh(), Gpio::kConfigReset);
  EXPECT_EQ(b.crl(), Gpio::kConfigReset);
  // Output levels change through whole BSRR words only: PA0 released once its pin is an
  // output, the LEDs switched off once theirs are, before USART2 is set up; then the module's
  // reset pulse.
  const std::vector<RegisterWrite>& log = board_.board().write_log();
  const auto at = [&](std::uint32_t address, std::uint32_t value) {
    return std::find_if(log.begin(), log.end(), [&](const RegisterWrite& w) {
      return w.address == address && w.value == value;
    });
  };
  const auto last_to = [&](std::uint32_t address) {
    auto found = log.end();
    for (auto w = log.begin(); w != log.end(); ++w) {
      if (w->address == address) found = w;
    }
    return found;
  };
  std::vector<std::uint32_t> porta_bsrr;
  for (const RegisterWrite& write : board_.writes_to(kGpioaBase)) {
    if (write.address == kGpioaBase + Gpio::kBsrr) porta_bsrr.push_back(write.value);
    EXPECT_NE(write.address, kGpioaBase + Gpio::kOdr);
  }
  EXPECT_EQ(porta_bsrr, (std::vector<std::uint32_t>{0x00000001, 0x00010000, 0x00000001}));
  std::vector<std::uint32_t> portb_bsrr;
  for (const RegisterWrite& write : board_.writes_to(kGpiobBase)) {
    if (write.address == kGpiobBase + Gpio::kBsrr) portb_bsrr.push_back(write.value);
    EXPECT_NE(write.address, kGpiobBase + Gpio::kOdr);
  }
  EXPECT_EQ(portb_bsrr, std::vector<std::uint32_t>{0xFF000000});
  const auto released = at(kGpioaBase + Gpio::kBsrr, 0x00000001);
  const auto leds_off = at(kGpiobBase + Gpio::kBsrr, 0xFF000000);
  const auto usart = std::find_if(log.begin(), log.end(), [](const RegisterWrite& w) {
    return (w.address & ~0x3FFu) == kUsart2Base;
  });
  ASSERT_NE(leds_off, log.end());
  EXPECT_GT(released, last_to(kGpioaBase + Gpio::kCrl)) << "after PA0 became an output";
  EXPECT_LT(released, leds_off);
  EXPECT_GT(leds_off, last_to(kGpiobBase + Gpio::kCrh)) << "after PB8-PB15 became outputs";
  EXPECT_LT(leds_off, usart);
}

TEST_P(BringUp, Usart2RunsAt19200Baud8N1InBothClockCases) {
  Boot();
  const Usart& usart = board_.board().usart2();
  EXPECT_EQ(usart.brr(), GetParam().crystal ? 0x753u : 0x1A1u);
  EXPECT_TRUE(usart.frame_format_8n1());
  EXPECT_TRUE(usart.transmitter_enabled());
  EXPECT_TRUE(usart.receiver_enabled());
  const double baud = static_cast<double>(kPicosPerSecond) / static_cast<double>(usart.bit_time());
  EXPECT_NEAR(baud, 19200.0, 19200.0 * 0.001);
  EXPECT_EQ(usart.cr1() & (Usart::kRxneie | Usart::kTxeie), Usart::kRxneie)
      << "receive interrupt on; transmit interrupt only while a text is sent";
}

TEST_P(BringUp, OnlyUsart2InterruptIsEnabledAtTopPriority) {
  Boot();
  const SystemControl& nvic = board_.board().cpu().system_control();
  for (unsigned irq = 0; irq < SystemControl::kIrqs; ++irq) {
    EXPECT_EQ(nvic.enabled(SystemControl::kFirstIrq + irq), irq == kUsart2Irq) << irq;
  }
  EXPECT_EQ(nvic.read(SystemControl::kIpr + kUsart2Irq, 1), 0u);
  EXPECT_EQ(nvic.prigroup(), 0u) << "the priority grouping keeps its reset value";
  EXPECT_EQ(nvic.vtor(), 0x0800'0000u);
  EXPECT_EQ(board_.board().cpu().reg(Reg::kPrimask), 0u) << "interrupts are never masked";
}

// The name command, then the PIN command, then the reset pulse once the PIN command has left
// the USART completely: the module keeps both settings.
TEST_P(BringUp, ModuleGetsNameAndPinThenOneResetPulse) {
  Boot();
  const Btm222& module = board_.board().module();
  const std::string pin = ModulePin();
  ASSERT_EQ(module.at_log().size(), 2u);
  EXPECT_EQ(module.at_log()[0].text, "ATN=Quorel");
  EXPECT_EQ(module.at_log()[1].text, "ATP=" + pin);
  EXPECT_EQ(module.name(), "Quorel");
  EXPECT_EQ(module.pin(), pin);
  EXPECT_EQ(module.resets(), 1u);

  const std::vector<Picos> lows = module_side_.lows();
  ASSERT_EQ(lows.size(), 2u) << "the glitch while PA0 becomes an output, then the pulse";
  ASSERT_FALSE(module_side_.to_module.empty());
  const Frame& first = module_side_.to_module.front();
  EXPECT_LT(lows[0], first.start) << "the glitch comes before anything is sent";
  const Picos pulse = lows[1];
  const Frame* last_before = nullptr;
  for (const Frame& frame : module_side_.to_module) {
    if (frame.start < pulse) last_before = &frame;
  }
  ASSERT_NE(last_before, nullptr);
  EXPECT_LE(last_before->start + 10 * last_before->bit_time, pulse)
      << "the PIN command's last stop bit has left before the reset";
  EXPECT_EQ(module_side_.bytes(0, pulse), "ATN=Quorel\rATP=" + pin + "\r");

  Picos released = 0;
  for (const auto& [at, level] : module_side_.reset_line) {
    if (at > pulse && level) {
      released = at;
      break;
    }
  }
  ASSERT_GT(released, pulse);
  // 4095 passes of a counting loop that keeps its counter in memory. A pass is seven
  // instructions, timed by the Cortex-M3 TRM: load the counter 2 cycles, compare 1, branch
  // taken into the body 1 + P, load 2, add 1, store 2 (nothing after it to pipeline with),
  // branch back 1 + P. P, the pipeline refill, is 1 plus the flash wait states the new fetch
  // waits for (prefetch does not help a jump): 2 + 1 + (2 + W) + 2 + 1 + 2 + (2 + W) = 12 + 2W
  // cycles. 16 at 72 MHz with 2 wait states (4095 passes 910 us), 12 at 8 MHz with none.
  const std::uint64_t hz = board_.board().sysclk_hz();
  const std::uint64_t wait_states = GetParam().crystal ? 2 : 0;
  ASSERT_EQ(hz, GetParam().crystal ? 72'000'000u : 8'000'000u);
  const Picos shortest = cycles_to_picos(4095 * (12 + 2 * wait_states), hz);
  EXPECT_GE(released - pulse, shortest)
      << "PA0 low for " << (released - pulse) / kPicosPerMicro << " us, shorter than 4095 passes";
}

// Each reply wait ends on the first LF, or on the first byte after a CR, whatever the module's
// answer looks like: the PIN command follows the byte that ends the first wait before another
// arrives, and the second wait, finding the first reply already there, ends at once.
TEST_P(BringUp, ReplyWaitEndsOnTheFirstLfOrTheByteAfterACr) {
  struct AnswerCase {
    std::string ok_reply;
    std::uint16_t count;  // RxCounter when the first wait ends
  };
  const AnswerCase cases[] = {
      {"\r\nOK\r\n", 2},  // on the leading LF
      {"OK\n", 3},        // a lone LF
      {"OK\r\n", 4},      // CR before the last byte
      {"OK\r>", 4},       // a CR followed by a byte that is no LF
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ok_reply));
    BoardConfig config = ConfigFor(GetParam());
    config.module.ok_reply = c.ok_reply;
    board_.power_up(config);
    board_.log_writes();
    const auto dr_writes = [&] { return board_.writes_to(kUsart2Base + Usart::kDr, 4).size(); };
    // From the name command's first byte on, the link variables are main's.
    ASSERT_TRUE(board_.run_until([&] { return dr_writes() > 0; }, 50 * kMs));
    ASSERT_TRUE(board_.run_until([&] { return board_.u16("RxCounter") >= c.count; },
                                 board_.now() + 50 * kMs));
    const Picos ended = board_.now();
    EXPECT_EQ(board_.u16("RxCounter"), c.count);
    // The PIN command's transmit request ends by enabling the transmit interrupt, the name
    // command's did so first.
    const auto requests = [&] {
      std::size_t n = 0;
      for (const RegisterWrite& w : board_.writes_to(kUsart2Base + Usart::kCr1, 4)) {
        if ((w.value & Usart::kTxeie) != 0) ++n;
      }
      return n;
    };
    ASSERT_TRUE(board_.run_until([&] { return requests() == 2; }, 2 * kPicosPerSecond));
    EXPECT_LT(board_.now() - ended, kMs / 4) << "the PIN command waited for more bytes";
    EXPECT_EQ(board_.u16("RxCounter"), c.count) << "the PIN command follows at once";
    // The reset pulse follows the PIN command's last stop bit, before the second reply.
    ASSERT_TRUE(board_.run_until([&] { return dr_writes() == 20 && !board_.pin(Port::kA, 0); },
                                 2 * kPicosPerSecond));
    EXPECT_EQ(board_.u16("RxCounter"), c.ok_reply.size());
  }
}

// The module's replies stay in the buffer through the prologue; the service loop takes them
// as one line and answers it, to the module.
TEST_P(BringUp, LeftoverRepliesDrawOneError) {
  Boot();
  const Picos pulse = module_side_.lows().back();
  EXPECT_EQ(module_side_.bytes(pulse, board_.now()), kError);
  EXPECT_EQ(board_.u16("RxCounter"), 0u);
}

// A module that never answers delays the bring-up by about two seconds per reply wait at
// 72 MHz (nine times that at 8 MHz; a pass of the wait loop takes about 17 cycles with two
// flash wait states), not for good.
TEST_P(BringUp, SilentModuleDelaysTheBringUpBoundedly) {
  BoardConfig config = ConfigFor(GetParam());
  config.module.silent = true;
  board_.power_up(config);
  board_.board().add_observer(&module_side_);
  ASSERT_TRUE(board_.boot_to_service_loop(40 * kPicosPerSecond));
  const double scale = 72e6 / board_.board().sysclk_hz();
  const double pulse_s = static_cast<double>(module_side_.lows().back()) / kPicosPerSecond;
  EXPECT_GT(pulse_s, 3.0 * scale);
  EXPECT_LT(pulse_s, 6.0 * scale);
  EXPECT_EQ(module_side_.bytes(0, module_side_.lows().back()),
            "ATN=Quorel\rATP=" + ModulePin() + "\r");
  // The service loop then serves what arrives.
  for (const char byte : std::string("led_3_on\r\n")) {
    board_.board().receive_on_usart2_now(static_cast<std::uint8_t>(byte));
    board_.run_for(kMs);
  }
  EXPECT_TRUE(board_.led(3));
}

INSTANTIATE_TEST_SUITE_P(Clocks, BringUp, testing::ValuesIn(kClocks), ClockName);

}  // namespace
}  // namespace sim::firmware_test
