// Bit-band aliases: bits of a RAM word and of peripheral registers set and cleared through
// their alias words, by word, halfword and byte, and read back both ways. A register write
// through the alias is the bus's read-modify-write of the register, gate and side effects
// included.
#include "tiny.h"

namespace {

// Cortex-M3 TRM, bit-banding: alias = region + 0x0200_0000 + byte offset * 32 + bit * 4.
constexpr std::uint32_t alias(std::uint32_t address, unsigned bit) {
  const std::uint32_t region = address & 0xF000'0000u;
  return region + 0x0200'0000u + (address - region) * 32u + bit * 4u;
}

#define BIT(address, bit) TINY_REG(alias((address), (bit)))
#define BIT_HALF(address, bit) (*reinterpret_cast<volatile std::uint16_t*>(alias((address), (bit))))
#define BIT_BYTE(address, bit) (*reinterpret_cast<volatile std::uint8_t*>(alias((address), (bit))))

constexpr std::uint32_t kCanMcr = 0x4000'6400u;  // bxCAN, not modelled
constexpr std::uint32_t kUsart2Sr = 0x4000'4400u;
constexpr std::uint32_t kUsart2Dr = 0x4000'4404u;
constexpr std::uint32_t kUsart2Brr = 0x4000'4408u;
constexpr std::uint32_t kUsart2Cr1 = 0x4000'440Cu;
constexpr std::uint32_t kGpiobCrh = 0x4001'0C04u;
constexpr std::uint32_t kGpiobOdr = 0x4001'0C0Cu;
constexpr std::uint32_t kGpiobBsrr = 0x4001'0C10u;
constexpr std::uint32_t kRccApb2enr = 0x4002'1018u;
constexpr std::uint32_t kRccApb1enr = 0x4002'101Cu;

constexpr unsigned kIopbEn = 3;
constexpr unsigned kUsart2En = 17;
constexpr unsigned kTc = 6;
constexpr unsigned kTe = 3;
constexpr unsigned kTxeie = 7;
constexpr unsigned kUe = 13;

}  // namespace

extern "C" {
volatile std::uint32_t g_word = 0x0000'00F0;
volatile std::uint32_t g_ram;        // g_word after its alias writes
volatile std::uint32_t g_ram_bits;   // bits 0, 1, 4, 8, 31 of it read through the alias
volatile std::uint32_t g_odr_gated;  // ODR after an alias write with GPIOB's clock off
volatile std::uint32_t g_apb2enr;
volatile std::uint32_t g_odr_set;      // after ODR alias writes of 1 and a BSRR one
volatile std::uint32_t g_odr_cleared;  // after BSRR's reset bit, and a BSRR alias write of 0
volatile std::uint32_t g_gpio_bits;    // ODR 8, ODR 9, BSRR 10 through the alias
volatile std::uint32_t g_cr1_txeie;
volatile std::uint32_t g_txeie_bit;
volatile std::uint32_t g_cr1_cleared;
volatile std::uint32_t g_cr1_enabled;    // UE by a halfword alias write, then TE
volatile std::uint32_t g_sr_tc_cleared;  // SR after TC's alias word was written 0
volatile std::uint32_t g_sr_after_dr;    // SR after a DR write that follows a TC alias read
volatile std::uint32_t g_done;
}

int main() {
  // A RAM word: only bit 0 of the value written counts.
  const auto word = reinterpret_cast<std::uint32_t>(&g_word);
  BIT(word, 0) = 1;
  BIT(word, 4) = 0;
  BIT(word, 5) = 0xFFFF'FFFEu;
  BIT(word, 31) = 3;
  BIT_BYTE(word, 8) = 1;
  g_ram = g_word;
  g_ram_bits = BIT(word, 0) | BIT(word, 1) << 1 | BIT_HALF(word, 4) << 2 | BIT_BYTE(word, 8) << 3 |
               BIT(word, 31) << 4;

  // GPIOB: lost while its clock is off, then clocked through RCC's alias.
  BIT(kGpiobOdr, 8) = 1;
  BIT(kRccApb2enr, kIopbEn) = 1;
  g_odr_gated = TINY_REG(kGpiobOdr);
  g_apb2enr = TINY_REG(kRccApb2enr);
  TINY_REG(kGpiobCrh) = 0x4444'4441u;  // PB8 push-pull output
  BIT(kGpiobOdr, 8) = 1;
  BIT(kGpiobOdr, 9) = 1;
  BIT(kGpiobBsrr, 10) = 1;
  g_odr_set = TINY_REG(kGpiobOdr);
  g_gpio_bits = BIT(kGpiobOdr, 8) | BIT(kGpiobOdr, 9) << 1 | BIT(kGpiobBsrr, 10) << 2;
  BIT(kGpiobBsrr, 16 + 8) = 1;
  BIT(kGpiobBsrr, 9) = 0;
  g_odr_cleared = TINY_REG(kGpiobOdr);

  // USART2 CR1.
  BIT(kRccApb1enr, kUsart2En) = 1;
  BIT(kUsart2Cr1, kTxeie) = 1;
  g_cr1_txeie = TINY_REG(kUsart2Cr1);
  g_txeie_bit = BIT_BYTE(kUsart2Cr1, kTxeie);
  BIT(kUsart2Cr1, kTxeie) = 0;
  g_cr1_cleared = TINY_REG(kUsart2Cr1);
  TINY_REG(kUsart2Brr) = 0x1A1;  // 19200 baud on 8 MHz
  BIT_HALF(kUsart2Cr1, kUe) = 1;
  BIT(kUsart2Cr1, kTe) = 1;
  g_cr1_enabled = TINY_REG(kUsart2Cr1);

  // SR's TC is cleared by writing it 0: the write back of the value read leaves TXE.
  BIT(kUsart2Sr, kTc) = 0;
  g_sr_tc_cleared = TINY_REG(kUsart2Sr);
  // A frame, TC polled through the alias; that read of SR and a DR write clear TC.
  TINY_REG(kUsart2Dr) = 'a';
  while (BIT(kUsart2Sr, kTc) == 0) {
  }
  TINY_REG(kUsart2Dr) = 'b';
  g_sr_after_dr = TINY_REG(kUsart2Sr);

  BIT(kCanMcr, 0) = 1;
  g_done = 1;
  for (;;) {
  }
}
