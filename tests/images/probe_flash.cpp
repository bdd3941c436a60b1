// The flash programming and erase controller as firmware uses it to keep settings: the keys,
// half-word programming and its rules, page erase, the option bytes, and the protections they
// set at the next reset. The probe runs twice: a marker it programs in flash tells the second
// pass, after a system reset, from the first. Routines that wait for BSY run from SRAM, so
// that their own fetches do not stall.
#include "tiny.h"

namespace {

// RM0008 3.3, PM0075 3: the interface's registers at 0x4002_2000.
#define FLASH_KEYR TINY_REG(0x40022004u)
#define FLASH_OPTKEYR TINY_REG(0x40022008u)
#define FLASH_SR TINY_REG(0x4002200Cu)
#define FLASH_CR TINY_REG(0x40022010u)
#define FLASH_AR TINY_REG(0x40022014u)
#define FLASH_OBR TINY_REG(0x4002201Cu)
#define FLASH_WRPR TINY_REG(0x40022020u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)
#define SCB_SHCSR TINY_REG(0xE000ED24u)
#define SCB_CFSR TINY_REG(0xE000ED28u)

constexpr std::uint32_t kKey1 = 0x4567'0123u;  // PM0075 2.3.1
constexpr std::uint32_t kKey2 = 0xCDEF'89ABu;
constexpr std::uint32_t kBsy = 1u << 0;  // PM0075 3.4 SR
constexpr std::uint32_t kPg = 1u << 0;   // PM0075 3.5 CR
constexpr std::uint32_t kPer = 1u << 1;
constexpr std::uint32_t kOptpg = 1u << 4;
constexpr std::uint32_t kOpter = 1u << 5;
constexpr std::uint32_t kStrt = 1u << 6;
constexpr std::uint32_t kLock = 1u << 7;
constexpr std::uint32_t kTrcena = 1u << 24;
constexpr std::uint32_t kCyccntena = 1u << 0;
constexpr std::uint32_t kBusFaultEna = 1u << 17;  // ARMv7-M B3.2.13 SHCSR

// Pages 60-63 (1 KiB each): data, the pass marker, and a page to erase.
constexpr std::uint32_t kData = 0x0800'F000u;
constexpr std::uint32_t kMarker = 0x0800'F400u;
constexpr std::uint32_t kErasePage = 0x0800'F800u;
constexpr std::uint32_t kOptionBytes = 0x1FFF'F800u;

volatile std::uint16_t& half_word(std::uint32_t address) {
  return *reinterpret_cast<volatile std::uint16_t*>(address);
}

}  // namespace

extern "C" {
volatile std::uint32_t g_reset[4];   // CR, SR, OBR, WRPR out of the first reset
volatile std::uint32_t g_locked_cr;  // CR after a write while locked
volatile std::uint32_t g_unlocked_cr;
volatile std::uint32_t g_program[3];  // cycles BSY stayed set, SR after, the half-word
volatile std::uint32_t g_stall[2];    // cycles a flash fetch waited after a store, SR
volatile std::uint32_t g_pgerr[2];    // SR and the half-word after programming it again
volatile std::uint32_t g_cleared_sr;
volatile std::uint32_t g_zero[2];         // SR and the half-word after writing 0 over it
volatile std::uint32_t g_word[3];         // faults, CFSR, and the word after a 32-bit store
volatile std::uint32_t g_erase[5];        // cycles, SR, CR, the page's first and last words
volatile std::uint32_t g_options[4];      // CR with OPTWRE, Data0's half-word, OBR, WRPR
volatile std::uint32_t g_wrong_key[3];    // faults, CFSR, CR after the right keys too
volatile std::uint32_t g_pass2[5];        // OBR, WRPR, CR after the keys, SR, the half-word
volatile std::uint32_t g_pass2_erase[2];  // SR, the marker after erasing its page
volatile std::uint32_t g_go;              // set by the host between the passes
volatile std::uint32_t g_done;
volatile std::uint32_t g_faults;
volatile std::uint32_t g_fault_cfsr;

// A bus error goes to BusFault; the handler returns to the caller of the store.
void BusFault_Handler_c(std::uint32_t* frame) {
  g_fault_cfsr = SCB_CFSR;
  SCB_CFSR = g_fault_cfsr;  // write 1 to clear
  g_faults = g_faults + 1;
  frame[6] = frame[5] & ~1u;  // PC = LR
}
__attribute__((naked)) void BusFault_Handler() {
  asm volatile(
      "mrs r0, msp\n"
      "b BusFault_Handler_c\n");
}
}

namespace {

__attribute__((noinline)) void store_word(std::uint32_t address, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(address) = value;
}

// From SRAM: one store, then the cycles until BSY falls.
__attribute__((section(".data_ramfunc"), noinline, long_call)) std::uint32_t program_and_wait(
    std::uint32_t address, std::uint16_t value) {
  const std::uint32_t start = DWT_CYCCNT;
  *reinterpret_cast<volatile std::uint16_t*>(address) = value;
  while ((FLASH_SR & kBsy) != 0) {
  }
  return DWT_CYCCNT - start;
}

// From SRAM: STRT with the erase `cr` selects, then the cycles until BSY falls.
__attribute__((section(".data_ramfunc"), noinline, long_call)) std::uint32_t erase_and_wait(
    std::uint32_t cr) {
  FLASH_CR = cr;
  const std::uint32_t start = DWT_CYCCNT;
  FLASH_CR = cr | kStrt;
  while ((FLASH_SR & kBsy) != 0) {
  }
  return DWT_CYCCNT - start;
}

void unlock() {
  FLASH_KEYR = kKey1;
  FLASH_KEYR = kKey2;
}

void program(std::uint32_t address, std::uint16_t value) {
  FLASH_CR = kPg;
  program_and_wait(address, value);
  FLASH_CR = 0;
}

void first_pass() {
  g_reset[0] = FLASH_CR;
  g_reset[1] = FLASH_SR;
  g_reset[2] = FLASH_OBR;
  g_reset[3] = FLASH_WRPR;
  FLASH_CR = kPg;  // lost: CR is locked
  g_locked_cr = FLASH_CR;
  unlock();
  g_unlocked_cr = FLASH_CR;

  FLASH_CR = kPg;
  g_program[0] = program_and_wait(kData, 0x1234u);
  g_program[1] = FLASH_SR;
  g_program[2] = half_word(kData);
  FLASH_SR = FLASH_SR;  // EOP: write 1 to clear

  // From flash: the next instruction's fetch waits for BSY.
  const std::uint32_t start = DWT_CYCCNT;
  half_word(kData + 2) = 0x5678u;
  g_stall[0] = DWT_CYCCNT - start;
  g_stall[1] = FLASH_SR;
  FLASH_SR = FLASH_SR;

  program_and_wait(kData, 0x1111u);
  g_pgerr[0] = FLASH_SR;
  g_pgerr[1] = half_word(kData);
  FLASH_SR = FLASH_SR;
  g_cleared_sr = FLASH_SR;
  program_and_wait(kData, 0x0000u);
  g_zero[0] = FLASH_SR;
  g_zero[1] = half_word(kData);
  FLASH_SR = FLASH_SR;

  store_word(kData + 8, 0x89AB'CDEFu);
  g_word[0] = g_faults;
  g_word[1] = g_fault_cfsr;
  g_word[2] = *reinterpret_cast<volatile std::uint32_t*>(kData + 8);
  FLASH_CR = 0;

  program(kErasePage + 0x200, 0x0000u);
  FLASH_AR = kErasePage + 0x123;  // any address in the page
  g_erase[0] = erase_and_wait(kPer);
  g_erase[1] = FLASH_SR;
  g_erase[2] = FLASH_CR;
  g_erase[3] = *reinterpret_cast<volatile std::uint32_t*>(kErasePage + 0x200);
  g_erase[4] = *reinterpret_cast<volatile std::uint32_t*>(kErasePage + 0x3FC);
  FLASH_SR = FLASH_SR;
  FLASH_CR = 0;

  // The option bytes: erased, then RDP left unprotected, Data0 0x42 and WRP1 bit 7 clear
  // (pages 60-63 protected), each half-word written as its low byte (PM0075 2.3.4, 2.5).
  FLASH_OPTKEYR = kKey1;
  FLASH_OPTKEYR = kKey2;
  g_options[0] = FLASH_CR;
  erase_and_wait(kOpter | (1u << 9));
  const std::uint8_t options[8] = {0xA5, 0xFF, 0x42, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF};
  FLASH_CR = kOptpg | (1u << 9);
  for (std::uint32_t i = 0; i < 8; ++i) program_and_wait(kOptionBytes + 2 * i, options[i]);
  FLASH_CR = 0;
  g_options[1] = half_word(kOptionBytes + 4);
  g_options[2] = FLASH_OBR;
  g_options[3] = FLASH_WRPR;
  FLASH_SR = FLASH_SR;

  program(kMarker, 0x0001u);
  g_done = 1;
  while (g_go == 0) {
  }

  // A wrong key locks the interface until the next reset (PM0075 2.3.1).
  FLASH_CR = kLock;
  const std::uint32_t faults = g_faults;
  store_word(0x4002'2004u, 0x1234'5678u);
  unlock();
  g_wrong_key[0] = g_faults - faults;
  g_wrong_key[1] = g_fault_cfsr;
  g_wrong_key[2] = FLASH_CR;
  g_done = 3;
  while (g_go == 1) {
  }
  SCB_AIRCR = 0x05FA'0004u;  // SYSRESETREQ
  for (;;) {
  }
}

void second_pass() {
  g_pass2[0] = FLASH_OBR;
  g_pass2[1] = FLASH_WRPR;
  unlock();
  g_pass2[2] = FLASH_CR;
  FLASH_CR = kPg;
  program_and_wait(kData + 0x100, 0x0000u);
  g_pass2[3] = FLASH_SR;
  g_pass2[4] = half_word(kData + 0x100);
  FLASH_SR = FLASH_SR;
  FLASH_AR = kMarker;
  erase_and_wait(kPer);
  g_pass2_erase[0] = FLASH_SR;
  g_pass2_erase[1] = half_word(kMarker);
  FLASH_CR = kLock;
  g_done = 2;
}

}  // namespace

int main() {
  DEMCR = kTrcena;
  DWT_CYCCNT = 0;
  DWT_CTRL = kCyccntena;
  SCB_SHCSR = kBusFaultEna;
  if (half_word(kMarker) == 0xFFFFu) {
    first_pass();
  } else {
    second_pass();
  }
  for (;;) {
  }
}
