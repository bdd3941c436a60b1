// Loops of fixed instructions timed with DWT's cycle counter, from flash at each FLASH_ACR
// setting and from SRAM, at the reset clock (HSI, 8 MHz: any LATENCY is allowed). Each row is
// the cycles of 100 passes: the difference between runs of 120 and of 20 passes, so the call,
// the counter reads and the loop's entry and exit cancel out.
#include "tiny.h"

#define FLASH_ACR TINY_REG(0x40022000u)
#define DEMCR TINY_REG(0xE000EDFCu)
#define DWT_CTRL TINY_REG(0xE0001000u)
#define DWT_CYCCNT TINY_REG(0xE0001004u)

namespace {

constexpr std::uint32_t kPrftbe = 1u << 4;
constexpr std::uint32_t kTrcena = 1u << 24;
constexpr std::uint32_t kCyccntena = 1u << 0;

}  // namespace

// The loops, each a function of the passes to run (r0) and a 64-byte buffer in SRAM (r1);
// the same code twice, in flash and in SRAM. Branch targets begin 64-bit flash lines, and
// the code between them is 16-bit instructions of at least 3 cycles a line, so that with the
// prefetch buffer a sequential line is always there in time at 2 wait states.
asm(R"(
  .syntax unified
  .thumb
  .macro probe_loops suffix
  .balign 8
  .global load_store_loop\suffix
  .thumb_func
load_store_loop\suffix:
  push {r4}
  movs r4, #0
  .balign 8
1:
  ldr r2, [r1]
  ldr r3, [r1, #4]
  str r4, [r1, #8]
  str r4, [r1, #12]
  adds r4, #1
  subs r0, #1
  bne 1b
  pop {r4}
  bx lr

  .balign 8
  .global branchy_loop\suffix
  .thumb_func
branchy_loop\suffix:
  movs r1, #0
  movs r2, #0
  .balign 8
1:
  lsls r3, r0, #31
  beq 2f
  adds r2, #1
  adds r2, #1
  adds r2, #1
  adds r2, #1
  adds r2, #1
  adds r2, #1
2:
  adds r1, #1
  subs r0, #1
  bne 1b
  bx lr

  .balign 8
  .global multiply_loop\suffix
  .thumb_func
multiply_loop\suffix:
  push {r4}
  movs r1, #3
  movs r2, #5
  movs r3, #7
  movs r4, #0
  .balign 8
1:
  muls r2, r1
  muls r3, r1
  mla r4, r1, r2, r4
  mla r4, r1, r3, r4
  subs r0, #1
  bne 1b
  pop {r4}
  bx lr

  .balign 8
  .global divide_loop\suffix
  .thumb_func
divide_loop\suffix:
  push {r4-r7}
  movs r4, #0
  subs r4, #1
  movs r5, #1
  movw r6, #1000
  movw r7, #999
  .balign 8
1:
  udiv r2, r4, r5
  udiv r3, r6, r7
  subs r0, #1
  bne 1b
  pop {r4-r7}
  bx lr

  .balign 8
  .global block_loop\suffix
  .thumb_func
block_loop\suffix:
  push {r4, r5}
  .balign 8
1:
  ldmia r1!, {r2-r5}
  stmia r1!, {r2-r5}
  subs r1, #32
  subs r0, #1
  bne 1b
  pop {r4, r5}
  bx lr

  .balign 8
  .global call_loop\suffix
  .thumb_func
call_loop\suffix:
  push {r4, lr}
  .balign 8
1:
  bl 2f
  subs r0, #1
  bne 1b
  pop {r4, pc}
  .balign 8
2:
  push {r4, lr}
  adds r4, #1
  pop {r4, pc}
  .endm

  .pushsection .text.probe_loops, "ax", %progbits
  probe_loops _flash
  .popsection
  .pushsection .data_probe_loops, "awx", %progbits
  probe_loops _ram
  .popsection
)");

extern "C" {
using Loop = void (*)(std::uint32_t passes, std::uint32_t* buffer);
void load_store_loop_flash(std::uint32_t, std::uint32_t*);
void branchy_loop_flash(std::uint32_t, std::uint32_t*);
void multiply_loop_flash(std::uint32_t, std::uint32_t*);
void divide_loop_flash(std::uint32_t, std::uint32_t*);
void block_loop_flash(std::uint32_t, std::uint32_t*);
void call_loop_flash(std::uint32_t, std::uint32_t*);
void branchy_loop_ram(std::uint32_t, std::uint32_t*);
void divide_loop_ram(std::uint32_t, std::uint32_t*);

// The cycles of 100 passes of each row's loop, in the order of the rows below.
volatile std::uint32_t g_cycles[13];
volatile std::uint32_t g_done;
}

namespace {

std::uint32_t g_buffer[16];

struct Row {
  Loop loop;
  std::uint32_t acr;  // LATENCY and PRFTBE
};

std::uint32_t time_passes(Loop loop, std::uint32_t passes) {
  const std::uint32_t start = DWT_CYCCNT;
  loop(passes, g_buffer);
  return DWT_CYCCNT - start;
}

}  // namespace

int main() {
  DEMCR = kTrcena;
  DWT_CYCCNT = 0;
  DWT_CTRL = kCyccntena;
  // In the order of the test's rows.
  static const Row rows[] = {
      {load_store_loop_flash, kPrftbe},  // the reset setting: 0 WS, prefetch
      {branchy_loop_flash, kPrftbe},
      {multiply_loop_flash, kPrftbe},
      {divide_loop_flash, kPrftbe},
      {block_loop_flash, kPrftbe},
      {branchy_loop_flash, 0},  // 0 WS, no prefetch
      {branchy_loop_flash, 2 | kPrftbe},
      {branchy_loop_flash, 2},
      {load_store_loop_flash, 2 | kPrftbe},
      {load_store_loop_flash, 2},
      {branchy_loop_ram, kPrftbe},  // SRAM: the flash setting does not matter
      {divide_loop_ram, kPrftbe},
      {call_loop_flash, kPrftbe},
  };
  static_assert(sizeof(rows) / sizeof(rows[0]) == sizeof(g_cycles) / sizeof(g_cycles[0]));
  for (std::uint32_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    FLASH_ACR = rows[i].acr;
    // A first run at the new setting, so that both timed runs see the same state.
    time_passes(rows[i].loop, 2);
    g_cycles[i] = time_passes(rows[i].loop, 120) - time_passes(rows[i].loop, 20);
  }
  FLASH_ACR = kPrftbe;
  g_done = 1;
  for (;;) {
  }
}
