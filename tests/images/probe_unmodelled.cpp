// Touches peripherals the simulator does not model, as firmware with a USB device and a CAN
// link would: the USB interrupt status register read twice, the CAN master control register
// written, a second register of each, then an idle loop. Each block must be reported once, by
// name.
#include "tiny.h"

namespace {

constexpr std::uint32_t kUsb = 0x4000'5C00;    // RM0008 memory map: USB device FS on APB1
constexpr std::uint32_t kBxCan = 0x4000'6400;  // RM0008 memory map: bxCAN on APB1

}  // namespace

int main() {
  std::uint32_t sum = TINY_REG(kUsb + 0x44);  // ISTR
  sum += TINY_REG(kUsb + 0x44);
  TINY_REG(kBxCan + 0x00) = 0x01;    // MCR.INRQ
  TINY_REG(kUsb + 0x40) = sum | 1u;  // CNTR.FRES
  TINY_REG(kBxCan + 0x08) = 0x01;    // TSR
  for (;;) {
  }
}
