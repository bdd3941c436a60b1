#include "chip/backup.h"

namespace sim {

// RM0008 6.4: the data registers hold 16 bits; RTCCR CAL 6:0, CCO, ASOE, ASOS; CR TPE, TPAL;
// CSR's TPIE (its flags never rise: no tamper pin is modelled).
constexpr RegisterTable<Bkp, 13> Bkp::kRegisters{{{
    {0x04, 0, 0xFFFF, &Bkp::dr1_},
    {0x08, 0, 0xFFFF, &Bkp::dr2_},
    {0x0C, 0, 0xFFFF, &Bkp::dr3_},
    {0x10, 0, 0xFFFF, &Bkp::dr4_},
    {0x14, 0, 0xFFFF, &Bkp::dr5_},
    {0x18, 0, 0xFFFF, &Bkp::dr6_},
    {0x1C, 0, 0xFFFF, &Bkp::dr7_},
    {0x20, 0, 0xFFFF, &Bkp::dr8_},
    {0x24, 0, 0xFFFF, &Bkp::dr9_},
    {0x28, 0, 0xFFFF, &Bkp::dr10_},
    {kRtccr, 0, 0x3FF, &Bkp::rtccr_},
    {kCr, 0, 0x3, &Bkp::cr_},
    {kCsr, 0, 0x4, &Bkp::csr_},
}}};
static_assert(Bkp::kRegisters.well_formed());

// Without DBP the backup domain is protected against stray writes (5.1.2).
void Bkp::write(std::uint32_t offset, std::uint32_t value, unsigned size, Picos now) {
  if (backup_access_) RegisterBlock::write(offset, value, size, now);
}

// RM0008 5.4: CR 0 after reset; CWUF and CSBF read 0. CSR's WUF, SBF and PVDO read-only.
constexpr RegisterTable<Pwr, 2> Pwr::kRegisters{{{
    {kCr, 0, 0x1FF, &Pwr::cr_, nullptr, &Pwr::write_cr},
    {kCsr, 0, kEwup, &Pwr::csr_, &Pwr::read_csr},
}}};
static_assert(Pwr::kRegisters.well_formed());

void Pwr::reset() {
  kRegisters.reset(*this);
}

void Pwr::write_cr(std::uint32_t word, Picos /*now*/) {
  const bool had_access = backup_access();
  if (word & kCwuf) flags_ &= ~kWuf;
  if (word & kCsbf) flags_ &= ~kSbf;
  cr_ = word & ~(kCwuf | kCsbf);
  if (backup_access() != had_access) backup_access_changed(backup_access());
}

std::uint32_t Pwr::read_csr(Picos /*now*/) {
  return (csr_ & kEwup) | flags_;
}

}  // namespace sim
