// The board going wrong around the firmware: a missing or wrong crystal, a module that is
// silent, late, slow or resets itself in the middle of a session, and faults that strike while
// the firmware is busy. Each case says what the firmware does then and what the simulator
// shows of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness/harness.h"
#include "protocol_model.h"
#include "fuzz_stream.h"
#include "service_board.h"

namespace robust {
namespace {

constexpr sim::Picos kMs = sim::kPicosPerMilli;
constexpr sim::Picos kSecond = sim::kPicosPerSecond;

bool executing_in(const sim::Board& board, const std::string& routine) {
  const sim::Symbol symbol = board.image().symbol(routine);
  const std::uint32_t pc = board.cpu().pc();
  return pc >= symbol.address && pc < symbol.address + symbol.size;
}

// After whatever went before, one empty line clears a partial line, and then a command works.
void expect_serving(sim::Harness& h, int led) {
  h.take_received();
  h.type_line("");
  EXPECT_EQ(h.wait_for_reply(), error_text());
  h.type_line("led_" + std::to_string(led) + "_on");
  EXPECT_EQ(h.wait_for_reply(), ok_text());
  EXPECT_TRUE(h.led(led));
}

// The module's reset pulse: PA0 held low for a while and released.
struct ResetPulse : sim::BoardObserver {
  void on_pin(sim::Port port, unsigned pin, bool level, sim::Picos at) override {
    if (port != sim::Port::kA || pin != 0) return;
    if (!level) low_since = at;
    if (level && at - low_since > 200 * sim::kPicosPerMicro) over = true;
  }
  sim::Picos low_since = 0;
  bool over = false;
};

bool reset_pulsed(sim::Harness& h, sim::Picos deadline) {
  ResetPulse pulse;
  h.board().add_observer(&pulse);
  const bool done = h.run_until([&] { return pulse.over; }, deadline);
  h.board().remove_observer(&pulse);
  return done;
}

// --- The crystal -----------------------------------------------------------------------

struct CrystalCase {
  const char* name;
  bool fitted;
  std::uint32_t hz;
  enum class Then { kServes, kLinkBroken, kClockFault } then;
  std::uint32_t sysclk_hz;  // for kServes
};

void PrintTo(const CrystalCase& c, std::ostream* os) {
  *os << c.name;
}

class CrystalFault : public testing::TestWithParam<CrystalCase> {};

TEST_P(CrystalFault, TheBoardServesOrShowsWhyNot) {
  const CrystalCase& c = GetParam();
  sim::BoardConfig config;
  config.rcc.crystal = c.fitted;
  config.rcc.hse_hz = c.hz;
  sim::Harness h(sim::Harness::firmware_image(), config);
  // Two silent reply waits of about two seconds each at 72 MHz, longer at a slower clock.
  const bool booted = reset_pulsed(h, 10 * kSecond);
  h.run_for(50 * kMs);  // the answer to the module's leftovers goes out before connecting
  const sim::Board& board = h.board();

  switch (c.then) {
    case CrystalCase::Then::kServes:
      ASSERT_TRUE(booted);
      EXPECT_EQ(board.sysclk_hz(), c.sysclk_hz);
      EXPECT_EQ(board.module().name(), "Quorel");
      ASSERT_TRUE(h.connect_terminal());
      EXPECT_EQ(h.wait_for_reply(), help_text());
      expect_serving(h, 2);
      EXPECT_EQ(board.usart2().framing_errors(), 0U);
      EXPECT_EQ(board.module().garbled_bytes(), 0U);
      EXPECT_TRUE(board.faults().empty()) << board.faults().front().message;
      break;
    case CrystalCase::Then::kLinkBroken: {
      // USART2's divider is worked out for an 8 MHz crystal: at the wrong rate the module
      // takes the commands as garbage, USART2 the module's bytes, and no reply arrives whole.
      EXPECT_TRUE(booted) << "the reply waits give up on a module that never answers";
      EXPECT_GT(board.module().garbled_bytes(), 0U);
      EXPECT_NE(board.module().name(), "Quorel");
      ASSERT_TRUE(h.connect_terminal());
      h.run_for(300 * kMs);
      h.take_received();
      h.type_line("led_2_on");
      h.run_for(200 * kMs);
      EXPECT_GT(board.usart2().framing_errors(), 0U);
      const std::string got = h.take_received();
      EXPECT_EQ(got.find(ok_text()), std::string::npos) << printable(got);
      std::printf(
          "[ fault    ] crystal at %u Hz: %llu framing and %llu noise errors at USART2, %llu "
          "garbled bytes at the module, the terminal got %zu bytes for its OK, LED 2 %s\n",
          c.hz, static_cast<unsigned long long>(board.usart2().framing_errors()),
          static_cast<unsigned long long>(board.usart2().noise_errors()),
          static_cast<unsigned long long>(board.module().garbled_bytes()), got.size(),
          h.led(2) ? "on" : "off");
      EXPECT_TRUE(board.faults().empty()) << board.faults().front().message;
      break;
    }
    case CrystalCase::Then::kClockFault:
      ASSERT_FALSE(board.faults().empty()) << "SYSCLK above 72 MHz goes unreported";
      EXPECT_EQ(board.faults().front().kind, sim::BoardFault::Kind::kSysclkTooHigh);
      EXPECT_NE(board.faults().front().message.find("72 MHz"), std::string::npos);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crystals, CrystalFault,
    testing::Values(
        CrystalCase{"Missing", false, 8'000'000, CrystalCase::Then::kServes, 8'000'000},
        // 1.25 % slow: within what a receiver tolerates.
        CrystalCase{"SlightlySlow", true, 7'900'000, CrystalCase::Then::kServes, 71'100'000},
        CrystalCase{"SixPercentSlow", true, 7'500'000, CrystalCase::Then::kLinkBroken, 0},
        CrystalCase{"SixMegahertz", true, 6'000'000, CrystalCase::Then::kLinkBroken, 0},
        CrystalCase{"TwelveMegahertz", true, 12'000'000, CrystalCase::Then::kClockFault, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- The module ------------------------------------------------------------------------

TEST(ModuleFault, ASilentModuleDoesNotStopTheBringUp) {
  sim::BoardConfig config;
  config.module.silent = true;
  sim::Harness h(sim::Harness::firmware_image(), config);
  ASSERT_TRUE(h.boot_to_service_loop(10 * kSecond));
  std::printf("[ fault    ] silent module: service loop reached after %.1f ms\n",
              static_cast<double>(h.now()) / kMs);
  EXPECT_FALSE(h.connect_terminal());
  // The loop serves whatever reaches USART2.
  for (const char c : std::string("led_1_on\r\n")) {
    h.board().receive_on_usart2_now(static_cast<std::uint8_t>(c));
    h.run_for(robust::kFrame);
  }
  h.run_for(10 * kMs);
  EXPECT_TRUE(h.led(1));
  EXPECT_TRUE(h.faults().empty());
}

TEST(ModuleFault, AModulePoweredLateMissesTheCommandsButComesUpAfterItsReset) {
  sim::BoardConfig config;
  config.module.boot_time = 60 * kMs;
  sim::Harness h(sim::Harness::firmware_image(), config);
  ASSERT_TRUE(reset_pulsed(h, 10 * kSecond));
  EXPECT_GT(h.board().module().lost_bytes(), 0U) << "the name command came before it was up";
  h.run_for(100 * kMs);
  ASSERT_TRUE(h.connect_terminal());
  h.wait_for_reply();
  expect_serving(h, 3);
  EXPECT_TRUE(h.faults().empty());
}

TEST(ModuleFault, ASlowModuleStillEndsInAServingBoard) {
  sim::BoardConfig config;
  config.module.slow = true;
  sim::Harness h(sim::Harness::firmware_image(), config);
  ASSERT_TRUE(h.boot_to_service_loop(20 * kSecond));
  h.run_for(5 * kSecond);  // long enough for any late answer
  ASSERT_TRUE(h.connect_terminal());
  h.wait_for_reply(10 * kSecond);
  expect_serving(h, 4);
  EXPECT_TRUE(h.faults().empty());
}

// The module restarts by itself (a brown-out, its own watchdog): modelled as a low pulse on its
// reset input that the board does not drive.
void reset_module(sim::Board& board) {
  sim::Board::Snapshot s = board.snapshot();
  s.state.module.set_reset_input(false, board.now());
  board.restore(s);
  board.run_for(300 * sim::kPicosPerMicro);
  s = board.snapshot();
  s.state.module.set_reset_input(true, board.now());
  board.restore(s);
}

TEST(ModuleFault, AModuleThatResetsMidSessionLeavesTheFirmwareServing) {
  ServiceBoard sb;
  sim::Harness& h = sb.harness();
  h.take_received();
  h.type("?\r\nled_");  // a help text going out and a line half typed
  h.run_for(50 * kMs);
  reset_module(sb.board());
  EXPECT_FALSE(sb.board().module().connected());
  h.run_for(kSecond);
  const std::string cut = h.take_received();
  EXPECT_LT(cut.size(), help_text().size()) << "the module lost the rest of the help text";
  EXPECT_EQ(help_text().substr(0, cut.size()), cut);
  EXPECT_EQ(sb.held(), "led_") << "the firmware keeps the half line";

  ASSERT_TRUE(h.connect_terminal());
  // The CONNECT line joins the half line: one line that is no command.
  EXPECT_EQ(h.wait_for_reply(), error_text());
  expect_serving(h, 5);
  EXPECT_TRUE(h.faults().empty());
}

// --- Faults in the firmware ------------------------------------------------------------

class BusyFault : public testing::Test {
 protected:
  void SetUp() override {
    sim::Harness& h = sb_.harness();
    h.take_received();
    h.type_line("led_3_on");
    ASSERT_EQ(h.wait_for_reply(), ok_text());
    h.type_line("led_7_inv");
    ASSERT_EQ(h.wait_for_reply(), ok_text());
    // A help text on its way out when the fault strikes.
    h.type_line("?");
    h.run_for(30 * kMs);
    ASSERT_GT(sb_.tx_counter(), 20);
    h.take_received();
  }

  // Halted in `handler`: nothing more leaves, nothing more is taken, the LEDs stay.
  void expect_halted(const std::string& handler, unsigned exception) {
    sim::Harness& h = sb_.harness();
    ASSERT_TRUE(h.run_until([&] { return sb_.board().cpu().current_exception() == exception; },
                            h.now() + kSecond));
    h.run_for(20 * kMs);
    h.take_received();
    const std::uint16_t count = sb_.rx_count();
    h.type_line("led_all_off");
    h.run_for(kSecond);
    EXPECT_EQ(sb_.board().cpu().current_exception(), exception);
    EXPECT_TRUE(executing_in(sb_.board(), handler))
        << "at " << sb_.board().image().describe(sb_.board().cpu().pc());
    EXPECT_EQ(h.take_received(), "");
    EXPECT_EQ(sb_.rx_count(), count);
    EXPECT_EQ(h.leds(), 0x44);
  }

  ServiceBoard sb_;
};

TEST_F(BusyFault, AnUnmappedReadInTheTransmitInterruptHaltsInHardFault) {
  // A corrupted transmit position: the handler's next read lands beyond the end of RAM.
  sb_.harness().set_u16("TxLength", 0xFFFF);
  sb_.harness().set_u16("TxCounter", 0xFFF0);
  expect_halted("HardFault_Handler", sim::SystemControl::kHardFault);
  ASSERT_FALSE(sb_.board().faults().empty());
  const sim::BoardFault& fault = sb_.board().faults().front();
  ASSERT_TRUE(fault.cpu);
  EXPECT_EQ(fault.cpu->kind, sim::FaultKind::kReadUnmapped);
  EXPECT_EQ(fault.cpu->address, sb_.symbol("TxBuffer") + 0xFFF0);
  EXPECT_NE(fault.message.find("USART2_IRQHandler"), std::string::npos) << fault.message;
}

TEST_F(BusyFault, AnUnmappedReadInTheThreadHaltsInHardFault) {
  // The transmit request handed a pointer to nowhere.
  sb_.board().cpu().begin_call(sb_.symbol("SendDataToBTM222"), {0x3000'0000});
  expect_halted("HardFault_Handler", sim::SystemControl::kHardFault);
  ASSERT_FALSE(sb_.board().faults().empty());
  EXPECT_EQ(sb_.board().faults().front().cpu->address, 0x3000'0000U);
}

TEST_F(BusyFault, AStrayPeripheralInterruptHaltsInTheDefaultHandler) {
  constexpr unsigned kExti9To5 = 23;
  sim::SystemControl& nvic = sb_.board().cpu().system_control();
  nvic.write(sim::SystemControl::kIser, 1u << kExti9To5, 4);
  nvic.write(sim::SystemControl::kIspr, 1u << kExti9To5, 4);
  expect_halted("Default_Handler", sim::SystemControl::kFirstIrq + kExti9To5);
  EXPECT_TRUE(sb_.board().faults().empty()) << "an interrupt without a handler is no fault";
}

}  // namespace
}  // namespace robust
