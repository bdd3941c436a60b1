// quorel: eight LEDs on PB8-PB15, switched by text commands that a paired Bluetooth terminal
// sends through the BTM222 module on USART2 (PA2 to the module, PA3 from it, its reset on PA0).
#include "main.h"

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

// Replies and commands start on a word so that SendDataToBTM222 copies them a word at a time.
alignas(4) constexpr char kOk[] = "OK\r\n";
alignas(4) constexpr char kError[] = "ERROR\r\n";

// Windows-1250: 0xB9 a-ogonek, 0xEA e-ogonek, 0xB3 l-stroke, 0x9C s-acute.
alignas(4) constexpr char kHelpText[] =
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
    "\t\t\t\t\t\r\n";
static_assert(sizeof(kHelpText) == 444 + 1);

alignas(4) constexpr char kNameCommand[] = "ATN=Quorel\r";
alignas(4) constexpr char kPinCommand[] = "ATP=" QUOREL_PIN "\r";
static_assert(sizeof(kPinCommand) == 4 + 4 + 1 + 1, "QUOREL_PIN must be four digits");

// A reply wait gives up after about one second at 72 MHz: a pass over a buffer holding nothing
// (a silent module) is nine instructions.
constexpr uint32_t kReplyWaitPasses = 72'000'000 / 9;

// Passes of the busy pause that holds the module in reset.
constexpr uint32_t kResetPausePasses = 0xFFF;

enum class Action : uint8_t {
  kLedOn,
  kLedOff,
  kLedToggle,
  kAllOn,
  kAllOff,
  kAllToggle,
  kHelp,
  kStatus,
};

// A lower-case letter in the pattern accepts that letter in either case, '.' stands for the LED
// digit (tested once the command is settled), any other byte must match exactly. Length counts
// the closing CR LF.
struct Command {
  char pattern[12];
  uint8_t length;
  Action action;
};

// In the order they are tried; the first match decides.
constexpr Command kCommands[] = {
    {"led_._on", 10, Action::kLedOn},
    {"led_._off", 11, Action::kLedOff},
    {"led_._inv", 11, Action::kLedToggle},
    {"led_all_on", 12, Action::kAllOn},
    {"led_all_off", 13, Action::kAllOff},
    {"led_all_inv", 13, Action::kAllToggle},
    {"?", 3, Action::kHelp},
    {"CONN", 27, Action::kHelp},  // how the module announces a new connection
    {"led_status", 12, Action::kStatus},
};

bool LineMatches(const Command& command) {
  if (RxCounter != command.length) return false;
  for (uint32_t i = 0; command.pattern[i] != '\0'; ++i) {
    const char want = command.pattern[i];
    char got = RxBuffer[i];
    // An ASCII letter's two cases differ in bit 5 alone.
    if (want >= 'a' && want <= 'z') got = static_cast<char>(got | 0x20);
    if (want != '.' && got != want) return false;
  }
  return true;
}

// LED n (1 to 8) is PB(n + 7); BSRR's low half sets pins, its high half resets them.
constexpr uint32_t LedSetMask(uint32_t led) {
  return 1u << (led + 7);
}
constexpr uint32_t LedResetMask(uint32_t led) {
  return LedSetMask(led) << 16;
}
constexpr uint32_t kAllLedsSetMask = 0x0000FF00;
constexpr uint32_t kAllLedsResetMask = 0xFF000000;

void LedToggle(uint32_t led) {
  GPIOB->BSRR = (GPIOB->ODR & LedSetMask(led)) != 0 ? LedResetMask(led) : LedSetMask(led);
}

// One pin after the other, LED 1 first, each decided from the outputs as they are then.
void LedsAllToggle() {
  for (uint32_t led = 1; led <= 8; ++led) LedToggle(led);
}

void StatusReport() {
  for (uint32_t led = 1; led <= 8; ++led) {
    const bool on = (GPIOB->ODR & LedSetMask(led)) != 0;
    char* field = &TxStatus_Buffer[28 + 12 * (led - 1)];
    field[0] = on ? 'n' : 'f';
    field[1] = on ? ' ' : 'f';
  }
}

// The LED commands empty the buffer after their reply is queued, so bytes that came while the
// reply waited for the transmitter go with the line; the others empty it first.
void ServeLine() {
  for (const Command& command : kCommands) {
    if (!LineMatches(command)) continue;
    const char* reply = kOk;
    switch (command.action) {
      case Action::kLedOn:
      case Action::kLedOff:
      case Action::kLedToggle: {
        const uint32_t led = static_cast<uint32_t>(RxBuffer[4]) - '0';
        if (led - 1 >= 8) {
          reply = kError;
        } else if (command.action == Action::kLedOn) {
          GPIOB->BSRR = LedSetMask(led);
        } else if (command.action == Action::kLedOff) {
          GPIOB->BSRR = LedResetMask(led);
        } else {
          LedToggle(led);
        }
        break;
      }
      case Action::kAllOn:
        GPIOB->BSRR = kAllLedsSetMask;
        break;
      case Action::kAllOff:
        GPIOB->BSRR = kAllLedsResetMask;
        break;
      case Action::kAllToggle:
        LedsAllToggle();
        break;
      case Action::kHelp:
        RxCounter = 0;
        SendDataToBTM222(kHelpText);
        return;
      case Action::kStatus:
        StatusReport();
        RxCounter = 0;
        SendDataToBTM222(TxStatus_Buffer);
        return;
    }
    SendDataToBTM222(reply);
    RxCounter = 0;
    return;
  }
  RxCounter = 0;
  SendDataToBTM222(kError);
}

// USART2 is IRQ 38: bit 6 of the second NVIC enable registers.
constexpr uint32_t kUsart2IrqBit = 1u << (USART2_IRQn - 32);

// Removes the backspace and the byte before it; the service loop's unprotected test saw the
// backspace last at `seen`. Holding off USART2's interrupt makes the edit one step to it.
void EditBackspace(uint32_t seen) {
  NVIC->ICER[1] = kUsart2IrqBit;
  __DSB();
  __ISB();
  uint32_t count = RxCounter;
  // A byte that arrived between the test and the hold-off (bytes come 520 us apart, so one at
  // most) is taken back and appended again after the edit that was due.
  const bool late = RxBuffer[count - 1] != kBS;
  char byte = 0;
  if (late) {
    const uint32_t at = seen < kRxBufferSize ? seen : kRxBufferSize - 1;
    byte = RxBuffer[at];
    RxBuffer[at] = 0;
    count = seen;
  }
  if (count > 1) {
    RxBuffer[--count] = 0;
    RxBuffer[--count] = 0;
  } else {
    count = 0;
  }
  RxCounter = static_cast<uint16_t>(count);
  if (late) AppendToRxBuffer(byte);
  NVIC->ISER[1] = kUsart2IrqBit;
}

}  // namespace

extern "C" uint8_t SendDataToBTM222(const char* str) {
  // The interrupt hands TxBuffer back by storing 0 once the last byte is in the transmitter.
  while (TxLength != 0) {
  }
  volatile char* to = TxBuffer;
  volatile char* const end = TxBuffer + kTxBufferSize;

  // A word at a time while no byte of the word is zero: (w - 0x01010101) & ~w & 0x80808080 is
  // nonzero exactly when one is. An aligned word lies in one memory region, so reading the bytes
  // that share a word with the NUL is harmless.
  typedef uint32_t Word __attribute__((may_alias));
  volatile Word* const end_word = reinterpret_cast<volatile Word*>(end);
  if ((reinterpret_cast<uintptr_t>(str) & 3u) == 0) {
    const Word* from = reinterpret_cast<const Word*>(str);
    volatile Word* to_word = reinterpret_cast<volatile Word*>(to);
    do {
      const uint32_t word = *from++;
      if (((word - 0x01010101u) & ~word & 0x80808080u) != 0) {
        --from;
        break;
      }
      *to_word++ = word;
    } while (to_word != end_word);
    str = reinterpret_cast<const char*>(from);
    to = reinterpret_cast<volatile char*>(to_word);
  }
  // Then byte by byte: the NUL ends the text, position 512 ends the copy.
  for (char c = *str; c != '\0' && to != end; c = *++str) *to++ = c;
  if (to == end) {
    TxLength = 0;
    return 0;
  }
  TxLength = static_cast<uint16_t>(to - TxBuffer);
  while ((reinterpret_cast<uintptr_t>(to) & 3u) != 0) *to++ = 0;
  for (volatile Word* word = reinterpret_cast<volatile Word*>(to); word != end_word; ++word) {
    *word = 0;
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

extern "C" void Configuration_GPIO() {
  GPIO_InitTypeDef GPIO_InitStructure;

  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF_PP;  // PA2: USART2 TX
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_2;
  GPIO_Init(GPIOA, &GPIO_InitStructure);

  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN_FLOATING;  // PA3: USART2 RX
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_3;
  GPIO_Init(GPIOA, &GPIO_InitStructure);

  // PA0: the module's reset input. Its latch is still 0 here, so the line is low until the BSRR
  // write below releases it.
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_OD;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_0;
  GPIO_Init(GPIOA, &GPIO_InitStructure);
  GPIOA->BSRR = 0x00000001;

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
  while (pass < kResetPausePasses) pass = pass + 1;
  GPIOA->BSRR = 0x00000001;  // released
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
  static constexpr const char* kModuleCommands[] = {kNameCommand, kPinCommand};
  for (const char* command : kModuleCommands) {
    SendDataToBTM222(command);
    for (uint32_t pass = 0; pass < kReplyWaitPasses; ++pass) {
      uint32_t count = RxCounter;
      if (count >= 2 && RxBuffer[count - 2] == kCR) break;
      count = RxCounter;
      if (count >= 1 && RxBuffer[count - 1] == kLF) break;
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
    uint32_t count = RxCounter;
    if (count >= 1 && RxBuffer[count - 1] == kLF) {
      count = RxCounter;
      if (count >= 2 && RxBuffer[count - 2] == kCR) {
        ServeLine();
        continue;
      }
    }
    count = RxCounter;
    if (count >= 1 && RxBuffer[count - 1] == kBS) EditBackspace(count);
  }
}
