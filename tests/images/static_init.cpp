// The firmware's start-up file with a program of its own: an object whose constructor runs from
// the runtime's list of static initialisers, and a SystemInit and main that note when they run.
// Each step stores the step counter it finds and raises it, so the order shows in RAM.
#include <cstdint>

extern "C" {
// Word 0 is copied from flash and word 1 cleared before any step runs; the constructor copies
// both where the test can read them back.
std::uint32_t StartData[2] = {0x5EED'DA7Au, 0};
std::uint32_t StartBss[2];
std::uint32_t StartSteps;  // steps taken so far
std::uint32_t SystemInitStep = 0xFFFF'FFFFu;
std::uint32_t InitialiserStep = 0xFFFF'FFFFu;
std::uint32_t MainStep = 0xFFFF'FFFFu;
std::uint32_t SeenData = 0;
std::uint32_t SeenBss = 0xFFFF'FFFFu;
}

namespace {

struct Initialised {
  Initialised() {
    InitialiserStep = StartSteps++;
    SeenData = StartData[0];
    SeenBss = StartBss[1];
  }
};

// Not constant-initialisable: the constructor has effects, so it runs from the list.
Initialised initialised;

}  // namespace

extern "C" {

void SystemInit() {
  SystemInitStep = StartSteps++;
}

int main() {
  MainStep = StartSteps++;
  for (;;) {
  }
}

void NMI_Handler() {}
void HardFault_Handler() {
  for (;;) {
  }
}
void MemManage_Handler() __attribute__((alias("HardFault_Handler")));
void BusFault_Handler() __attribute__((alias("HardFault_Handler")));
void UsageFault_Handler() __attribute__((alias("HardFault_Handler")));
void SVC_Handler() __attribute__((alias("NMI_Handler")));
void DebugMon_Handler() __attribute__((alias("NMI_Handler")));
void PendSV_Handler() __attribute__((alias("NMI_Handler")));
void SysTick_Handler() __attribute__((alias("NMI_Handler")));
void USART2_IRQHandler() __attribute__((alias("HardFault_Handler")));
}
