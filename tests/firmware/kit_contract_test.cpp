// The driver kit's routines called with arguments the kit's constants allow, beyond those the
// firmware passes, each against the register effects its contract gives: a table of calls, each
// made on the same booted board (on the 8 MHz internal oscillator, so that the clock tree may be
// changed freely). A routine that shortcuts its contract for today's calls fails its row.
#include <optional>
#include <vector>

#include "firmware_fixture.h"

namespace sim::firmware_test {
namespace {

constexpr std::uint32_t kRecordAddress = 0x2000'2000;  // free RAM, between data and stack
constexpr std::uint32_t kRecord = 0xFFFF'FFFF;         // an argument: the record's address

constexpr std::uint32_t kIser1 = 0xE000'E104;
constexpr std::uint32_t kIpr = 0xE000'E400;
constexpr std::uint32_t kAircr = 0xE000'ED0C;
constexpr std::uint32_t kRccCr = 0x4002'1000;
constexpr std::uint32_t kRccApb2enr = 0x4002'1018;
constexpr std::uint32_t kRccCsr = 0x4002'1024;
constexpr std::uint32_t kFlashAcr = 0x4002'2000;
constexpr std::uint32_t kGpiobCrl = 0x4001'0C00;
constexpr std::uint32_t kGpiobOdr = 0x4001'0C0C;
constexpr std::uint32_t kGpiobBsrr = 0x4001'0C10;
constexpr std::uint32_t kUsart2Brr = 0x4000'4408;
constexpr std::uint32_t kUsart2Cr1 = 0x4000'440C;
constexpr std::uint32_t kUsart2Cr2 = 0x4000'4410;
constexpr std::uint32_t kUsart2Cr3 = 0x4000'4414;

constexpr std::uint32_t kDisable = 0;
constexpr std::uint32_t kEnable = 1;
constexpr std::uint32_t kSet = 1;
constexpr std::uint32_t kReset = 0;

// NVIC_InitTypeDef: channel, preemption priority, sub-priority, FunctionalState (the firmware's
// ABI packs an enum into the smallest type that holds its values: one byte).
std::vector<std::uint8_t> NvicRecord(std::uint8_t channel, std::uint8_t preemption,
                                     std::uint8_t sub, std::uint8_t cmd) {
  return {channel, preemption, sub, cmd};
}

// USART_InitTypeDef: the baud rate word, then five halfwords.
std::vector<std::uint8_t> UsartRecord(std::uint32_t baud, std::uint16_t word_length,
                                      std::uint16_t stop_bits, std::uint16_t parity,
                                      std::uint16_t mode, std::uint16_t flow_control) {
  std::vector<std::uint8_t> record(16, 0);
  for (std::size_t i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(baud >> (8 * i));
  std::size_t at = 4;
  for (const std::uint16_t half : {word_length, stop_bits, parity, mode, flow_control}) {
    record[at++] = static_cast<std::uint8_t>(half);
    record[at++] = static_cast<std::uint8_t>(half >> 8);
  }
  return record;
}

// GPIO_InitTypeDef: the pin mask, the speed, the mode.
std::vector<std::uint8_t> GpioRecord(std::uint16_t pins, std::uint8_t speed, std::uint8_t mode) {
  return {static_cast<std::uint8_t>(pins), static_cast<std::uint8_t>(pins >> 8), speed, mode};
}

struct Register {
  std::uint32_t address;
  std::uint32_t mask;   // the bits that must hold `value`
  std::uint32_t value;  // after the call
};

struct KitCall {
  const char* what;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> before;  // registers written first
  const char* routine;
  std::vector<std::uint8_t> record;  // placed at kRecordAddress
  std::vector<std::uint32_t> arguments;
  std::optional<std::uint32_t> result;
  std::vector<Register> after;
};

const std::vector<KitCall>& KitCalls() {
  // USART1 is IRQ 37 (bit 5 of ISER1, byte 1 of the priority word of IRQs 36-39), USART2 IRQ 38
  // (bit 6, byte 2). With the priority grouping at
  // its reset value all four priority bits are the preemption priority; with PRIGROUP 5 the
  // top two are, and the next two the sub-priority.
  static const std::vector<KitCall> calls = {
      {"NVIC_Init DISABLE clears the enable and leaves the priority",
       {},
       "NVIC_Init",
       NvicRecord(38, 3, 0, kDisable),
       {kRecord},
       std::nullopt,
       {{kIser1, 1u << 6, 0}, {kIpr + 36, 0xFF'0000, 0x00'0000}}},
      {"NVIC_Init ENABLE sets the priority, then the enable",
       {},
       "NVIC_Init",
       NvicRecord(37, 5, 0, kEnable),
       {kRecord},
       std::nullopt,
       {{kIser1, 1u << 5 | 1u << 6, 1u << 5 | 1u << 6}, {kIpr + 36, 0xFF00, 0x5000}}},
      {"NVIC_Init places the sub-priority below the preemption priority",
       {{kAircr, 0x05FA'0500}},
       "NVIC_Init",
       NvicRecord(37, 2, 3, kEnable),
       {kRecord},
       std::nullopt,
       {{kIser1, 1u << 5, 1u << 5}, {kIpr + 36, 0xFF00, 0xB000}}},
      {"NVIC_Init has no sub-priority bits at the reset grouping",
       {},
       "NVIC_Init",
       NvicRecord(37, 1, 3, kEnable),
       {kRecord},
       std::nullopt,
       {{kIpr + 36, 0xFF00, 0x1000}}},
      {"RCC_GetFlagStatus reads CR for HSIRDY", {}, "RCC_GetFlagStatus", {}, {0x21}, kSet, {}},
      {"RCC_GetFlagStatus reads CR for PLLRDY", {}, "RCC_GetFlagStatus", {}, {0x39}, kReset, {}},
      {"RCC_GetFlagStatus reads CSR for PORRST", {}, "RCC_GetFlagStatus", {}, {0x7B}, kSet, {}},
      {"RCC_GetFlagStatus reads CSR for LSIRDY",
       {{kRccCsr, 0x0000'0001}},
       "RCC_GetFlagStatus",
       {},
       {0x61},
       kSet,
       {}},
      {"RCC_GetFlagStatus reads BDCR for LSERDY", {}, "RCC_GetFlagStatus", {}, {0x41}, kReset, {}},
      {"RCC_HSEConfig bypass sets HSEBYP and HSEON",
       {},
       "RCC_HSEConfig",
       {},
       {0x0004'0000},
       std::nullopt,
       {{kRccCr, 0x0005'0000, 0x0005'0000}}},
      {"RCC_HSEConfig OFF clears both",
       {{kRccCr, 0x0005'0083}},
       "RCC_HSEConfig",
       {},
       {0},
       std::nullopt,
       {{kRccCr, 0x0005'0001, 0x0000'0001}}},
      {"RCC_PLLCmd DISABLE",
       {{kRccCr, 0x0100'0083}},
       "RCC_PLLCmd",
       {},
       {kDisable},
       std::nullopt,
       {{kRccCr, 0x0100'0000, 0}}},
      {"RCC_APB2PeriphClockCmd DISABLE closes only its gates",
       {},
       "RCC_APB2PeriphClockCmd",
       {},
       {0x0000'0001, kDisable},
       std::nullopt,
       {{kRccApb2enr, 0x0000'000D, 0x0000'000C}}},
      {"FLASH_SetLatency 1 keeps the prefetch",
       {},
       "FLASH_SetLatency",
       {},
       {1},
       std::nullopt,
       {{kFlashAcr, 0x17, 0x11}}},
      {"FLASH_PrefetchBufferCmd Disable keeps the latency",
       {{kFlashAcr, 0x12}},
       "FLASH_PrefetchBufferCmd",
       {},
       {0},
       std::nullopt,
       {{kFlashAcr, 0x17, 0x02}}},
      // USART2 runs after the bring-up: UE, RXNEIE, TE and RE in CR1. A read-modify-write keeps
      // UE and RXNEIE and the other bits of CR2 (LBDIE) and CR3 (EIE).
      {"USART_Init keeps the bits it does not set",
       {{kUsart2Cr2, 0x0000'0040}, {kUsart2Cr3, 0x0000'0001}},
       "USART_Init",
       UsartRecord(9600, 0x1000, 0x2000, 0x0400, 0x0008, 0x0100),
       {0x4000'4400, kRecord},
       std::nullopt,
       {{kUsart2Cr1, 0x37FF, 0x2000 | 0x1000 | 0x0400 | 0x0020 | 0x0008},
        {kUsart2Cr2, 0x3040, 0x2040},
        {kUsart2Cr3, 0x0301, 0x0101},
        {kUsart2Brr, 0xFFFF, 0x0341}}},
      // PB0 and PB1 are free: the LEDs are PB8-PB15.
      {"GPIO_Init IPU pulls up through the output latch",
       {},
       "GPIO_Init",
       GpioRecord(0x0001, 3, 0x48),
       {0x4001'0C00, kRecord},
       std::nullopt,
       {{kGpiobCrl, 0xF, 0x8}, {kGpiobOdr, 0x0001, 0x0001}}},
      {"GPIO_Init IPD pulls down through the output latch",
       {{kGpiobBsrr, 0x0000'0002}},
       "GPIO_Init",
       GpioRecord(0x0002, 3, 0x28),
       {0x4001'0C00, kRecord},
       std::nullopt,
       {{kGpiobCrl, 0xF0, 0x80}, {kGpiobOdr, 0x0002, 0}}},
      {"GPIO_Init analog input, output speed ignored",
       {},
       "GPIO_Init",
       GpioRecord(0x0003, 2, 0x00),
       {0x4001'0C00, kRecord},
       std::nullopt,
       {{kGpiobCrl, 0xFF, 0x00}}},
      {"GPIO_Init alternate open-drain at 2 MHz",
       {},
       "GPIO_Init",
       GpioRecord(0x0001, 2, 0x1C),
       {0x4001'0C00, kRecord},
       std::nullopt,
       {{kGpiobCrl, 0xF, 0xE}}},
  };
  return calls;
}

class KitContract : public testing::Test {
 protected:
  KitContract() : board_(Harness::firmware_image(), ConfigFor(kClocks[1])) {}

  void SetUp() override {
    ASSERT_TRUE(board_.boot_to_service_loop()) << "the bring-up did not finish";
    board_.run_for(50 * kMs);  // the leftovers answered: the link is idle
  }

  Harness board_;
};

TEST_F(KitContract, EachCallHasTheRegisterEffectsOfItsArguments) {
  Board& board = board_.board();
  const Board::Snapshot booted = board.snapshot();
  for (const KitCall& c : KitCalls()) {
    SCOPED_TRACE(c.what);
    board.restore(booted);
    for (const auto& [address, value] : c.before) {
      ASSERT_TRUE(board.poke_register(address, value, 4));
    }
    if (!c.record.empty()) {
      ASSERT_TRUE(board.cpu().write_memory(kRecordAddress, c.record.data(),
                                           static_cast<std::uint32_t>(c.record.size())));
    }
    std::vector<std::uint32_t> arguments = c.arguments;
    for (std::uint32_t& argument : arguments) {
      if (argument == kRecord) argument = kRecordAddress;
    }
    const std::uint32_t result = board_.call(c.routine, arguments);
    if (c.result) {
      EXPECT_EQ(result, *c.result);
    }
    for (const Register& r : c.after) {
      const std::optional<std::uint32_t> value = board.peek_register(r.address, 4);
      ASSERT_TRUE(value.has_value()) << std::hex << r.address;
      EXPECT_EQ(*value & r.mask, r.value)
          << "register 0x" << std::hex << r.address << " reads 0x" << *value;
    }
    EXPECT_TRUE(board_.faults().empty());
  }
}

}  // namespace
}  // namespace sim::firmware_test
