// Exception scenarios for the CPU layer's tests. The host calls each scenario routine by
// name and reads the log of what the handlers and the thread saw, in order.
#include "tiny.h"

extern "C" {
volatile std::uint32_t g_log[64];
volatile std::uint32_t g_log_count;
}

namespace {

constexpr std::uint32_t kThread = 0x1000;  // + n: thread-mode marker n
constexpr std::uint32_t kEnd = 0x100;      // + exception: that handler's last step

std::uint32_t ipsr() {
  std::uint32_t value;
  asm volatile("mrs %0, ipsr" : "=r"(value));
  return value;
}

void log(std::uint32_t value) {
  const std::uint32_t at = g_log_count;
  g_log[at & 63] = value;
  g_log_count = at + 1;
}

void enable(unsigned irq, std::uint8_t priority) {
  NVIC_IPR(irq) = priority;
  NVIC_ISER(irq / 32) = 1u << (irq % 32);
}

void pend(unsigned irq) {
  NVIC_ISPR(irq / 32) = 1u << (irq % 32);
}

// Changes of masks take effect for the next instruction after an ISB.
void barrier() {
  asm volatile("dsb\n isb" ::: "memory");
}

void disable_all() {
  NVIC_ICER(0) = 0xFFFF'FFFF;
  NVIC_ICER(1) = 0xFFFF'FFFF;
  NVIC_ICPR(0) = 0xFFFF'FFFF;
  NVIC_ICPR(1) = 0xFFFF'FFFF;
}

void start() {
  disable_all();
  g_log_count = 0;
}

__attribute__((aligned(512))) std::uint32_t g_ram_vectors[64];
std::uint32_t g_level_entries;

}  // namespace

extern "C" {

extern const std::uint32_t g_vectors[];
void log_word(std::uint32_t value) {
  log(value);
}

// Overwrites the caller-saved registers: the frame must bring them back.
__attribute__((naked)) void IRQ0_Handler() {
  asm volatile(
      "push {r4, lr}\n"
      "mov r4, lr\n"
      "mrs r0, ipsr\n"
      "bl log_word\n"
      "mov r0, r4\n"
      "bl log_word\n"
      "movs r0, #0\n"
      "movs r1, #0\n"
      "movs r2, #0\n"
      "movs r3, #0\n"
      "mov r12, r0\n"
      "pop {r4, pc}\n");
}

void IRQ1_Handler() {
  log(ipsr());
  log((SCB_ICSR >> 12) & 0x1FF);  // VECTPENDING: the exception that waits
}

void IRQ2_Handler() {
  log(ipsr());
  log(SCB_ICSR & 0x1FF);  // VECTACTIVE
  log(NVIC_IABR(0));
}

void IRQ3_Handler() {
  log(ipsr());
  pend(4);  // higher priority: preempts at once
  barrier();
  log(0x200);
  pend(5);  // same priority: waits for this handler to end
  barrier();
  log(kEnd + ipsr());
}

void IRQ4_Handler() {
  log(ipsr());
}
void IRQ5_Handler() {
  log(ipsr());
}
void IRQ6_Handler() {
  log(ipsr());
}

void IRQ7_Handler() {
  log(ipsr());
  pend(8);
  barrier();
  log(kEnd + ipsr());
}

void IRQ8_Handler() {
  log(ipsr());
}

void IRQ9_Handler() {
  log(ipsr());
  if (++g_level_entries == 3) TEST_IRQ_LINE(9) = 0;
}

void IRQ10_Handler() {
  log(ipsr());
}
void relocated_irq10() {
  log(0x300 + ipsr());
}

void SVC_Handler() {
  log(ipsr());
}

// R0-R3 and R12 hold patterns across an interrupt whose handler clears them; returns 1 if
// they all survived.
std::uint32_t frame_preserved() {
  start();
  enable(0, 0x80);
  std::uint32_t ok;
  asm volatile(
      "movw r0, #0x1111\n movt r0, #0x1111\n"
      "movw r1, #0x2222\n movt r1, #0x2222\n"
      "movw r2, #0x3333\n movt r2, #0x3333\n"
      "movw r3, #0x4444\n movt r3, #0x4444\n"
      "movw r12, #0x5555\n movt r12, #0x5555\n"
      "movw r4, #0xE200\n movt r4, #0xE000\n"
      "movs r5, #1\n"
      "str r5, [r4]\n"  // pend IRQ 0
      "dsb\n isb\n"
      "movs %0, #0\n"
      "movw r4, #0x1111\n movt r4, #0x1111\n cmp r0, r4\n bne 1f\n"
      "movw r4, #0x2222\n movt r4, #0x2222\n cmp r1, r4\n bne 1f\n"
      "movw r4, #0x3333\n movt r4, #0x3333\n cmp r2, r4\n bne 1f\n"
      "movw r4, #0x4444\n movt r4, #0x4444\n cmp r3, r4\n bne 1f\n"
      "movw r4, #0x5555\n movt r4, #0x5555\n cmp r12, r4\n bne 1f\n"
      "movs %0, #1\n"
      "1:\n"
      : "=r"(ok)
      :
      : "r0", "r1", "r2", "r3", "r4", "r5", "r12", "memory", "cc");
  return ok;
}

// Two interrupts of one priority pended while masked: the lower number first, the other
// tail-chained.
void tail_chain() {
  start();
  enable(1, 0x80);
  enable(2, 0x80);
  asm volatile("cpsid i" ::: "memory");
  pend(2);
  pend(1);
  asm volatile("cpsie i" ::: "memory");
  barrier();
  log(kThread + 1);
}

void priority_preemption() {
  start();
  enable(3, 0x80);
  enable(4, 0x40);
  enable(5, 0x80);
  pend(3);
  barrier();
  log(kThread + 1);
}

// An interrupt held off by one mask until it is released. `how`: 0 PRIMASK, 1 the NVIC
// enable bit, 2 BASEPRI at the interrupt's own priority.
void masked_then_released(std::uint32_t how) {
  start();
  enable(6, 0x40);
  if (how == 0) asm volatile("cpsid i" ::: "memory");
  if (how == 1) NVIC_ICER(0) = 1u << 6;
  if (how == 2) asm volatile("msr basepri, %0" ::"r"(0x40u) : "memory");
  barrier();
  pend(6);
  barrier();
  log(kThread + 1);
  log((NVIC_ISPR(0) >> 6) & 1u);
  if (how == 0) asm volatile("cpsie i" ::: "memory");
  if (how == 1) NVIC_ISER(0) = 1u << 6;
  if (how == 2) asm volatile("msr basepri, %0" ::"r"(0x80u) : "memory");
  barrier();
  log(kThread + 2);
  asm volatile("msr basepri, %0" ::"r"(0u) : "memory");
}

// IRQ 7 (priority 0x60) pends IRQ 8 (0x50): whether 8 preempts depends on the grouping.
void prigroup_preemption(std::uint32_t prigroup) {
  start();
  SCB_AIRCR = 0x05FA'0000u | (prigroup << 8);
  enable(7, 0x60);
  enable(8, 0x50);
  pend(7);
  barrier();
  log(kThread + 1);
  SCB_AIRCR = 0x05FA'0000u;
}

// A level-sensitive source held high: its handler runs again and again until it drops it.
void level_retrigger() {
  start();
  g_level_entries = 0;
  enable(9, 0x80);
  TEST_IRQ_LINE(9) = 1;
  barrier();
  log(kThread + 1);
}

void vector_table_relocation() {
  start();
  for (unsigned i = 0; i < 16 + 43; ++i) g_ram_vectors[i] = g_vectors[i];
  g_ram_vectors[16 + 10] = reinterpret_cast<std::uint32_t>(&relocated_irq10);
  SCB_VTOR = reinterpret_cast<std::uint32_t>(&g_ram_vectors[0]);
  enable(10, 0x80);
  pend(10);
  barrier();
  SCB_VTOR = 0x0800'0000u;
  log(kThread + 1);
}

void supervisor_call() {
  start();
  asm volatile("svc #0" ::: "memory");
  log(kThread + 1);
}

int main() {
  for (;;) {
  }
}
}
