// quorel: eight LEDs on PB8-PB15, switched by text commands that a paired Bluetooth terminal
// sends through the BTM222 module on USART2 (PA2 to the module, PA3 from it, its reset on PA0).
//
// main runs the bring-up (clocks, pins, USART2, its interrupt, the module's two AT commands and
// its reset pulse) and then the service loop, which finds complete lines in RxBuffer and answers
// each through SendDataToBTM222. USART2_IRQHandler (stm32f10x_it.cpp) fills RxBuffer and sends
// TxBuffer.
#include "main.h"

#include <string_view>

#include "stm32f10x_gpio.h"
#include "stm32f10x_nvic.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_usart.h"
#include "system_stm32f10x.h"

#ifndef QUOREL_PIN
#error "QUOREL_PIN, the module PIN as a string literal of four digits, comes from the build"
#endif

extern "C" {
alignas(4) volatile char RxBuffer[kRxBufferSize];
volatile uint16_t RxCounter;
alignas(4) volatile char TxBuffer[kTxBufferSize];
volatile uint16_t TxLength;
uint16_t TxCounter;

// The state field of LED n is at 28 + 12 (n - 1): "n " when it is on, "ff" when it is off.
alignas(4) char TxStatus_Buffer[kStatusBufferSize] =
    "\r\nStatus diod LED:\r\n"
    "Led1 - off\r\n"
    "Led2 - off\r\n"
    "Led3 - off\r\n"
    "Led4 - off\r\n"
    "Led5 - off\r\n"
    "Led6 - off\r\n"
    "Led7 - off\r\n"
    "Led8 - off\r\n"
    "\r\n";
}

namespace {

constexpr char kCR = '\r';
constexpr char kLF = '\n';
constexpr char kBS = '\b';

// The held byte `back` places from the end of the `count` held bytes. A position before the
// buffer holds nothing: 0, which is no CR, LF or BS.
char HeldByte(uint32_t count, uint32_t back) {
  return count >= back ? RxBuffer[count - back] : '\0';
}

// Texts handed to SendDataToBTM222 start on a word, which it copies a word at a time.
alignas(4) constexpr char kOk[] = "OK\r\n";
alignas(4) constexpr char kError[] = "ERROR\r\n";
alignas(4) constexpr char kNameCommand[] = "ATN=Quorel\r";
alignas(4) constexpr char kPinCommand[] = "ATP=" QUOREL_PIN "\r";
static_assert(sizeof(kPinCommand) == 4 + 4 + 1 + 1, "QUOREL_PIN must be four digits");

// The help text, in Windows-1250: 0xB9 a-ogonek, 0xEA e-ogonek, 0xB3 l-stroke, 0x9C s-acute.
// The command table below takes its names from the help text's own lines: editing a command's
// name here edits the command set, and the static_assert under the table checks every entry.
// After the text's NUL, never sent, stand the four letters of the CONN line.
alignas(4) constexpr char kTexts[] =
    "\r\n"
    "\t\t\t\t\tQuorel - Pelwarin\r\n"
    "\t\t\t\t\tled_x_inv   - prze\xb3\xb9"
    "cza diod\xea"
    " led (x numer diody),\r\n"
    "\t\t\t\t\tled_x_on    - w\xb3\xb9"
    "cza diod\xea"
    " led (x numer diody),\r\n"
    "\t\t\t\t\tled_x_off   - wy\xb3\xb9"
    "cza diod\xea"
    " led (x numer diody),\r\n"
    "\t\t\t\t\tled_all_inv - prze\xb3\xb9"
    "cza stan wszystkich diod led,\r\n"
    "\t\t\t\t\tled_all_on  - w\xb3\xb9"
    "cza wszystkie diody led,\r\n"
    "\t\t\t\t\tled_all_off - wy\xb3\xb9"
    "cza wszystkie diody led,\r\n"
    "\t\t\t\t\tled_status  - informacja o stanie diod led,\r\n"
    "\t\t\t\t\t?           - wy\x9c"
    "wietla informacje.\r\n"
    "\t\t\t\t\t\r\n"
    "\0"
    "CONN";
constexpr const char* kHelpText = kTexts;
static_assert(std::string_view(kHelpText).size() == 444);

// A reply wait gives up after about 2.3 s at 72 MHz (15 s on the 8 MHz HSI), so that a silent
// module delays the bring-up but does not stop it.
constexpr uint32_t kReplyWaitPasses = 1u << 23;

// Passes of the busy pause that holds the module in reset.
constexpr uint32_t kResetPausePasses = 0xFFF;

// The command tests in the order they are tried; the first match decides.
enum CommandIndex : uint32_t {
  kLedOn,
  kLedOff,
  kLedToggle,
  kAllLedsOn,
  kAllLedsOff,
  kAllLedsToggle,
  kHelp,
  kConnect,  // how the module announces a new connection
  kStatus,
  kNoCommand,  // any other line
};

// The bytes compared from position 0 on are those of the name up to the first space or NUL
// after it.
struct Command {
  uint16_t name;   // where the name stands in kTexts
  uint8_t length;  // of the line, CR LF included
};

constexpr uint16_t NameAt(std::string_view name) {
  return static_cast<uint16_t>(std::string_view(kTexts, sizeof(kTexts)).find(name));
}

// A lower-case letter accepts either case; the x of a single-LED command stands for the LED
// digit, tested once the command is settled; any other byte must match exactly.
constexpr Command kCommands[kNoCommand] = {
    {NameAt("led_x_on "), 10},   {NameAt("led_x_off "), 11},   {NameAt("led_x_inv "), 11},
    {NameAt("led_all_on "), 12}, {NameAt("led_all_off "), 13}, {NameAt("led_all_inv "), 13},
    {NameAt("? "), 3},           {NameAt("CONN"), 27},         {NameAt("led_status "), 12},
};

constexpr uint32_t ComparedBytes(const Command& command) {
  uint32_t compared = 0;
  while (static_cast<uint8_t>(kTexts[command.name + compared]) > ' ') ++compared;
  return compared;
}

// A byte of a name at or above 'a' is a lower-case letter, compared in either case.
constexpr bool TakesEitherCase(char c) {
  return c >= 'a';
}

// Every name is found and fills its line up to the CR LF, but CONN's, of which only the first
// four bytes are compared; no byte of a name lies above 'z'.
constexpr bool CommandTableIsWellFormed() {
  for (uint32_t entry = 0; entry < kNoCommand; ++entry) {
    const Command& command = kCommands[entry];
    if (command.name >= sizeof(kTexts)) return false;
    const uint32_t compared = entry == kConnect ? 4 : command.length - 2u;
    if (ComparedBytes(command) != compared) return false;
    for (uint32_t i = 0; i < compared; ++i) {
      if (static_cast<uint8_t>(kTexts[command.name + i]) > 'z') return false;
    }
  }
  return true;
}
static_assert(CommandTableIsWellFormed());

// The command's length against RxCounter, read afresh, then its bytes against RxBuffer.
bool LineMatches(const Command& command) {
  if (RxCounter != command.length) return false;
  const char* const name = kTexts + command.name;
  for (uint32_t i = 0; static_cast<uint8_t>(name[i]) > ' '; ++i) {
    const char want = name[i];
    if (want == 'x') continue;
    char got = RxBuffer[i];
    // An ASCII letter's two cases differ in bit 5 alone.
    if (TakesEitherCase(want)) got = static_cast<char>(got | 0x20);
    if (got != want) return false;
  }
  return true;
}

uint32_t FindCommand() {
  uint32_t command = 0;
  while (command < kNoCommand && !LineMatches(kCommands[command])) ++command;
  return command;
}

// LED n (1 to 8) is PB(n + 7). BSRR's low half sets pins and its high half resets them; a 0 bit
// leaves its pin alone, so each write below changes the named pins only.
constexpr uint32_t SetMask(uint32_t led) {
  return 1u << (led + 7);
}
constexpr uint32_t kAllLedsSetMask = 0x0000FF00;
constexpr uint32_t kAllLedsResetMask = 0xFF000000;
static_assert(kAllLedsResetMask == kAllLedsSetMask << 16);

// The LED commands come in threes in the table: on, off, toggle.
constexpr uint32_t kOn = 0;
constexpr uint32_t kToggle = 2;

// Carries out an LED command. False, with no LED changed, when a single-LED command's digit is
// none of 1 to 8.
bool RunLedCommand(uint32_t command) {
  uint32_t leds = kAllLedsSetMask;
  uint32_t operation = command - kAllLedsOn;
  if (command < kAllLedsOn) {
    const uint32_t led = static_cast<uint8_t>(RxBuffer[4]) - uint32_t{'0'};
    if (led < 1 || led > 8) return false;
    leds = SetMask(led);
    operation = command;
  }
  if (operation != kToggle) {
    GPIOB->BSRR = operation == kOn ? leds : leds << 16;  // the set half, or the reset half
    return true;
  }
  // One LED after the other, LED 1 first, each decided from the outputs as they are then.
  for (uint32_t pin = SetMask(1); pin <= SetMask(8); pin <<= 1) {
    if ((leds & pin) != 0) GPIOB->BSRR = (GPIOB->ODR & pin) != 0 ? pin << 16 : pin;
  }
  return true;
}

// Brings the state field of each LED up to date from the outputs.
const char* StatusReport() {
  for (uint32_t led = 1; led <= 8; ++led) {
    const uint32_t field = 28 + 12 * (led - 1);
    const bool on = (GPIOB->ODR & SetMask(led)) != 0;
    TxStatus_Buffer[field] = on ? 'n' : 'f';
    TxStatus_Buffer[field + 1] = on ? ' ' : 'f';
  }
  return TxStatus_Buffer;
}

void ServeLine() {
  const uint32_t command = FindCommand();
  if (command <= kAllLedsToggle) {
    // Emptied after the reply is queued: bytes that came while the reply waited for the
    // transmitter go with the line.
    SendDataToBTM222(RunLedCommand(command) ? kOk : kError);
    RxCounter = 0;
    return;
  }
  // Emptied first: bytes that come while the reply is handed over begin the next line.
  RxCounter = 0;
  if (command == kHelp || command == kConnect) {
    SendDataToBTM222(kHelpText);
  } else if (command == kStatus) {
    SendDataToBTM222(StatusReport());
  } else {
    SendDataToBTM222(kError);
  }
}

// USART2 is IRQ 38: bit 6 of the NVIC's second enable registers.
constexpr uint32_t kUsart2IrqBit = 1u << (USART2_IRQn - 32);

// The service loop saw a backspace last. The test is made again, and the edit done, with
// USART2's interrupt held off, so that both are one step to it. A byte that came in between
// (bytes come 520 us apart, so one at most) came before the test: the backspace is then no
// longer last and stays an ordinary byte of the line.
void EditBackspace() {
  NVIC->ICER[1] = kUsart2IrqBit;
  // The disable takes effect once the write has completed and the pipeline is refilled;
  // until then the interrupt can still be taken.
  __DSB();
  __ISB();
  uint32_t count = RxCounter;
  if (HeldByte(count, 1) == kBS) {
    if (count > 1) {
      RxBuffer[count - 1] = 0;
      RxBuffer[count - 2] = 0;
      count -= 2;
    } else {
      count = 0;
    }
    // The handler runs on this core, which sees its own stores in program order: the count is
    // in place for it as soon as the interrupt is enabled again.
    RxCounter = static_cast<uint16_t>(count);
  }
  NVIC->ISER[1] = kUsart2IrqBit;
}

// TxBuffer and the texts are copied a word at a time; may_alias lets a word stand for the four
// chars it covers.
using Word = uint32_t __attribute__((may_alias));

// True when one of the word's four bytes is 0: subtracting 1 from each byte sets bit 7 of the
// lowest zero byte by its borrow, and ~word leaves out bytes whose bit 7 was set already.
constexpr bool HasZeroByte(uint32_t word) {
  return ((word - 0x01010101u) & ~word & 0x80808080u) != 0;
}

}  // namespace

extern "C" uint8_t SendDataToBTM222(const char* str) {
  // The interrupt hands TxBuffer back by storing 0 once the last byte is in the transmitter.
  while (TxLength != 0) {
  }

  uint32_t length = 0;
  // A word at a time up to the word that holds the NUL. An aligned word lies within one memory
  // region, so reading the bytes that share it with the NUL cannot fault.
  if (reinterpret_cast<uintptr_t>(str) % 4 == 0) {
    while (length < kTxBufferSize) {
      const uint32_t word = *reinterpret_cast<const Word*>(str + length);
      if (HasZeroByte(word)) break;
      *reinterpret_cast<volatile Word*>(&TxBuffer[length]) = word;
      length += 4;
    }
  }
  // Then byte by byte, up to the NUL.
  while (length < kTxBufferSize && str[length] != '\0') {
    TxBuffer[length] = str[length];
    ++length;
  }
  // Refused: 512 bytes or more. TxLength is still the 0 the wait saw.
  if (length == kTxBufferSize) return 0;

  // The whole text is in TxBuffer before the interrupt can see its length, and the length is
  // in place before the transmit interrupt is enabled: taken at once, it must find both.
  TxLength = static_cast<uint16_t>(length);
  uint32_t fill = length;
  for (; fill % 4 != 0; ++fill) TxBuffer[fill] = 0;
  for (; fill < kTxBufferSize; fill += 4) *reinterpret_cast<volatile Word*>(&TxBuffer[fill]) = 0;
  USART_ITConfig(USART2, USART_IT_TXE, ENABLE);
  return 1;
}

// The clock tree rebuilt from its reset state (SystemInit's set-up is not relied on), then the
// clock gates of USART2, AFIO, GPIOA and GPIOB, in both clock cases.
extern "C" void Configuration_RCC() {
  SetSystemClock();
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_USART2, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_AFIO | RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB, ENABLE);
}

namespace {

// Port A's pins in the order they are set up: pin mask, speed, mode.
constexpr GPIO_InitTypeDef kPortAPins[] = {
    {GPIO_Pin_2, GPIO_Speed_50MHz, GPIO_Mode_AF_PP},        // USART2 TX
    {GPIO_Pin_3, GPIO_Speed_50MHz, GPIO_Mode_IN_FLOATING},  // USART2 RX
    // The module's reset input. Its latch is still 0 here, so the line is low until the BSRR
    // write below releases it.
    {GPIO_Pin_0, GPIO_Speed_50MHz, GPIO_Mode_Out_OD},
};

}  // namespace

extern "C" void Configuration_GPIO() {
  GPIO_InitTypeDef GPIO_InitStructure;

  for (const GPIO_InitTypeDef& pins : kPortAPins) {
    GPIO_InitStructure = pins;  // all three fields
    GPIO_Init(GPIOA, &GPIO_InitStructure);
  }
  GPIOA->BSRR = 0x00000001;  // PA0 high: the module's reset line released

  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;  // PB8-PB15: LEDs 1 to 8
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_8 | GPIO_Pin_9 | GPIO_Pin_10 | GPIO_Pin_11 | GPIO_Pin_12 |
                                GPIO_Pin_13 | GPIO_Pin_14 | GPIO_Pin_15;
  GPIO_Init(GPIOB, &GPIO_InitStructure);
  GPIOB->BSRR = kAllLedsResetMask;  // all LEDs off
}

extern "C" void Configuration_BTM222() {
  USART_InitTypeDef USART_InitStructure;
  USART_InitStructure.USART_BaudRate = 19200;
  USART_InitStructure.USART_WordLength = USART_WordLength_8b;
  USART_InitStructure.USART_StopBits = USART_StopBits_1;
  USART_InitStructure.USART_Parity = USART_Parity_No;
  USART_InitStructure.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
  USART_Init(USART2, &USART_InitStructure);
  USART_Cmd(USART2, ENABLE);
}

extern "C" void Configuration_Interrupts() {
  NVIC_InitTypeDef NVIC_InitStructure;
  NVIC_InitStructure.NVIC_IRQChannel = USART2_IRQn;
  NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
  NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&NVIC_InitStructure);
  USART_ITConfig(USART2, USART_IT_RXNE, ENABLE);
}

extern "C" void Reset_BTM222() {
  GPIOA->BSRR = 0x00010000;  // PA0 low: the module is held in reset
  // A counter in memory: every pass loads and stores it, so the pause stays in the image
  // however far the build optimises.
  volatile uint32_t pass = 0;
  while (pass < kResetPausePasses) {
    pass = pass + 1;
  }
  GPIOA->BSRR = 0x00000001;  // released
}

// Never inlined into or specialised for its callers, so that __assert calls it with all four
// arguments in place and one breakpoint here catches both hooks.
extern "C" __attribute__((noipa)) void __assert_func(const char*, int, const char*, const char*) {
  for (;;) {
  }
}

extern "C" void __assert(const char* file, int line, const char* failedexpr) {
  __assert_func(file, line, nullptr, failedexpr);
}

namespace {
constexpr const char* kModuleCommands[] = {kNameCommand, kPinCommand};
}

int main() {
  Configuration_RCC();
  Configuration_GPIO();
  Configuration_BTM222();
  Configuration_Interrupts();

  // Module prologue: the name command, then the PIN command, each followed by a wait for the
  // module's reply. The wait ends at the first LF, or at the first byte after a CR, in whatever
  // the buffer holds; it never empties the buffer.
  for (const char* command : kModuleCommands) {
    SendDataToBTM222(command);
    for (uint32_t pass = 0; pass < kReplyWaitPasses; ++pass) {
      if (HeldByte(RxCounter, 2) == kCR) break;
      if (HeldByte(RxCounter, 1) == kLF) break;
    }
  }
  // The reset must not cut the PIN command short: wait until its last byte has left the shift
  // register, not only the transmit buffer.
  while (TxLength != 0 || USART_GetFlagStatus(USART2, USART_FLAG_TC) == RESET) {
  }
  Reset_BTM222();

  // Service loop: a line counts once it ends in CR LF; a backspace as the last byte takes
  // itself and the byte before it away.
  for (;;) {
    if (HeldByte(RxCounter, 1) == kLF && HeldByte(RxCounter, 2) == kCR) {
      ServeLine();
    } else if (HeldByte(RxCounter, 1) == kBS) {
      EditBackspace();
    }
  }
}
