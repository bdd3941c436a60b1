#include "chip/rcc.h"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint32_t kHsitrim = 0x1Fu << 3;
constexpr std::uint32_t kCrWritable =
    Rcc::kHsion | kHsitrim | Rcc::kHseon | Rcc::kHsebyp | Rcc::kCsson | Rcc::kPllon;

constexpr std::uint32_t kSwMask = 0x3u;
constexpr unsigned kSwsShift = 2;
constexpr std::uint32_t kSwsMask = 0x3u << kSwsShift;
constexpr std::uint32_t kPllsrc = 1u << 16;
constexpr std::uint32_t kPllxtpre = 1u << 17;
constexpr unsigned kPllmulShift = 18;
// PLLSRC, PLLXTPRE and PLLMUL can be written only while the PLL is off.
constexpr std::uint32_t kPllFields = 0x3Fu << 16;
constexpr std::uint32_t kCfgrWritable = 0x07FF'FFFFu & ~kSwsMask;

// CIR: ready flags 4:0, their interrupt enables 12:8, their clear bits 20:16, CSSF 7, CSSC 23.
constexpr std::uint32_t kHsirdyf = 1u << 2;
constexpr std::uint32_t kHserdyf = 1u << 3;
constexpr std::uint32_t kPllrdyf = 1u << 4;
constexpr std::uint32_t kCirFlags = 0x9Fu;
constexpr std::uint32_t kCirEnables = 0x1Fu << 8;
constexpr std::uint32_t kCirClears = kCirFlags << 16;

// CSR: LSION 0, LSIRDY 1, RMVF 24, reset flags 31:26.
constexpr std::uint32_t kLsion = 1u << 0;
constexpr std::uint32_t kLsirdy = 1u << 1;
constexpr std::uint32_t kRmvf = 1u << 24;
constexpr std::uint32_t kResetFlags = 0xFCu << 24;
// BDCR: LSEON 0, LSERDY 1 (read-only), LSEBYP 2, RTCSEL 9:8, RTCEN 15, BDRST 16.
constexpr std::uint32_t kBdcrWritable = 0x1'8305u;
constexpr std::uint32_t kRtcsel = 3u << 8;

constexpr std::uint32_t kAhbenrWritable = 0x557u;

Picos later(Picos now, Picos delay) {
  return delay >= kNever - now ? kNever : now + delay;
}

constexpr std::uint32_t sw_of(Rcc::Source source) {
  return static_cast<std::uint32_t>(source);
}

}  // namespace

// CR's HSICAL (15:8) is the factory trim, from the configuration; CSR shows PINRSTF and
// PORRSTF after power-on.
constexpr RegisterTable<Rcc, 10> Rcc::kRegisters{{{
    {kCr, kHsion | kHsirdy | (16u << 3), kCrWritable, &Rcc::cr_, nullptr, &Rcc::write_cr},
    {kCfgr, 0, kCfgrWritable, &Rcc::cfgr_, nullptr, &Rcc::write_cfgr},
    {kCir, 0, kCirEnables | kCirClears, &Rcc::cir_, nullptr, &Rcc::write_cir},
    {kApb2rstr, 0, 0xFFFF'FFFFu, &Rcc::apb2rstr_, nullptr, &Rcc::write_apb2rstr},
    {kApb1rstr, 0, 0xFFFF'FFFFu, &Rcc::apb1rstr_, nullptr, &Rcc::write_apb1rstr},
    {kAhbenr, 0x14, kAhbenrWritable, &Rcc::ahbenr_, nullptr, &Rcc::write_ahbenr},
    {kApb2enr, 0, 0xFFFF'FFFFu, &Rcc::apb2enr_, nullptr, &Rcc::write_apb2enr},
    {kApb1enr, 0, 0xFFFF'FFFFu, &Rcc::apb1enr_, nullptr, &Rcc::write_apb1enr},
    {kBdcr, 0, kBdcrWritable, &Rcc::bdcr_, nullptr, &Rcc::write_bdcr},
    {kCsr, 0x0C00'0000, kLsion | kRmvf, &Rcc::csr_, nullptr, &Rcc::write_csr},
}}};
static_assert(Rcc::kRegisters.well_formed());

Rcc::Rcc(const Config& config) : config_(config) {
  reset();
}

void Rcc::reset() {
  const std::uint32_t bdcr = bdcr_;
  kRegisters.reset(*this);
  bdcr_ = bdcr;
  lsi_ready_at_ = kNever;
  cr_ |= std::uint32_t{config_.hsi_calibration} << 8;
  hsi_ready_at_ = kNever;
  hse_ready_at_ = kNever;
  pll_ready_at_ = kNever;
  irq_level_ = false;
}

Rcc::Source Rcc::system_clock_source() const {
  return static_cast<Source>((cfgr_ & kSwsMask) >> kSwsShift);
}

std::uint32_t Rcc::pll_output_hz() const {
  std::uint64_t input = config_.hsi_hz / 2;
  if (cfgr_ & kPllsrc) input = (cfgr_ & kPllxtpre) ? config_.hse_hz / 2 : config_.hse_hz;
  const std::uint64_t multiplier =
      std::min<std::uint64_t>(((cfgr_ >> kPllmulShift) & 0xFu) + 2, 16);
  return static_cast<std::uint32_t>(input * multiplier);
}

std::uint32_t Rcc::sysclk_hz() const {
  switch (system_clock_source()) {
    case Source::kHse:
      return config_.hse_hz;
    case Source::kPll:
      return pll_output_hz();
    default:
      return config_.hsi_hz;
  }
}

std::uint32_t Rcc::rtc_clock_hz() const {
  if (!(bdcr_ & kRtcen)) return 0;
  switch ((bdcr_ & kRtcsel) >> 8) {
    case 1:
      return (bdcr_ & kLserdy) ? kLseHz : 0;
    case 2:
      return (csr_ & kLsirdy) ? config_.lsi_hz : 0;
    case 3:
      return hse_ready() ? config_.hse_hz / 128 : 0;
    default:
      return 0;
  }
}

std::uint32_t Rcc::hclk_hz() const {
  static constexpr unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};  // /2 ... /512
  const std::uint32_t hpre = (cfgr_ >> 4) & 0xFu;
  return (hpre & 0x8u) ? sysclk_hz() >> kShift[hpre & 0x7u] : sysclk_hz();
}

std::uint32_t Rcc::pclk1_hz() const {
  const std::uint32_t ppre1 = (cfgr_ >> 8) & 0x7u;
  return (ppre1 & 0x4u) ? hclk_hz() >> ((ppre1 & 0x3u) + 1) : hclk_hz();
}

std::uint32_t Rcc::pclk2_hz() const {
  const std::uint32_t ppre2 = (cfgr_ >> 11) & 0x7u;
  return (ppre2 & 0x4u) ? hclk_hz() >> ((ppre2 & 0x3u) + 1) : hclk_hz();
}

std::uint32_t Rcc::timer_apb1_hz() const {
  return (cfgr_ & (0x4u << 8)) ? 2 * pclk1_hz() : pclk1_hz();
}

std::uint32_t Rcc::timer_apb2_hz() const {
  return (cfgr_ & (0x4u << 11)) ? 2 * pclk2_hz() : pclk2_hz();
}

std::uint32_t Rcc::adc_hz() const {
  const std::uint32_t adcpre = (cfgr_ >> 14) & 0x3u;
  return pclk2_hz() / (2 * (adcpre + 1));
}

bool Rcc::irq_line() const {
  return (cir_ & 0x1Fu & (cir_ >> 8)) != 0;
}

void Rcc::update_irq() {
  const bool level = irq_line();
  if (level == irq_level_) return;
  irq_level_ = level;
  irq(level);
}

bool Rcc::pll_input_ready() const {
  return (cfgr_ & kPllsrc) ? hse_ready() : hsi_ready();
}

bool Rcc::source_ready(std::uint32_t sw) const {
  switch (sw) {
    case sw_of(Source::kHsi):
      return hsi_ready();
    case sw_of(Source::kHse):
      return hse_ready();
    case sw_of(Source::kPll):
      return pll_ready();
    default:
      return false;  // SW 11 is not allowed and selects nothing
  }
}

// HSION cannot be cleared while the HSI runs SYSCLK directly or through the PLL, or is
// selected to become SYSCLK.
bool Rcc::hsi_in_use() const {
  const Source sws = system_clock_source();
  return sws == Source::kHsi || (cfgr_ & kSwMask) == sw_of(Source::kHsi) ||
         (sws == Source::kPll && !(cfgr_ & kPllsrc));
}

// HSEON cannot be cleared while the HSE runs SYSCLK directly or through the PLL.
bool Rcc::hse_in_use() const {
  const Source sws = system_clock_source();
  return sws == Source::kHse || (sws == Source::kPll && (cfgr_ & kPllsrc));
}

void Rcc::set_ready_flag(std::uint32_t cir_flag, std::uint32_t cir_enable) {
  if (cir_ & cir_enable) cir_ |= cir_flag;
}

void Rcc::start_pll_lock_if_due(Picos now) {
  if ((cr_ & kPllon) && !pll_ready() && pll_ready_at_ == kNever && pll_input_ready()) {
    pll_ready_at_ = later(now, config_.pll_lock);
  }
}

// The switch happens once the selected source is ready; selecting one that is not yet ready
// leaves SWS alone until it is.
void Rcc::follow_switch() {
  const std::uint32_t sw = cfgr_ & kSwMask;
  if (source_ready(sw)) cfgr_ = (cfgr_ & ~kSwsMask) | (sw << kSwsShift);
}

void Rcc::write_cr(std::uint32_t word, Picos now) {
  const std::uint32_t old = cr_;
  std::uint32_t next = word & kCrWritable;
  if (hsi_in_use()) next |= kHsion;
  if (hse_in_use()) next |= kHseon;
  if (system_clock_source() == Source::kPll) next |= kPllon;
  if (old & kHseon) next = (next & ~kHsebyp) | (old & kHsebyp);  // HSEBYP only while HSE is off
  cr_ = next | (old & (kHsirdy | kHserdy | kPllrdy | 0xFF00u));

  const std::uint32_t turned_on = next & ~old;
  const std::uint32_t turned_off = old & ~next;
  if (turned_on & kHsion) hsi_ready_at_ = later(now, config_.hsi_startup);
  if (turned_off & kHsion) {
    cr_ &= ~kHsirdy;
    hsi_ready_at_ = kNever;
  }
  // The board has a crystal and no external clock, so in bypass mode nothing oscillates.
  if ((turned_on & kHseon) && config_.crystal && !(cr_ & kHsebyp)) {
    hse_ready_at_ = later(now, config_.hse_startup);
  }
  if (turned_off & kHseon) {
    cr_ &= ~kHserdy;
    hse_ready_at_ = kNever;
  }
  if ((turned_off & kPllon) || ((cr_ & kPllon) && !pll_input_ready())) {
    cr_ &= ~kPllrdy;
    pll_ready_at_ = kNever;
  }
  start_pll_lock_if_due(now);
  follow_switch();
  clocks_changed();
}

void Rcc::write_cfgr(std::uint32_t word, Picos /*now*/) {
  std::uint32_t next = word & kCfgrWritable;
  if (cr_ & kPllon) next = (next & ~kPllFields) | (cfgr_ & kPllFields);
  cfgr_ = next | (cfgr_ & kSwsMask);
  follow_switch();
  clocks_changed();
}

// The ready flags are cleared by writing 1 to their clear bits, which read 0.
void Rcc::write_cir(std::uint32_t word, Picos /*now*/) {
  const std::uint32_t clears = (word >> 16) & kCirFlags;
  cir_ = (cir_ & kCirFlags & ~clears) | (word & kCirEnables);
}

// A clock gate stops the clock of the block behind it.
void Rcc::write_apb2enr(std::uint32_t word, Picos /*now*/) {
  apb2enr_ = word;
  clocks_changed();
}

void Rcc::write_apb1enr(std::uint32_t word, Picos /*now*/) {
  apb1enr_ = word;
  clocks_changed();
}

void Rcc::write_ahbenr(std::uint32_t word, Picos /*now*/) {
  ahbenr_ = word;
  clocks_changed();
}

void Rcc::write_apb2rstr(std::uint32_t word, Picos now) {
  apb2rstr_ = word;
  resets_changed(now);
}

void Rcc::write_apb1rstr(std::uint32_t word, Picos now) {
  apb1rstr_ = word;
  resets_changed(now);
}

// The reset flags are cleared by RMVF alone. LSIRDY follows LSION after the LSI's start-up.
void Rcc::write_csr(std::uint32_t word, Picos now) {
  const bool was_on = (csr_ & kLsion) != 0;
  csr_ = (csr_ & (kResetFlags | kLsirdy)) | (word & kLsion);
  if (word & kRmvf) csr_ &= ~kResetFlags;
  if ((csr_ & kLsion) && !was_on) lsi_ready_at_ = later(now, config_.lsi_startup);
  if (!(csr_ & kLsion)) {
    csr_ &= ~kLsirdy;
    lsi_ready_at_ = kNever;
  }
  clocks_changed();
}

// Behind DBP (7.3.9). RTCSEL is set once: only BDRST clears it. LSEBYP changes only with the
// LSE off. BDRST resets the whole backup domain for as long as it is set.
void Rcc::write_bdcr(std::uint32_t word, Picos now) {
  if (!backup_access_) return;
  const std::uint32_t old = bdcr_;
  std::uint32_t next = (word & kBdcrWritable) | (old & kLserdy);
  if (old & kRtcsel) next = (next & ~kRtcsel) | (old & kRtcsel);
  if (old & kLseon) next = (next & ~kLsebyp) | (old & kLsebyp);
  if (next & kBdrst) next = kBdrst;
  bdcr_ = next;
  const std::uint32_t turned_on = next & ~old;
  // The board has no external 32 kHz clock: in bypass mode nothing oscillates.
  if ((turned_on & kLseon) && !(next & kLsebyp)) lse_ready_at_ = later(now, config_.lse_startup);
  if (!(next & kLseon)) {
    bdcr_ &= ~kLserdy;
    lse_ready_at_ = kNever;
  }
  if ((next ^ old) & kBdrst) resets_changed(now);
  clocks_changed();
}

void Rcc::wake_from_stop() {
  cr_ = (cr_ & ~(kHseon | kHserdy | kPllon | kPllrdy)) | kHsion | kHsirdy;
  cfgr_ &= ~(kSwMask | kSwsMask);
  hse_ready_at_ = kNever;
  pll_ready_at_ = kNever;
  hsi_ready_at_ = kNever;
  clocks_changed();
}

Picos Rcc::next_event() const {
  return std::min({hsi_ready_at_, hse_ready_at_, pll_ready_at_, lsi_ready_at_, lse_ready_at_});
}

void Rcc::advance(Picos now) {
  Picos at = next_event();
  if (at > now) return;
  for (; at <= now; at = next_event()) {
    if (at == lsi_ready_at_) {
      lsi_ready_at_ = kNever;
      csr_ |= kLsirdy;
      set_ready_flag(1u << 0, 1u << 8);  // LSIRDYF
    } else if (at == lse_ready_at_) {
      lse_ready_at_ = kNever;
      bdcr_ |= kLserdy;
      set_ready_flag(1u << 1, 1u << 9);  // LSERDYF
    } else if (at == hsi_ready_at_) {
      hsi_ready_at_ = kNever;
      cr_ |= kHsirdy;
      set_ready_flag(kHsirdyf, kHsirdyf << 8);
    } else if (at == hse_ready_at_) {
      hse_ready_at_ = kNever;
      cr_ |= kHserdy;
      set_ready_flag(kHserdyf, kHserdyf << 8);
    } else {
      pll_ready_at_ = kNever;
      cr_ |= kPllrdy;
      set_ready_flag(kPllrdyf, kPllrdyf << 8);
    }
    start_pll_lock_if_due(at);
    follow_switch();
  }
  update_irq();
  clocks_changed();
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size, Picos now) {
  advance(now);
  return RegisterBlock::read(offset, size, now);
}

void Rcc::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  advance(now);
  RegisterBlock::write(offset, value, size, now);
  update_irq();
}

}  // namespace sim
