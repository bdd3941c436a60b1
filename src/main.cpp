// quorel: eight LEDs on PB8-PB15, switched by text commands that a paired Bluetooth terminal
// sends through the BTM222 module on USART2 (PA2 to the module, PA3 from it, its reset on PA0).
//
// main runs the bring-up (clocks, pins, USART2, its interrupt, the module's two AT commands and
// its reset pulse) and then the service loop, which finds complete lines in RxBuffer and answers
// each through SendDataToBTM222. USART2_IRQHandler (stm32f10x_it.cpp) fills RxBuffer and sends
// TxBuffer. The file reads in that order: the shared data and the texts, main, the service loop
// and its commands, the transmit request, then the bring-up routines main calls.
#include "main.h"

#include "stm32f10x_gpio.h"
#include "stm32f10x_nvic.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_usart.h"
#include "system_stm32f10x.h"

#ifndef QUOREL_PIN
#error "QUOREL_PIN, the module PIN as a string literal of four digits, comes from the build"
#endif

// The link buffers (who writes and reads each: main.h) and the status text.
extern "C" {
volatile char RxBuffer[kRxBufferSize];
volatile uint16_t RxCounter;
volatile char TxBuffer[kTxBufferSize];
volatile uint16_t TxLength;
uint16_t TxCounter;

// The state field of LED n is at 28 + 12 (n - 1): "n " when it is on, "ff" when it is off.
char TxStatus_Buffer[kStatusBufferSize] =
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

constexpr char kOk[] = "OK\r\n";
constexpr char kError[] = "ERROR\r\n";
constexpr char kNameCommand[] = "ATN=Quorel\r";
constexpr char kPinCommand[] = "ATP=" QUOREL_PIN "\r";
static_assert(sizeof(kPinCommand) == 4 + 4 + 1 + 1, "QUOREL_PIN must be four digits");

// The help text, in Windows-1250: 0xB9 a-ogonek, 0xEA e-ogonek, 0xB3 l-stroke, 0x9C s-acute.
constexpr char kHelpText[] =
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

// The commands in the order they are tested; the first whose line length and bytes match
// decides. In a name, a lower-case letter accepts that letter in either case, the x of a
// single-LED command is the LED digit (tested once the command is settled), and every other
// byte, the capitals of the CONN line included, must match exactly. Of the CONN line, the form
// in which the module announces a new connection, only the first four bytes are compared.
struct Command {
  const char* name;
  uint8_t length;  // of the line, CR LF included
};

enum CommandIndex : uint32_t {
  kLedOn,
  kLedOff,
  kLedToggle,
  kAllLedsOn,
  kAllLedsOff,
  kAllLedsToggle,
  kHelp,
  kConnect,
  kStatus,
  kNoCommand,  // any other line
};

constexpr Command kCommands[kNoCommand] = {
    {"led_x_on", 10},     // kLedOn
    {"led_x_off", 11},    // kLedOff
    {"led_x_inv", 11},    // kLedToggle
    {"led_all_on", 12},   // kAllLedsOn
    {"led_all_off", 13},  // kAllLedsOff
    {"led_all_inv", 13},  // kAllLedsToggle
    {"?", 3},             // kHelp
    {"CONN", 27},         // kConnect
    {"led_status", 12},   // kStatus
};

constexpr uint32_t NameLength(const char* name) {
  uint32_t length = 0;
  while (name[length] != '\0') ++length;
  return length;
}

// Every name but CONN's fills its line up to the CR LF.
constexpr bool NamesFillTheirLines() {
  for (uint32_t command = 0; command < kNoCommand; ++command) {
    const Command& c = kCommands[command];
    if (command != kConnect && NameLength(c.name) + 2 != c.length) return false;
  }
  return true;
}
static_assert(NamesFillTheirLines());

// A reply wait gives up after about 2.3 s at 72 MHz (14.7 s on the 8 MHz HSI), so that a silent
// module delays the bring-up but does not stop it.
constexpr uint32_t kReplyWaitPasses = 1u << 23;

// The held byte `back` places from the end of the `count` held bytes. A position before the
// buffer holds nothing: 0, which is no CR, LF or BS.
char HeldByte(uint32_t count, uint32_t back) {
  return count >= back ? RxBuffer[count - back] : '\0';
}

void ServeLine();
void EditBackspace(uint32_t count);

}  // namespace

int main() {
  Configuration_RCC();
  Configuration_GPIO();
  Configuration_BTM222();
  Configuration_Interrupts();

  // Module prologue: each command, then a wait until the module's reply has begun to come in
  // (its first LF, or any byte after a CR), each test reading the count afresh. The buffer is
  // never emptied here: the service loop's first line begins with whatever the module sent.
  SendDataToBTM222(kNameCommand);
  for (uint32_t pass = 0; pass < kReplyWaitPasses; ++pass) {
    if (HeldByte(RxCounter, 2) == kCR || HeldByte(RxCounter, 1) == kLF) break;
  }
  SendDataToBTM222(kPinCommand);
  for (uint32_t pass = 0; pass < kReplyWaitPasses; ++pass) {
    if (HeldByte(RxCounter, 2) == kCR || HeldByte(RxCounter, 1) == kLF) break;
  }
  // The reset must not cut the PIN command short: wait until its last byte has left the shift
  // register, not only the transmit buffer.
  while (TxLength != 0 || USART_GetFlagStatus(USART2, USART_FLAG_TC) == RESET) {
  }
  Reset_BTM222();

  // Service loop: a line counts once it ends in CR LF; a backspace as the last byte takes
  // itself and the byte before it away. Every test reads the count afresh.
  for (;;) {
    if (HeldByte(RxCounter, 1) == kLF && HeldByte(RxCounter, 2) == kCR) {
      ServeLine();
    } else {
      const uint32_t count = RxCounter;
      if (HeldByte(count, 1) == kBS) EditBackspace(count);
    }
  }
}

namespace {

// A byte of a command's name against a byte of the line.
bool NameByteMatches(char want, char got) {
  if (want >= 'a' && want <= 'z') return got == want || got == want - 'a' + 'A';
  return got == want;
}

// The command's length against RxCounter, read afresh, then its bytes against RxBuffer.
bool LineMatches(const Command& command) {
  if (RxCounter != command.length) return false;
  for (uint32_t i = 0; command.name[i] != '\0'; ++i) {
    if (command.name[i] == 'x') continue;  // the LED digit
    if (!NameByteMatches(command.name[i], RxBuffer[i])) return false;
  }
  return true;
}

CommandIndex FindCommand() {
  uint32_t command = 0;
  while (command < kNoCommand && !LineMatches(kCommands[command])) ++command;
  return static_cast<CommandIndex>(command);
}

// LED n (1 to 8) is PB(n + 7). BSRR's low half sets pins and its high half resets them; a 0 bit
// leaves its pin alone, so each write changes the named pins only.
constexpr uint32_t SetMask(uint32_t led) {
  return 1u << (led + 7);
}
constexpr uint32_t ResetMask(uint32_t led) {
  return 1u << (led + 23);
}
constexpr uint32_t kAllLedsSetMask = 0x0000FF00;
constexpr uint32_t kAllLedsResetMask = 0xFF000000;

void SwitchLedOn(uint32_t led) {
  GPIOB->BSRR = SetMask(led);
}

void SwitchLedOff(uint32_t led) {
  GPIOB->BSRR = ResetMask(led);
}

void ToggleLed(uint32_t led) {
  GPIOB->BSRR = (GPIOB->ODR & SetMask(led)) != 0 ? ResetMask(led) : SetMask(led);
}

void SwitchAllLedsOn() {
  GPIOB->BSRR = kAllLedsSetMask;
}

void SwitchAllLedsOff() {
  GPIOB->BSRR = kAllLedsResetMask;
}

// One LED after the other, LED 1 first, each decided from the outputs as they are then.
void ToggleAllLeds() {
  for (uint32_t led = 1; led <= 8; ++led) ToggleLed(led);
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

// A single-LED command: the digit at position 4 is tested before anything changes.
const char* RunLedCommand(CommandIndex command) {
  const uint32_t led = static_cast<uint8_t>(RxBuffer[4]) - uint32_t{'0'};
  if (led < 1 || led > 8) return kError;
  if (command == kLedOn) {
    SwitchLedOn(led);
  } else if (command == kLedOff) {
    SwitchLedOff(led);
  } else {
    ToggleLed(led);
  }
  return kOk;
}

// The LED commands empty the buffer after their reply is handed over, so that bytes that came
// while the reply waited for the transmitter go with the line. The others empty it first, so
// that bytes that come while the reply is handed over begin the next line.
void ServeLine() {
  const CommandIndex command = FindCommand();
  switch (command) {
    case kLedOn:
    case kLedOff:
    case kLedToggle:
      SendDataToBTM222(RunLedCommand(command));
      RxCounter = 0;
      break;
    case kAllLedsOn:
      SwitchAllLedsOn();
      SendDataToBTM222(kOk);
      RxCounter = 0;
      break;
    case kAllLedsOff:
      SwitchAllLedsOff();
      SendDataToBTM222(kOk);
      RxCounter = 0;
      break;
    case kAllLedsToggle:
      ToggleAllLeds();
      SendDataToBTM222(kOk);
      RxCounter = 0;
      break;
    case kHelp:
    case kConnect:
      RxCounter = 0;
      SendDataToBTM222(kHelpText);
      break;
    case kStatus: {
      // The report is brought up to date before the buffer is emptied: a byte that comes
      // while it is written goes with the line.
      const char* const report = StatusReport();
      RxCounter = 0;
      SendDataToBTM222(report);
      break;
    }
    case kNoCommand:
      RxCounter = 0;
      SendDataToBTM222(kError);
      break;
  }
}

// USART2 is IRQ 38: bit 6 of the NVIC's second enable registers.
constexpr uint32_t kUsart2IrqBit = 1u << (USART2_IRQn - 32);

// The service loop found a backspace last of `count` held bytes. It goes with the byte before
// it, with USART2's interrupt held off so that the edit is one step to it. A byte that came
// after the test (bytes come 520 us apart, so one at most) moves down to follow the edited text.
void EditBackspace(uint32_t count) {
  NVIC->ICER[1] = kUsart2IrqBit;
  // The disable takes effect once the write has completed and the pipeline is refilled;
  // until then the interrupt can still be taken.
  __DSB();
  __ISB();
  const uint32_t held = RxCounter;
  // A byte that brought the count to 127 made the length clamp take the backspace back: the
  // byte came first, and there is nothing left to edit.
  if (held >= count && RxBuffer[count - 1] == kBS) {
    const uint32_t removed = count > 1 ? 2 : 1;
    for (uint32_t from = count; from < held; ++from) RxBuffer[from - removed] = RxBuffer[from];
    if (removed == 2) {
      RxBuffer[held - 1] = 0;
      RxBuffer[held - 2] = 0;
    }
    // The handler runs on this core, which sees its own stores in program order: the count is
    // in place for it as soon as the interrupt is enabled again.
    RxCounter = static_cast<uint16_t>(held - removed);
  }
  NVIC->ISER[1] = kUsart2IrqBit;
}

}  // namespace

extern "C" uint8_t SendDataToBTM222(const char* str) {
  // The interrupt hands TxBuffer back by storing 0 once the last byte is in the transmitter.
  while (TxLength != 0) {
  }

  // One byte per step, the NUL tested before the position: the text is read no further than
  // its NUL, or its 513th byte.
  uint32_t length = 0;
  while (str[length] != '\0' && length < kTxBufferSize) {
    TxBuffer[length] = str[length];
    ++length;
  }
  // Refused: 512 bytes or more. TxLength is still the 0 the wait saw.
  if (length == kTxBufferSize) return 0;

  // The whole text is in TxBuffer before the interrupt can see its length, and the length is
  // in place before the transmit interrupt is enabled: taken at once, it must find both.
  TxLength = static_cast<uint16_t>(length);
  for (uint32_t fill = length; fill < kTxBufferSize; ++fill) TxBuffer[fill] = 0;
  USART_ITConfig(USART2, USART_IT_TXE, ENABLE);
  return 1;
}

// SystemInit has already brought the clock tree up once, as the platform's start-up does
// before main; it is built again here from its reset state, so that nothing in the firmware
// depends on what the start-up left. Then the clock gates of USART2, AFIO, GPIOA and GPIOB, in
// both clock cases.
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
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;      // an input ignores it
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_3;
  GPIO_Init(GPIOA, &GPIO_InitStructure);

  // PA0: the module's reset input. Its latch is still 0 here, so the line is low until the
  // BSRR write below releases it.
  GPIO_InitStructure.GPIO_Mode = GPIO_Mode_Out_OD;
  GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
  GPIO_InitStructure.GPIO_Pin = GPIO_Pin_0;
  GPIO_Init(GPIOA, &GPIO_InitStructure);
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

// Passes of the busy pause that holds the module in reset.
constexpr uint32_t kResetPausePasses = 0xFFF;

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
