// Where the chip's peripheral models sit on the bus and how the board wires them: one row per
// register block with its base, its size, its clock gate and reset bit, the clock it runs on,
// its interrupt lines and its model. The models know none of this; the board builds its table
// of devices from these rows and looks every access, clock, reset and interrupt line up here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include <initializer_list>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "chip/adc.h"
#include "chip/afio.h"
#include "chip/backup.h"
#include "chip/crc.h"
#include "chip/debug.h"
#include "chip/dma.h"
#include "chip/exti.h"
#include "chip/flash_interface.h"
#include "chip/gpio.h"
#include "chip/i2c.h"
#include "chip/iwdg.h"
#include "chip/rcc.h"
#include "chip/rtc.h"
#include "chip/spi.h"
#include "chip/systick.h"
#include "chip/timer.h"
#include "chip/usart.h"
#include "chip/wwdg.h"
#include "cpu/bit_band.h"

namespace sim {

// The chip's modelled blocks, each a plain value: a snapshot copies them whole.
struct ChipModels {
  Usart usart2;
  Usart usart1;
  Usart usart3;
  Afio afio;
  Gpio gpioa;
  Gpio gpiob;
  Gpio gpioc;
  Gpio gpiod;
  Gpio gpioe;
  Rcc rcc;
  FlashInterface flash;
  SysTick systick;
  Demcr demcr;
  Dwt dwt;
  Dbgmcu dbgmcu;
  Timer tim2;
  Timer tim3;
  Timer tim4;
  Timer tim1{Timer::Kind::kAdvanced};
  Crc crc;
  Exti exti;
  Iwdg iwdg;
  Wwdg wwdg;
  Pwr pwr;
  Bkp bkp;
  Rtc rtc;
  Adc adc1{Adc::Kind::kAdc1};
  Adc adc2{Adc::Kind::kAdc2};
  Spi spi1;
  Spi spi2;
  I2c i2c1;
  I2c i2c2;
  Dma dma1;
};

// The RCC register pair holding a block's bit: its clock enable in APBxENR and its reset in
// APBxRSTR, at the same position in both (RM0008 7.3.4-7.3.8). An AHB block has its clock
// enable in AHBENR and no reset bit (the part has no AHBRSTR). kNone: always clocked, reset
// with the chip.
enum class GateBus : std::uint8_t { kNone, kApb1, kApb2, kAhb };

struct Gate {
  GateBus bus = GateBus::kNone;
  unsigned bit = 0;
};
constexpr Gate apb1(unsigned bit) {
  return {GateBus::kApb1, bit};
}
constexpr Gate apb2(unsigned bit) {
  return {GateBus::kApb2, bit};
}
constexpr Gate ahb(unsigned bit) {
  return {GateBus::kAhb, bit};
}

// The clock a block's model is given: the core's, one of the peripheral buses', the timer
// clock of a bus (RM0008 7.2: its PCLK, doubled when the bus's prescaler is not 1), PCLK1
// as a counter takes it, ADCCLK (PCLK2 through ADCPRE), or HCLK through an AHBENR bit; those
// stop with the block's clock gate. Or the LSI, or the RTC's clock (RCC_BDCR), which no gate
// stops.
enum class ClockInput : std::uint8_t {
  kHclk,
  kPclk1,
  kPclk2,
  kTimers1,
  kTimers2,
  kPclk1Gated,
  kLsi,
  kRtc,
  kAdc,
  kHclkGated
};

inline constexpr int kNoIrq = -1;

// The NVIC inputs a block's interrupt lines drive, in the order of the model's lines.
struct IrqLines {
  static constexpr std::size_t kMax = 10;
  constexpr IrqLines() = default;
  constexpr IrqLines(std::initializer_list<unsigned> irqs) {
    for (unsigned irq : irqs) line[count++] = static_cast<std::uint8_t>(irq);
  }
  std::array<std::uint8_t, kMax> line{};
  std::size_t count = 0;
};

// What reset reaches a block besides its own bit: the debug blocks only at power-up, not by
// SYSRESETREQ (ARMv7-M C1.6); the backup domain at power-up and while RCC_BDCR.BDRST is set,
// a system reset reaching only its bus interface (RM0008 7.1.3), and APBxRSTR not at all.
enum class ResetBy : std::uint8_t { kSystem, kPowerUp, kBackupDomain };

// A block's model in ChipModels, and whether it has events of its own in time: a model that
// neither has a next_event() nor an advance() of its own changes only when it is accessed or
// driven, and the board need not ask it at every stop.
struct Model {
  Device& (*get)(ChipModels& chip);
  bool timed;
};

template <auto member>
constexpr Device& model_of(ChipModels& chip) {
  return chip.*member;
}

template <auto member>
inline constexpr Model model = [] {
  using T = std::remove_reference_t<decltype(std::declval<ChipModels&>().*member)>;
  constexpr bool own_event = !std::is_same_v<decltype(&T::next_event), Picos (Device::*)() const>;
  constexpr bool own_advance = !std::is_same_v<decltype(&T::advance), void (Device::*)(Picos)>;
  return Model{&model_of<member>, own_event || own_advance};
}();

struct BlockWiring {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
  Gate gate;
  ClockInput clock;
  IrqLines irqs;
  ResetBy reset;
  const Model* model;
};

inline constexpr BlockWiring kMemoryMap[] = {
    {"USART2",
     0x4000'4400,
     0x400,
     apb1(Rcc::kUsart2EnBit),
     ClockInput::kPclk1,
     {38},
     ResetBy::kSystem,
     &model<&ChipModels::usart2>},
    {"USART1",
     0x4001'3800,
     0x400,
     apb2(Rcc::kUsart1EnBit),
     ClockInput::kPclk2,
     {37},
     ResetBy::kSystem,
     &model<&ChipModels::usart1>},
    {"USART3",
     0x4000'4800,
     0x400,
     apb1(Rcc::kUsart3EnBit),
     ClockInput::kPclk1,
     {39},
     ResetBy::kSystem,
     &model<&ChipModels::usart3>},
    {"AFIO",
     0x4001'0000,
     0x400,
     apb2(Rcc::kAfioEnBit),
     ClockInput::kPclk2,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::afio>},
    {"GPIOA",
     0x4001'0800,
     0x400,
     apb2(Rcc::kIopaEnBit),
     ClockInput::kPclk2,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::gpioa>},
    {"GPIOB",
     0x4001'0C00,
     0x400,
     apb2(Rcc::kIopbEnBit),
     ClockInput::kPclk2,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::gpiob>},
    {"GPIOC",
     0x4001'1000,
     0x400,
     apb2(Rcc::kIopbEnBit + 1),
     ClockInput::kPclk2,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::gpioc>},
    {"GPIOD",
     0x4001'1400,
     0x400,
     apb2(Rcc::kIopbEnBit + 2),
     ClockInput::kPclk2,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::gpiod>},
    {"GPIOE",
     0x4001'1800,
     0x400,
     apb2(Rcc::kIopbEnBit + 3),
     ClockInput::kPclk2,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::gpioe>},
    {"RCC",
     0x4002'1000,
     0x400,
     {},
     ClockInput::kHclk,
     {5},
     ResetBy::kSystem,
     &model<&ChipModels::rcc>},
    {"FLASH",
     0x4002'2000,
     0x400,
     {},
     ClockInput::kHclk,
     {4},
     ResetBy::kSystem,
     &model<&ChipModels::flash>},
    // In the core's system control space; the core hands these four registers to the bus.
    {"SysTick",
     0xE000'E010,
     0x10,
     {},
     ClockInput::kHclk,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::systick>},
    {"DEMCR",
     0xE000'EDFC,
     0x4,
     {},
     ClockInput::kHclk,
     {},
     ResetBy::kPowerUp,
     &model<&ChipModels::demcr>},
    {"DWT",
     0xE000'1000,
     0x1000,
     {},
     ClockInput::kHclk,
     {},
     ResetBy::kPowerUp,
     &model<&ChipModels::dwt>},
    {"DBGMCU",
     0xE004'2000,
     0x400,
     {},
     ClockInput::kHclk,
     {},
     ResetBy::kPowerUp,
     &model<&ChipModels::dbgmcu>},
    {"TIM2",
     0x4000'0000,
     0x400,
     apb1(Rcc::kTim2EnBit),
     ClockInput::kTimers1,
     {28},
     ResetBy::kSystem,
     &model<&ChipModels::tim2>},
    {"TIM3",
     0x4000'0400,
     0x400,
     apb1(Rcc::kTim2EnBit + 1),
     ClockInput::kTimers1,
     {29},
     ResetBy::kSystem,
     &model<&ChipModels::tim3>},
    {"TIM4",
     0x4000'0800,
     0x400,
     apb1(Rcc::kTim2EnBit + 2),
     ClockInput::kTimers1,
     {30},
     ResetBy::kSystem,
     &model<&ChipModels::tim4>},
    // Break, update, trigger/commutation and capture/compare on their own vectors.
    {"TIM1",
     0x4001'2C00,
     0x400,
     apb2(Rcc::kTim1EnBit),
     ClockInput::kTimers2,
     {24, 25, 26, 27},
     ResetBy::kSystem,
     &model<&ChipModels::tim1>},
    {"CRC",
     0x4002'3000,
     0x400,
     ahb(6),  // CRCEN (RM0008 7.3.6)
     ClockInput::kHclk,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::crc>},
    // EXTI0-EXTI4, EXTI9_5, EXTI15_10, then lines 16-18's PVD, RTCAlarm and USBWakeUp.
    {"EXTI",
     0x4001'0400,
     0x400,
     {},
     ClockInput::kPclk2,
     {6, 7, 8, 9, 10, 23, 40, 1, 41, 42},
     ResetBy::kSystem,
     &model<&ChipModels::exti>},
    {"IWDG",
     0x4000'3000,
     0x400,
     {},
     ClockInput::kLsi,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::iwdg>},
    // The early wake-up interrupt.
    {"WWDG",
     0x4000'2C00,
     0x400,
     apb1(Rcc::kWwdgEnBit),
     ClockInput::kPclk1Gated,
     {0},
     ResetBy::kSystem,
     &model<&ChipModels::wwdg>},
    {"PWR",
     0x4000'7000,
     0x400,
     apb1(Rcc::kPwrEnBit),
     ClockInput::kPclk1,
     {},
     ResetBy::kSystem,
     &model<&ChipModels::pwr>},
    {"BKP",
     0x4000'6C00,
     0x400,
     apb1(Rcc::kBkpEnBit),
     ClockInput::kPclk1,
     {},
     ResetBy::kBackupDomain,
     &model<&ChipModels::bkp>},
    // The RTC global interrupt; the alarm reaches RTCAlarm through EXTI line 17. Its bus
    // interface is the backup interface's (BKPEN).
    {"RTC",
     0x4000'2800,
     0x400,
     apb1(Rcc::kBkpEnBit),
     ClockInput::kRtc,
     {3},
     ResetBy::kBackupDomain,
     &model<&ChipModels::rtc>},
    // ADC1 and ADC2 share the ADC1_2 vector (RM0008 11.5).
    {"ADC1",
     0x4001'2400,
     0x400,
     apb2(Rcc::kAdc1EnBit),
     ClockInput::kAdc,
     {18},
     ResetBy::kSystem,
     &model<&ChipModels::adc1>},
    {"ADC2",
     0x4001'2800,
     0x400,
     apb2(Rcc::kAdc1EnBit + 1),
     ClockInput::kAdc,
     {18},
     ResetBy::kSystem,
     &model<&ChipModels::adc2>},
    {"SPI1",
     0x4001'3000,
     0x400,
     apb2(Rcc::kSpi1EnBit),
     ClockInput::kPclk2,
     {35},
     ResetBy::kSystem,
     &model<&ChipModels::spi1>},
    {"SPI2",
     0x4000'3800,
     0x400,
     apb1(Rcc::kSpi2EnBit),
     ClockInput::kPclk1,
     {36},
     ResetBy::kSystem,
     &model<&ChipModels::spi2>},
    // The event and the error interrupt of each.
    {"I2C1",
     0x4000'5400,
     0x400,
     apb1(Rcc::kI2c1EnBit),
     ClockInput::kPclk1,
     {31, 32},
     ResetBy::kSystem,
     &model<&ChipModels::i2c1>},
    {"I2C2",
     0x4000'5800,
     0x400,
     apb1(Rcc::kI2c1EnBit + 1),
     ClockInput::kPclk1,
     {33, 34},
     ResetBy::kSystem,
     &model<&ChipModels::i2c2>},
    // A line per channel, channel 1 on IRQ 11.
    {"DMA1",
     0x4002'0000,
     0x400,
     ahb(0),  // DMA1EN (RM0008 7.3.6)
     ClockInput::kHclkGated,
     {11, 12, 13, 14, 15, 16, 17},
     ResetBy::kSystem,
     &model<&ChipModels::dma1>},
};
inline constexpr std::size_t kBlockCount = std::size(kMemoryMap);
inline constexpr std::size_t kTimedBlockCount = static_cast<std::size_t>(
    std::ranges::count_if(kMemoryMap, [](const BlockWiring& row) { return row.model->timed; }));

// The bit-band aliases (cpu/bit_band.h): the SRAM's is the core's own; an access to the
// peripherals' is carried out on the register holding its bit, looked up here like any other.
// Every block lies in the peripherals' bit-band region, but those of the core's private bus
// (0xE000_0000 up), which has no alias.
static_assert(std::ranges::all_of(kMemoryMap, [](const BlockWiring& row) {
  return row.base >= 0xE000'0000 ||
         row.base + row.size - kPeripheralBitBandBase <= kBitBandRegionSize;
}));

// The row of the block named `name`; a name no row has stops the build.
constexpr const BlockWiring& wiring(std::string_view name) {
  for (const BlockWiring& row : kMemoryMap) {
    if (name == row.name) return row;
  }
  throw "no block of that name in the memory map";
}

// The row an address falls in, or nullptr outside every modelled block, by a walk of the rows.
constexpr const BlockWiring* block_at_by_scan(std::uint32_t address) {
  for (const BlockWiring& row : kMemoryMap) {
    if (address - row.base < row.size) return &row;
  }
  return nullptr;
}

// Every register access looks its block up. The APB and AHB peripherals lie in the first
// 0x3'0000 bytes of the peripheral region, each on its own 1 KiB boundary (RM0008 3.3):
// there a table of those pages gives the row at once.
namespace block_pages {

inline constexpr std::uint32_t kBase = 0x4000'0000;
inline constexpr std::uint32_t kPageBits = 10;
inline constexpr std::size_t kPages = 0x3'0000 >> kPageBits;
inline constexpr std::uint8_t kNone = 0xFF;
static_assert(kBlockCount < kNone);

// For each page the first row that overlaps it, or kNone.
inline constexpr std::array<std::uint8_t, kPages> kRows = [] {
  std::array<std::uint8_t, kPages> rows{};
  rows.fill(kNone);
  for (std::size_t page = 0; page < kPages; ++page) {
    const std::uint32_t begin = kBase + static_cast<std::uint32_t>(page << kPageBits);
    const std::uint32_t end = begin + (1u << kPageBits);
    for (std::size_t i = 0; i < kBlockCount; ++i) {
      const BlockWiring& row = kMemoryMap[i];
      if (row.base < end && begin < row.base + row.size) {
        rows[page] = static_cast<std::uint8_t>(i);
        break;
      }
    }
  }
  return rows;
}();

}  // namespace block_pages

// The row an address falls in, or nullptr outside every modelled block.
constexpr const BlockWiring* block_at(std::uint32_t address) {
  const std::uint32_t page = (address - block_pages::kBase) >> block_pages::kPageBits;
  if (page < block_pages::kPages) {
    const std::uint8_t i = block_pages::kRows[page];
    if (i == block_pages::kNone) return nullptr;
    const BlockWiring& row = kMemoryMap[i];
    // A page shared by two small blocks: the second is found by the walk.
    if (address - row.base < row.size) return &row;
  }
  return block_at_by_scan(address);
}
static_assert(std::ranges::all_of(kMemoryMap, [](const BlockWiring& row) {
  return block_at(row.base) == &row && block_at(row.base + row.size - 1) == &row &&
         block_at(row.base - 1) == block_at_by_scan(row.base - 1) &&
         block_at(row.base + row.size) == block_at_by_scan(row.base + row.size);
}));

// The DMA1 request map (RM0008 13.3.7, table 78): the request a block raises (its
// Device::dma_request index), the channel (1-7) it reaches, and whether it is an event (a
// rising edge asks for one transfer, kept until served) rather than a level. A channel ORs
// its requests; software enables one at a time.
struct DmaRequestWiring {
  const char* block;
  unsigned request;
  unsigned channel;
  bool event = false;
};

inline constexpr DmaRequestWiring kDmaRequests[] = {
    {"ADC1", Adc::kDmaRegular, 1},
    {"USART2", Usart::kDmaRx, 6},
    {"USART2", Usart::kDmaTx, 7},
    // The timers' update and capture/compare events; TIM3's CH2 and TIM4's CH4 have none.
    {"TIM1", Timer::kDmaUpdate, 5, true},
    {"TIM1", Timer::kDmaCc1, 2, true},
    {"TIM1", Timer::kDmaCc1 + 1, 3, true},
    {"TIM1", Timer::kDmaCc1 + 2, 6, true},
    {"TIM1", Timer::kDmaCc1 + 3, 4, true},
    {"TIM2", Timer::kDmaUpdate, 2, true},
    {"TIM2", Timer::kDmaCc1, 5, true},
    {"TIM2", Timer::kDmaCc1 + 1, 7, true},
    {"TIM2", Timer::kDmaCc1 + 2, 1, true},
    {"TIM2", Timer::kDmaCc1 + 3, 7, true},
    {"TIM3", Timer::kDmaUpdate, 3, true},
    {"TIM3", Timer::kDmaCc1, 6, true},
    {"TIM3", Timer::kDmaCc1 + 2, 2, true},
    {"TIM3", Timer::kDmaCc1 + 3, 3, true},
    {"TIM4", Timer::kDmaUpdate, 7, true},
    {"TIM4", Timer::kDmaCc1, 1, true},
    {"TIM4", Timer::kDmaCc1 + 1, 4, true},
    {"TIM4", Timer::kDmaCc1 + 2, 5, true},
};

// The request input of the channel a row reaches: its rank among the rows of that channel.
constexpr unsigned dma_request_input(std::size_t row) {
  unsigned input = 0;
  for (std::size_t i = 0; i < row; ++i) {
    if (kDmaRequests[i].channel == kDmaRequests[row].channel) ++input;
  }
  return input;
}
static_assert(std::ranges::all_of(kDmaRequests, [](const DmaRequestWiring& r) {
  return r.channel >= 1 && r.channel <= Dma::kChannels && (wiring(r.block), true);
}));
static_assert([] {
  for (std::size_t i = 0; i < std::size(kDmaRequests); ++i) {
    if (dma_request_input(i) >= Dma::kRequestInputs) return false;
  }
  return true;
}());

// The chip's other peripherals (reference manual, memory map): no model answers there. An
// access reads 0, a write is lost, and the board reports the first one of each block by name.
struct UnmodelledBlock {
  const char* name;
  std::uint32_t base;
  std::uint32_t size;
};

inline constexpr UnmodelledBlock kUnmodelledBlocks[] = {
    {"USB", 0x4000'5C00, 0x400},
    {"USB/CAN SRAM", 0x4000'6000, 0x400},
    {"bxCAN", 0x4000'6400, 0x400},
};

// The unmodelled block an address falls in, or nullptr (a modelled block, or nothing at all).
constexpr const UnmodelledBlock* unmodelled_block_at(std::uint32_t address) {
  for (const UnmodelledBlock& row : kUnmodelledBlocks) {
    if (address - row.base < row.size) return &row;
  }
  return nullptr;
}

inline constexpr std::uint32_t kUsart2Base = wiring("USART2").base;
inline constexpr std::uint32_t kAfioBase = wiring("AFIO").base;
inline constexpr std::uint32_t kGpioaBase = wiring("GPIOA").base;
inline constexpr std::uint32_t kGpiobBase = wiring("GPIOB").base;
inline constexpr std::uint32_t kRccBase = wiring("RCC").base;
inline constexpr std::uint32_t kFlashInterfaceBase = wiring("FLASH").base;
inline constexpr unsigned kUsart2Irq = wiring("USART2").irqs.line[0];
inline constexpr unsigned kRccIrq = wiring("RCC").irqs.line[0];

}  // namespace sim
