// quorel: eight LEDs on PB8-PB15, switched by text commands that a paired Bluetooth terminal
// sends through the BTM222 module on USART2 (PA2 to the module, PA3 from it, its reset on PA0).
#include "main.h"

#include <iterator>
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

// The held byte `back` places from the end, RxBuffer[count - back]. The two bytes just below
// RxBuffer are RxCounter's padding, zero from start-up and never written (the linker script
// keeps RxCounter there), so a position before the buffer reads 0, which is no CR, LF or BS:
// the tests need no count check of their own.
char HeldByte(uint32_t count, uint32_t back) {
  return *reinterpret_cast<const volatile char*>(reinterpret_cast<uintptr_t>(RxBuffer) + count -
                                                 back);
}

// Replies and commands start on a word so that SendDataToBTM222 copies them a word at a time.
alignas(4) constexpr char kOk[] = "OK\r\n";
alignas(4) constexpr char kError[] = "ERROR\r\n";

// The help text, in Windows-1250: 0xB9 a-ogonek, 0xEA e-ogonek, 0xB3 l-stroke, 0x9C s-acute.
// After its NUL, so never sent, stand the four letters of the CONN line: the command table
// takes every byte it compares from here, the command names from the help text's own lines.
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

// The name command, then the PIN command, each starting on a word for the word copy.
alignas(4) constexpr char kModuleCommands[] = "ATN=Quorel\r\0ATP=" QUOREL_PIN "\r";
constexpr uint32_t kPinCommandAt = 12;
static_assert(sizeof("ATN=Quorel\r") == kPinCommandAt && kPinCommandAt % 4 == 0);
static_assert(sizeof(kModuleCommands) == kPinCommandAt + 4 + 4 + 1 + 1,
              "QUOREL_PIN must be four digits");

// A reply wait gives up after a little over one second at 72 MHz: a pass over a buffer holding
// nothing (a silent module) is ten instructions. A power of two needs no literal.
constexpr uint32_t kReplyWaitPasses = 1u << 23;

// Passes of the busy pause that holds the module in reset.
constexpr uint32_t kResetPausePasses = 0xFFF;

// The command tests in the order they are tried, the first match deciding. The bytes compared
// from position 0 on are those of the name up to the first space or NUL after it; packed, an
// entry is three bytes (the core reads the unaligned halfword in one access).
struct __attribute__((packed)) Command {
  uint8_t length;  // of the line, CR LF included
  uint16_t name;   // where the name stands in kTexts
};

constexpr uint16_t NameAt(std::string_view name) {
  return static_cast<uint16_t>(std::string_view(kTexts, sizeof(kTexts)).find(name));
}

// A lower-case letter accepts either case; the x of a single-LED command stands for the LED
// digit, tested once the command is settled; any other byte must match exactly.
constexpr Command kCommands[] = {
    {10, NameAt("led_x_on ")},   {11, NameAt("led_x_off ")},   {11, NameAt("led_x_inv ")},
    {12, NameAt("led_all_on ")}, {13, NameAt("led_all_off ")}, {13, NameAt("led_all_inv ")},
    {3, NameAt("? ")},           {27, NameAt("CONN")},  // how the module announces a new connection
    {12, NameAt("led_status ")},
};

// Positions in the table, from 0: the three single-LED and the three all-LED commands (on,
// off, toggle), the two help lines, the status report; kNoCommand for any other line.
constexpr uint32_t kFirstAllLedCommand = 3;
constexpr uint32_t kFirstHelpCommand = 6;
constexpr uint32_t kStatusCommand = 8;
constexpr uint32_t kNoCommand = std::size(kCommands);

// Bytes compared for an entry: its name's, up to the first byte at or below the space.
constexpr uint32_t Compared(const Command& command) {
  uint32_t compared = 0;
  while (static_cast<uint8_t>(kTexts[command.name + compared]) > ' ') ++compared;
  return compared;
}

// Every name is found and fills its line up to the CR LF, but CONN's, of which only the first
// four bytes are compared. The NUL at the end of kTexts ends the last name.
constexpr bool CommandTableIsWellFormed() {
  constexpr uint32_t kConnCommand = kFirstHelpCommand + 1;
  for (uint32_t entry = 0; entry < kNoCommand; ++entry) {
    const Command& command = kCommands[entry];
    const uint32_t compared = entry == kConnCommand ? 4 : command.length - 2u;
    if (command.name >= sizeof(kTexts) || Compared(command) != compared) return false;
  }
  return kNoCommand == 9 && kTexts[sizeof(kTexts) - 1] == '\0';
}
static_assert(CommandTableIsWellFormed());

// The entry's length against RxCounter, read afresh, then its bytes against RxBuffer.
bool LineMatches(const Command& command) {
  if (Fresh(RxCounter) != command.length) return false;
  const char* const name = kTexts + command.name;
  for (uint32_t i = 0;; ++i) {
    const uint32_t want = static_cast<uint8_t>(name[i]);
    if (want <= ' ') return true;
    uint32_t got = Fresh(RxBuffer[i]);
    // An ASCII letter's two cases differ in bit 5 alone; no other byte compared is above the
    // underscore.
    if (want > '_') got |= 0x20;
    if (want != 'x' && got != want) return false;
  }
}

uint32_t FindCommand() {
  uint32_t command = 0;
  for (const Command* entry = kCommands; command < kNoCommand && !LineMatches(*entry); ++entry) {
    ++command;
  }
  return command;
}

// LED n (1 to 8) is PB(n + 7); BSRR's low half sets pins, its high half resets them.
constexpr uint32_t kAllLedsSetMask = 0x0000FF00;
constexpr uint32_t kAllLedsResetMask = 0xFF000000;

// Switches the LEDs of `leds` (a BSRR set mask) on, off or each to its opposite state. A
// toggle goes one pin after the other, LED 1 first, each decided from the outputs as they are
// then.
void RunLedCommand(uint32_t operation, uint32_t leds) {
  if (operation < 2) {
    GPIOB->BSRR = leds << (16 * operation);  // the set half, or the reset half
  } else {
    for (uint32_t pin = 1u << 8; pin <= 1u << 15; pin <<= 1) {
      if ((leds & pin) != 0) GPIOB->BSRR = (GPIOB->ODR & pin) != 0 ? pin << 16 : pin;
    }
  }
}

// The state field of LED n is at 28 + 12 (n - 1).
void StatusReport() {
  char* field = &TxStatus_Buffer[28];
  for (uint32_t pin = 1u << 8; pin <= 1u << 15; pin <<= 1, field += 12) {
    const bool on = (GPIOB->ODR & pin) != 0;
    field[0] = on ? 'n' : 'f';
    field[1] = on ? ' ' : 'f';
  }
}

// The LED commands empty the buffer after their reply is queued, so bytes that came while the
// reply waited for the transmitter go with the line; the others empty it first.
void ServeLine() {
  const uint32_t command = FindCommand();
  if (command < kFirstHelpCommand) {
    uint32_t operation = command - kFirstAllLedCommand;
    uint32_t leds = kAllLedsSetMask;
    if (command < kFirstAllLedCommand) {
      operation = command;
      const uint32_t led = Fresh(RxBuffer[4]) - '1';  // 0 to 7 for LED 1 to 8
      leds = led < 8 ? (1u << 8) << led : 0;          // none for any other digit
    }
    const char* reply = kError;
    if (leds != 0) {
      RunLedCommand(operation, leds);
      reply = kOk;
    }
    SendDataToBTM222(reply);
    RxCounter = 0;
    return;
  }
  const char* reply = kError;
  if (command < kStatusCommand) {
    reply = kHelpText;
  } else if (command == kStatusCommand) {
    StatusReport();
    reply = TxStatus_Buffer;
  }
  RxCounter = 0;
  SendDataToBTM222(reply);
}

// USART2 is IRQ 38: bit 6 of the second NVIC enable registers.
constexpr uint32_t kUsart2IrqBit = 1u << (USART2_IRQn - 32);

// The service loop's test saw a backspace last; the test is made again, and the edit done,
// with USART2's interrupt held off, so that both are one step to it. A byte that came in
// between (bytes come 520 us apart, so one at most) is one that came before the test: the
// backspace is then no longer last and stays an ordinary byte of the line.
void EditBackspace() {
  NVIC->ICER[1] = kUsart2IrqBit;
  __DSB();
  __ISB();
  uint32_t count = Fresh(RxCounter);  // at least 1: the interrupt only adds or clamps to 125
  if (RxBuffer[count - 1] == kBS) {
    if (count > 1) {
      RxBuffer[--count] = 0;
      RxBuffer[--count] = 0;
    } else {
      count = 0;
    }
    Store(RxCounter, count);
  }
  NVIC->ISER[1] = kUsart2IrqBit;
}

}  // namespace

extern "C" uint8_t SendDataToBTM222(const char* str) {
  // The interrupt hands TxBuffer back by storing 0 once the last byte is in the transmitter.
  while (Fresh(TxLength) != 0) {
  }
  typedef uint32_t Word __attribute__((may_alias));
  // The text and TxBuffer are both reached from their 512th byte on by one index, which runs
  // from -512 up to 0: the add that steps it also tells whether the end is reached. The two
  // ends are held in registers, or the compiler counts the loops with a register more and
  // loads TxBuffer's address again for each loop.
  volatile char* to = TxBuffer + kTxBufferSize;
  const char* from = str + kTxBufferSize;
  __asm__("" : "+r"(to), "+r"(from));
  intptr_t at = str - from;

  // A word at a time while no byte of the word is zero: (w - 0x01010101) & ~w & 0x80808080 is
  // nonzero exactly when one is (written with ~(w | 0x7F7F7F7F), one bics masks and tests). An
  // aligned word lies in one memory region, so reading the bytes that share a word with the NUL
  // is harmless. A text with no NUL in its first 512 bytes is refused; TxLength is then still
  // the 0 seen above, as only this routine raises it.
  if ((reinterpret_cast<uintptr_t>(str) & 3u) == 0) {
    for (;;) {
      const uint32_t word = *reinterpret_cast<const Word*>(from + at);
      if (((word - 0x01010101u) & ~(word | 0x7F7F7F7Fu)) != 0) break;
      *reinterpret_cast<volatile Word*>(to + at) = word;
      if ((at += 4) == 0) return 0;
    }
  }
  // Then byte by byte, up to the NUL.
  for (;;) {
    const char c = from[at];
    if (c == '\0') break;
    to[at] = c;
    if (++at == 0) return 0;
  }
  Store(TxLength, static_cast<uint32_t>(at + static_cast<intptr_t>(kTxBufferSize)));
  for (; (static_cast<uint32_t>(at) << 30) != 0; ++at) to[at] = 0;  // up to a word boundary
  if (at != 0) {
    do {
      *reinterpret_cast<volatile Word*>(to + at) = 0;
      at += 4;
    } while (at != 0);
  }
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
alignas(4) constexpr GPIO_InitTypeDef kPortAPins[] = {
    {GPIO_Pin_2, GPIO_Speed_50MHz, GPIO_Mode_AF_PP},        // USART2 TX
    {GPIO_Pin_3, GPIO_Speed_50MHz, GPIO_Mode_IN_FLOATING},  // USART2 RX
    // The module's reset input. Its latch is still 0 here, so the line is low until the BSRR
    // write below releases it.
    {GPIO_Pin_0, GPIO_Speed_50MHz, GPIO_Mode_Out_OD},
};

}  // namespace

extern "C" void Configuration_GPIO() {
  GPIO_InitTypeDef GPIO_InitStructure;

  for (const GPIO_InitTypeDef& pin : kPortAPins) {
    GPIO_InitStructure = pin;  // all three fields
    GPIO_Init(GPIOA, &GPIO_InitStructure);
  }
  GPIOA->BSRR = 0x00000001;  // PA0 high: the module's reset line released

  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_PP;  // PB8-PB15: LEDs 1 to 8
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_8 | GPIO_Pin_9 | GPIO_Pin_10 | GPIO_Pin_11 | GPIO_Pin_12 |
                                GPIO_Pin_13 | GPIO_Pin_14 | GPIO_Pin_15;
  GPIO_Init(GPIOB, &GPIO_InitStructure);
  GPIOB->BSRR = kAllLedsResetMask;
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
  // The counter lives in memory, so the loop stays however far the compiler optimises.
  volatile uint32_t pass = 0;
  do {
    pass = pass + 1;
  } while (pass < kResetPausePasses);  // passes 1 to 4095
  GPIOA->BSRR = 0x00000001;            // released
}

// Kept apart from its callers (no inlining or cloning), so that __assert really calls it and one
// breakpoint here catches both.
extern "C" __attribute__((noipa)) void __assert_func(const char*, int, const char*, const char*) {
  for (;;) {
  }
}

extern "C" void __assert(const char* file, int line, const char* failedexpr) {
  __assert_func(file, line, nullptr, failedexpr);
}

int main() {
  Configuration_RCC();
  Configuration_GPIO();
  Configuration_BTM222();
  Configuration_Interrupts();

  // Module prologue: the name command, then the PIN command, each followed by a wait for the
  // module's reply. The wait ends at the first LF, or at the first byte after a CR, in whatever
  // the buffer holds; it never empties the buffer.
  for (const char* command = kModuleCommands; command <= kModuleCommands + kPinCommandAt;
       command += kPinCommandAt) {
    SendDataToBTM222(command);
    for (uint32_t pass = 0; pass < kReplyWaitPasses; ++pass) {
      if (HeldByte(Fresh(RxCounter), 2) == kCR) break;
      if (HeldByte(Fresh(RxCounter), 1) == kLF) break;
    }
  }
  // The reset must not cut the PIN command short: wait until its last byte has left the shift
  // register, not only the transmit buffer.
  while (Fresh(TxLength) != 0 || USART_GetFlagStatus(USART2, USART_FLAG_TC) == RESET) {
  }
  Reset_BTM222();

  // Service loop: a line counts once it ends in CR LF; a backspace as the last byte takes
  // itself and the byte before it away.
  for (;;) {
    if (HeldByte(Fresh(RxCounter), 1) == kLF && HeldByte(Fresh(RxCounter), 2) == kCR) {
      ServeLine();
    } else if (HeldByte(Fresh(RxCounter), 1) == kBS) {
      EditBackspace();
    }
  }
}
