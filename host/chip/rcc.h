// Reset and clock control (RCC): oscillators, PLL, bus dividers, clock gates.
#pragma once

#include <cstdint>

#include "chip/register_table.h"
#include "core/line.h"

namespace sim {

class Rcc final : public RegisterBlock<Rcc> {
 public:
  static constexpr std::uint32_t kCr = 0x00;
  static constexpr std::uint32_t kCfgr = 0x04;
  static constexpr std::uint32_t kCir = 0x08;
  static constexpr std::uint32_t kApb2rstr = 0x0C;
  static constexpr std::uint32_t kApb1rstr = 0x10;
  static constexpr std::uint32_t kAhbenr = 0x14;
  static constexpr std::uint32_t kApb2enr = 0x18;
  static constexpr std::uint32_t kApb1enr = 0x1C;
  static constexpr std::uint32_t kBdcr = 0x20;
  static constexpr std::uint32_t kCsr = 0x24;

  // CR bits
  static constexpr std::uint32_t kHsion = 1u << 0;
  static constexpr std::uint32_t kHsirdy = 1u << 1;
  static constexpr std::uint32_t kHseon = 1u << 16;
  static constexpr std::uint32_t kHserdy = 1u << 17;
  static constexpr std::uint32_t kHsebyp = 1u << 18;
  static constexpr std::uint32_t kCsson = 1u << 19;
  static constexpr std::uint32_t kPllon = 1u << 24;
  static constexpr std::uint32_t kPllrdy = 1u << 25;

  // Clock gate bits
  static constexpr unsigned kAfioEnBit = 0;     // APB2ENR
  static constexpr unsigned kIopaEnBit = 2;     // APB2ENR
  static constexpr unsigned kIopbEnBit = 3;     // APB2ENR; IOPC, IOPD, IOPE at 4, 5, 6
  static constexpr unsigned kUsart2EnBit = 17;  // APB1ENR
  static constexpr unsigned kUsart3EnBit = 18;  // APB1ENR
  static constexpr unsigned kUsart1EnBit = 14;  // APB2ENR
  static constexpr unsigned kTim2EnBit = 0;     // APB1ENR; TIM3 and TIM4 at 1 and 2
  static constexpr unsigned kTim1EnBit = 11;    // APB2ENR
  static constexpr unsigned kWwdgEnBit = 11;    // APB1ENR
  static constexpr unsigned kAdc1EnBit = 9;     // APB2ENR; ADC2EN at 10
  static constexpr unsigned kSpi1EnBit = 12;    // APB2ENR
  static constexpr unsigned kSpi2EnBit = 14;    // APB1ENR
  static constexpr unsigned kI2c1EnBit = 21;    // APB1ENR; I2C2EN at 22
  static constexpr unsigned kBkpEnBit = 27;     // APB1ENR; PWREN at 28
  static constexpr unsigned kPwrEnBit = 28;
  static constexpr std::uint32_t kLseHz = 32'768;
  // BDCR
  static constexpr std::uint32_t kLseon = 1u << 0;
  static constexpr std::uint32_t kLserdy = 1u << 1;
  static constexpr std::uint32_t kLsebyp = 1u << 2;
  static constexpr std::uint32_t kRtcen = 1u << 15;
  static constexpr std::uint32_t kBdrst = 1u << 16;

  enum class Source : std::uint8_t { kHsi = 0, kHse = 1, kPll = 2 };

  struct Config {
    bool crystal = true;                     // an 8 MHz crystal fitted and oscillating
    std::uint32_t hse_hz = 8'000'000;        // its real frequency
    std::uint32_t hsi_hz = 8'000'000;        // the internal RC oscillator
    std::uint8_t hsi_calibration = 0x5A;     // HSICAL, the factory trim read back in CR 15:8
    Picos hse_startup = 2 * kPicosPerMilli;  // HSEON to HSERDY, typically; kNever: never starts
    Picos pll_lock = 150 * kPicosPerMicro;   // PLLON (input running) to PLLRDY; kNever: no lock
    Picos hsi_startup = 2 * kPicosPerMicro;  // HSION to HSIRDY when restarted
    std::uint32_t lsi_hz = 40'000;           // the datasheet's 30 to 60 kHz, 40 typical
    Picos lsi_startup = 0;  // LSION to LSIRDY: at once (the datasheet's most is 85 us)
    // LSEON to LSERDY for the 32.768 kHz crystal, the datasheet's typical; kNever: none fitted.
    Picos lse_startup = 3 * kPicosPerSecond;
  };

  Rcc() : Rcc(Config{}) {}
  explicit Rcc(const Config& config);

  std::uint32_t read(std::uint32_t offset, unsigned size, Picos now) override;
  void write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) override;
  Picos next_event() const override;
  void advance(Picos now) override;
  // The registers as a system reset leaves them, with the factory trim; the oscillators'
  // settings stay, and so does BDCR with the LSE, in the backup domain (7.3.9). A new Rcc is
  // the power-on state.
  void reset() override;
  Line<bool>* interrupt(unsigned index) override { return index == 0 ? &irq : nullptr; }
  bool interrupt_level(unsigned /*index*/) const override { return irq_line(); }

  // Real frequencies from the real oscillators, as the selected source (SWS) runs them now.
  Source system_clock_source() const;
  std::uint32_t sysclk_hz() const;
  std::uint32_t hclk_hz() const;
  std::uint32_t pclk1_hz() const;
  std::uint32_t pclk2_hz() const;
  // The timers' clocks: PCLK1 (TIM2-TIM4) or PCLK2 (TIM1), doubled when the bus's prescaler is
  // not 1 (RM0008 7.2).
  std::uint32_t timer_apb1_hz() const;
  std::uint32_t timer_apb2_hz() const;
  // ADCCLK: PCLK2 divided by 2, 4, 6 or 8 as ADCPRE says (RM0008 7.3.2).
  std::uint32_t adc_hz() const;
  // The PLL's output as configured, whether or not it runs or is selected.
  std::uint32_t pll_output_hz() const;
  // RTCCLK: the LSE, the LSI or HSE/128 as RTCSEL picks it, with RTCEN set and the source
  // running; 0 otherwise.
  std::uint32_t rtc_clock_hz() const;
  std::uint32_t bdcr() const { return bdcr_; }
  bool backup_domain_held_in_reset() const { return (bdcr_ & kBdrst) != 0; }
  // Out of Stop: SYSCLK from the HSI, the HSE and the PLL off (RM0008 5.3.4).
  void wake_from_stop();
  // PWR_CR.DBP: RCC_BDCR takes writes.
  void set_backup_access(bool allowed) { backup_access_ = allowed; }

  std::uint32_t cr() const { return cr_; }
  std::uint32_t cfgr() const { return cfgr_; }
  std::uint32_t ahbenr() const { return ahbenr_; }
  std::uint32_t apb1enr() const { return apb1enr_; }
  std::uint32_t apb2enr() const { return apb2enr_; }
  std::uint32_t apb1rstr() const { return apb1rstr_; }
  // CSR's reset flags (31:26), which only a power-on reset or RMVF clears.
  static constexpr std::uint32_t kPinRstF = 1u << 26;
  static constexpr std::uint32_t kPorRstF = 1u << 27;
  static constexpr std::uint32_t kSftRstF = 1u << 28;
  static constexpr std::uint32_t kIwdgRstF = 1u << 29;
  static constexpr std::uint32_t kWwdgRstF = 1u << 30;
  std::uint32_t reset_flags() const { return csr_ & (0x3Fu << 26); }
  // After a system reset: the flags of before, and those of this reset.
  void set_reset_flags(std::uint32_t flags) { csr_ = (csr_ & ~(0x3Fu << 26)) | flags; }
  std::uint32_t apb2rstr() const { return apb2rstr_; }
  bool apb1_enabled(unsigned bit) const { return (apb1enr_ >> bit) & 1u; }
  bool apb2_enabled(unsigned bit) const { return (apb2enr_ >> bit) & 1u; }

  // What the RCC drives into the other blocks. Each time a source switches or a divider or
  // multiplier is written: the frequencies may have changed.
  Line<> clocks_changed;
  // Each write of APB1RSTR or APB2RSTR: a block whose bit is set is held in reset.
  Line<Picos> resets_changed;

  // The RCC global interrupt: a ready flag in CIR whose interrupt is enabled.
  bool irq_line() const;
  // The same, each time its level changes.
  Line<bool> irq;

  const Config& config() const { return config_; }

  static const RegisterTable<Rcc, 10> kRegisters;

 private:
  bool hsi_ready() const { return (cr_ & kHsirdy) != 0; }
  bool hse_ready() const { return (cr_ & kHserdy) != 0; }
  bool pll_ready() const { return (cr_ & kPllrdy) != 0; }
  bool pll_input_ready() const;
  bool source_ready(std::uint32_t sw) const;
  bool hsi_in_use() const;
  bool hse_in_use() const;
  void write_cr(std::uint32_t word, Picos now);
  void write_cfgr(std::uint32_t word, Picos now);
  void write_cir(std::uint32_t word, Picos now);
  void write_apb2enr(std::uint32_t word, Picos now);
  void write_apb1enr(std::uint32_t word, Picos now);
  void write_ahbenr(std::uint32_t word, Picos now);
  void write_apb2rstr(std::uint32_t word, Picos now);
  void write_apb1rstr(std::uint32_t word, Picos now);
  void write_csr(std::uint32_t word, Picos now);
  void write_bdcr(std::uint32_t word, Picos now);
  void start_pll_lock_if_due(Picos now);
  void follow_switch();
  void set_ready_flag(std::uint32_t cir_flag, std::uint32_t cir_enable);
  void update_irq();

  Config config_;
  std::uint32_t cr_;
  std::uint32_t cfgr_;
  std::uint32_t cir_;
  std::uint32_t apb2rstr_;
  std::uint32_t apb1rstr_;
  std::uint32_t ahbenr_;
  std::uint32_t apb2enr_;
  std::uint32_t apb1enr_;
  std::uint32_t bdcr_ = 0;
  std::uint32_t csr_;
  Picos hsi_ready_at_ = kNever;
  Picos lsi_ready_at_ = kNever;
  Picos lse_ready_at_ = kNever;
  bool backup_access_ = false;
  Picos hse_ready_at_ = kNever;
  Picos pll_ready_at_ = kNever;
  bool irq_level_ = false;  // as last driven on `irq`
};

}  // namespace sim
