// The board's Cortex-M3 core on the Unicorn engine: flash and SRAM, the exception model
// (entry, return, tail-chaining, priorities, PRIMASK/BASEPRI, faults into HardFault), exact
// instruction counting and idle fast-forward.
//
// Time: the CPU counts cycles as the Cortex-M3 TRM gives them (loads and stores 2, pipelined
// neighbours 1, LDM/STM/PUSH/POP 1 + N, taken branches a refill of 1 or 2 more, divides 2 to
// 12 by their operands), exception entry 12, return 10 and tail-chaining 6, plus the flash
// wait states (set_flash_timing): a fetch out of sequence from flash, each new 64-bit line
// without the prefetch buffer, and each literal load waits them. The owner turns cycles into
// virtual time at the current SYSCLK. run(target) starts no instruction at or past `target`
// (the last one may end a few cycles beyond it): the owner sets it to the next event of its
// models, so a loop that changes nothing can be skipped up to it. Instructions are counted
// beside the cycles.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/block_cache.h"
#include "cpu/cpu_bus.h"
#include "cpu/cpu_observer.h"
#include "cpu/elf_image.h"
#include "cpu/fault.h"
#include "cpu/idle_loops.h"
#include "cpu/memory.h"
#include "cpu/run_state.h"
#include "cpu/system_control.h"

namespace sim {

enum class StopReason : std::uint8_t {
  kTarget,      // the cycle count reached the target
  kBusRequest,  // a bus access asked to stop (request_stop) before the target
  kReturned,    // a call started with begin_call() returned
  kLockup,      // the core locked up; cycles still advanced to the target
};

enum class Reg : std::uint8_t {
  kR0,
  kR1,
  kR2,
  kR3,
  kR4,
  kR5,
  kR6,
  kR7,
  kR8,
  kR9,
  kR10,
  kR11,
  kR12,
  kSp,
  kLr,
  kPc,
  kXpsr,
  kMsp,
  kPsp,
  kPrimask,
  kBasepri,
  kFaultmask,
  kControl,
  kApsr,  // the flags alone (N Z C V Q in bits 31:27)
};

class Cpu {
 public:
  // R0-R12, SP, LR and the flags (APSR), in that order.
  static constexpr int kCoreRegisters = run_state::kCoreRegisters;
  using CoreRegisters = run_state::CoreRegisters;

  static constexpr std::uint32_t kFlashBase = CoreMemory::kFlashBase;
  static constexpr std::uint32_t kFlashSize = CoreMemory::kFlashSize;
  static constexpr std::uint32_t kRamBase = CoreMemory::kRamBase;
  static constexpr std::uint32_t kRamSize = CoreMemory::kRamSize;
  static constexpr std::uint32_t kPeripheralBase = 0x4000'0000;
  static constexpr std::uint32_t kPeripheralSize = 0x3'0000;  // APB1, APB2 and AHB blocks
  // The bit-band alias words of those blocks (bit_band.h); the bus decodes them.
  static constexpr std::uint32_t kPeripheralAliasBase = sim::kPeripheralAliasBase;
  static constexpr std::uint32_t kPeripheralAliasSize = kPeripheralSize * 32;
  static constexpr std::uint32_t kRamAliasBase = sim::kRamAliasBase;
  static constexpr std::uint32_t kRamAliasSize = CoreMemory::kRamAliasSize;
  static constexpr std::uint32_t kDwtBase = 0xE000'1000;
  static constexpr std::uint32_t kDbgmcuBase = 0xE004'2000;
  // Where begin_call() makes a routine return to: a page of the system memory area that the
  // image cannot reach otherwise.
  static constexpr std::uint32_t kCallReturn = CoreMemory::kTrapBase;

  explicit Cpu(CpuBus& bus);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Programs flash with the image (erased bytes read 0xFF); segments in RAM are copied too.
  void load(const ElfImage& image);
  // Power-on: SRAM takes pseudo-random contents from `ram_seed`, then reset().
  void power_up(std::uint64_t ram_seed);
  // Core and system control reset: SP and PC from the vector table at 0; RAM is kept.
  void reset();
  // SRAM powered down and up again (Standby): new contents from `ram_seed`.
  void lose_ram(std::uint64_t ram_seed);
  // Cycles spent asleep (WFI, WFE, sleep-on-exit), up to each wake-up.
  std::uint64_t slept_cycles() const { return slept_cycles_; }
  bool asleep() const { return sleeping_ != Sleep::kAwake; }
  // Stop and Standby: no exception or event wakes the core until the owner lets it again.
  void hold_asleep(bool hold) { hold_asleep_ = hold; }

  // Also stops once `until_instructions` instructions have run in all.
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
  StopReason run(std::uint64_t target_cycles, std::uint64_t until_instructions = kNoLimit);
  // From a bus callback: stop at the next block boundary (the access had a side effect the
  // owner must act on, or may have raised an interrupt). Never stops inside a block.
  void request_stop() {
    stop_requested_ = true;
    idle_.reset();
  }
  // From a bus callback: the run is to end earlier, at `cycles` (an access brought a model's
  // event forward); the core goes on to it without stopping first.
  void lower_target(std::uint64_t cycles) { target_ = std::min(target_, cycles); }
  // An event from outside the core (RXEV: EXTI's event mask): it sets the event register, so
  // that WFE does not sleep, or wakes (ARMv7-M B1.5.18).
  void send_event() {
    event_ = true;
    request_stop();
  }
  // From bus_write: end the block right after the store making this access, so that what it
  // changed (an interrupt it pended or enabled) is acted on before the next instruction. An
  // interrupt line raised during a bus write does this by itself.
  void stop_after_store() {
    request_stop();
    stop_after_store_ = true;
  }
  std::uint64_t cycles() const { return cycles_; }
  std::uint64_t instructions() const { return instructions_; }
  // Between runs: another master (the DMA) held the bus matrix for `cycles`, and an awake core
  // waits them out before its next instruction; a sleeping or locked-up one needs no bus.
  void stall(std::uint64_t cycles) {
    if (sleeping_ == Sleep::kAwake && !locked_up_) cycles_ += cycles;
  }
  // FLASH_ACR as the fetches see it: LATENCY wait states, and whether the prefetch buffer
  // hides them from sequential fetches.
  void set_flash_timing(unsigned wait_states, bool prefetch) {
    if (wait_states == flash_wait_states_ && prefetch == prefetch_) return;
    flash_wait_states_ = wait_states;
    prefetch_ = prefetch;
    if (++flash_timing_ == 0) flash_timing_ = 1;
  }

  SystemControl& system_control() { return system_; }
  const SystemControl& system_control() const { return system_; }
  void set_irq_line(unsigned irq, bool level);

  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t value);
  // The instruction the core executes next.
  std::uint32_t pc() const { return resume_pc_; }
  // The exception being handled (IPSR), 0 in Thread mode.
  unsigned current_exception() const { return system_.current(); }

  std::uint8_t* ram() { return memory_.ram(); }
  const std::uint8_t* ram() const { return memory_.ram(); }
  const std::uint8_t* flash() const { return memory_.flash(); }
  // Flash (either alias), RAM or the system memory's pages; false for anything else.
  bool read_memory(std::uint32_t address, void* out, std::uint32_t size) const {
    return memory_.read(address, out, size);
  }
  bool write_memory(std::uint32_t address, const void* data, std::uint32_t size) {
    return memory_.write(address, data, size);
  }
  std::optional<std::uint32_t> read_word(std::uint32_t address) const;
  // Through the SRAM bit-band alias, as the core's accesses go (CoreMemory::read_alias).
  std::optional<std::uint32_t> read_alias(std::uint32_t alias) const {
    return memory_.read_alias(alias);
  }
  bool write_alias(std::uint32_t alias, std::uint32_t value) {
    return memory_.write_alias(alias, value);
  }

  // Runs `address` as a function in Thread mode with up to four arguments: run() then
  // returns kReturned when it does, and end_call() gives R0 and puts the registers back.
  void begin_call(std::uint32_t address, const std::vector<std::uint32_t>& arguments);
  bool in_call() const { return call_.has_value(); }
  // The routine started by begin_call() has returned (run() then returns at once).
  bool call_returned() const { return call_done_; }
  std::uint32_t end_call();

  bool locked_up() const { return locked_up_; }
  // The faults taken since power-up: the first kKeptFaults - 1 and the latest (back()), so
  // that a firmware faulting all the time does not fill the host's memory.
  static constexpr std::size_t kKeptFaults = 64;
  const std::vector<CpuFault>& faults() const { return faults_; }
  void set_observer(CpuObserver* observer) { observer_ = observer; }
  // One listener or none (nullptr); it costs a test per block while none is set.
  void set_block_listener(BlockListener* listener) { block_listener_ = listener; }

  void set_fast_forward(bool enabled) { idle_.set_enabled(enabled); }
  // Cycles of idle loops skipped by fast-forward (sleep in WFI is neither run nor skipped).
  std::uint64_t skipped_cycles() const { return idle_.skipped(); }
  std::uint64_t skipped_instructions() const { return idle_.skipped_instructions(); }
  // Lowest SP seen: the stack pointer after pushes, immediate decrements and exception frames.
  std::uint32_t lowest_sp() const { return stack_.lowest; }
  std::uint32_t initial_sp() const { return stack_.initial; }

  // Debugging. Breakpoints stop a run before the instruction at their address runs;
  // watchpoints after the instruction that touched their range; with stop-on-fault, a fault
  // stops the core at the faulting instruction instead of entering its handler. None of it
  // costs anything while nothing is set. A stop makes run() return kBusRequest.
  struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;
    bool read;
    bool write;
  };
  struct DebugStop {
    enum class Kind : std::uint8_t { kBreakpoint, kOutOfRange, kWatchpoint, kFault };
    Kind kind;
    std::uint32_t pc;       // breakpoint, range exit, fault: where the core stands
    std::uint32_t address;  // watchpoint: the data address touched
    bool write;
    // Watchpoint: the cycle count before the accessing instruction; the core ran on to the
    // end of its block.
    std::uint64_t cycle;
  };
  void set_breakpoints(std::vector<std::uint32_t> addresses);
  void set_watchpoints(std::vector<Watchpoint> watchpoints);
  // Stop at the first block outside [start, end) entered at exception level `exception`
  // (0: Thread mode; kAnyLevel: any); end <= start: no range.
  static constexpr unsigned kAnyLevel = ~0u;
  void set_step_range(std::uint32_t start, std::uint32_t end, unsigned exception);
  void set_stop_on_fault(bool enabled) { stop_on_fault_ = enabled; }
  bool stop_on_fault() const { return stop_on_fault_; }
  // Off: breakpoints, watchpoints and the range are kept but ignored (replays, single steps).
  void set_debug_enabled(bool enabled);
  const std::optional<DebugStop>& debug_stop() const { return debug_stop_; }
  void clear_debug_stop() { debug_stop_.reset(); }
  // Enters the exception that waits to be taken before the next instruction, as run() would
  // at its start: a debugger shows the core where the next instruction runs.
  void take_pending_now() {
    if (cycles_ >= defer_until_ && !locked_up_ && !call_) take_pending_exception();
  }
  // Writes flash as a programmer does; translated code and block facts are dropped.
  void program_flash(std::uint32_t address, const void* data, std::uint32_t size);
  // The flash interface's work on the arrays (flash.cpp): bytes of main flash at `offset`
  // rewritten, only the code that covers them dropped; bytes of the option bytes.
  void write_flash_array(std::uint32_t offset, const void* data, std::uint32_t size);
  void write_option_bytes(std::uint32_t offset, const void* data, std::uint32_t size);
  // BSY of the flash interface: while it is set, the core's fetches, loads and stores from
  // and to flash wait (the run goes on to its target, the models' next event).
  void set_flash_busy(bool busy);
  bool flash_busy() const { return flash_busy_; }
  // From bus_write: the peripheral answered the store with a bus error. The store is
  // buffered (CCR DISDEFWBUF clear), so the fault comes imprecise, after it.
  void refuse_write();

  struct Snapshot {
    std::shared_ptr<uc_context> context;
    std::vector<std::uint8_t> ram;
    SystemControl system;
    std::uint64_t cycles;
    std::uint64_t instructions;
    std::uint64_t skipped;
    std::uint64_t skipped_instructions;
    std::uint64_t defer_until;
    std::uint32_t resume_pc;
    std::uint32_t lowest_sp;
    std::uint32_t initial_sp;
    bool stop_requested;
    bool locked_up;
    bool sample_sp;
    std::vector<CpuFault> faults;
    bool event = false;
    std::uint8_t sleeping = 0;  // Cpu::Sleep
    std::uint64_t slept_cycles = 0;
    bool hold_asleep = false;
    bool monitor_open = false;
    bool reset_vector_fault = false;
    unsigned flash_wait_states = 0;
    bool prefetch = true;
    std::uint32_t fetch_next = 0;
    bool fetch_refilled = true;
    bool last_memory = false;
    std::uint16_t last_loaded = 0;
    run_state::Entering entering{};
    std::size_t context_bytes = 0;  // the engine's saved context

    // Memory the snapshot holds beyond its own members.
    std::size_t heap_bytes() const {
      return context_bytes + ram.capacity() + faults.capacity() * sizeof(CpuFault);
    }
  };
  Snapshot save() const;
  void restore(const Snapshot& snapshot);

 private:
  // Why the engine stopped, as the hooks saw it.
  enum class Halt : std::uint8_t {
    kNone,      // by itself: WFI or WFE
    kBoundary,  // at a block boundary: a stop request, masks that let a pending one in, the target
    kLand,      // before a block that crosses the target: land inside it (landing_)
    kReturned,  // a routine started by begin_call() returned
    kSvc,       // an SVC instruction ran (resume_pc_ follows it)
    kFault,     // a fault the hooks saw (fault_kind_ at fault_pc_)
    kAccess,    // at an access of a memory callback (stop_at_access)
  };
  using Fetch = run_state::Fetch;
  using Block = run_state::Block;
  using Landing = run_state::Landing;
  using StackMark = run_state::StackMark;
  using Entering = run_state::Entering;
  struct Call {
    std::shared_ptr<uc_context> saved;
    std::uint32_t resume_pc;
    unsigned exception;
  };

  // The engine's address space and hooks (address_space.cpp), the run loop (run_loop.cpp) and
  // the block hook (block_hook.cpp).
  static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static bool on_invalid(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                         std::int64_t value, void* self);
  static std::uint64_t on_bus_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
  static void on_bus_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* self);
  static void on_bus_write_at(Cpu* cpu, std::uint32_t address, std::uint32_t value, unsigned size);
  // The debug blocks outside the system control space and the peripheral bit-band alias are
  // the bus's, at `Base`.
  template <std::uint32_t Base>
  static std::uint64_t on_debug_read(uc_engine* uc, std::uint64_t offset, unsigned size,
                                     void* self);
  template <std::uint32_t Base>
  static void on_debug_write(uc_engine* uc, std::uint64_t offset, unsigned size,
                             std::uint64_t value, void* self);
  static std::uint64_t on_scs_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
  static void on_scs_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* self);
  void open_engine();
  // Flash programming and BSY (flash.cpp). The store a flash write started, already handed to
  // the flash interface, which the engine writes into the array itself: its old half-word goes
  // back before anything else runs.
  bool flash_store(std::uint32_t address, unsigned size, std::uint32_t value);
  void undo_flash_store();
  // At a block's start: the undo, the mappings BSY asks for, and the stall of a fetch from
  // flash while BSY is set (true: the block does not run yet).
  bool flash_block(std::uint32_t address);
  void apply_flash_protection();
  // A load or store that reached flash while BSY is set, or just after it fell: waits.
  bool flash_access_waits(std::uint32_t address, bool write);
  // From on_bus_write_at: the store refuse_write() was told of faults.
  void fault_refused_write(std::uint32_t address);
  // A fault taken after the store that caused it, where it could not be placed exactly.
  void take_late_fault();
  // Thread mode with CONTROL.nPRIV set.
  bool unprivileged() const;
  // Checks before the instructions that need them (thumb::check_before): one engine code
  // hook per instruction, added as their blocks are first seen.
  static void on_check(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  void check_instruction(std::uint32_t address);
  // A store-exclusive at `address` with the local monitor closed: it fails, and the core
  // stops after it (true).
  bool exclusive_fails(std::uint32_t address, std::uint16_t first, std::uint16_t second);
  // False when the block at `address` had to be translated anew with its checks.
  bool hook_checks(std::uint32_t address, BlockCache::Entry& entry);
  void block(std::uint32_t address, std::uint32_t size);
  // The fetch, refill and pipelining cycles before the block's instructions.
  std::int32_t lead_cycles(std::uint32_t address, const BlockCache::Entry& entry) const;
  // The block's body waits at the current flash timing, worked out once for each timing.
  void refresh_waits(std::uint32_t address, BlockCache::Entry& entry) const {
    if (entry.waits_timing == flash_timing_) return;
    entry.body_wait = body_wait(entry.in_flash, address, entry.size, entry.literal_loads);
    entry.body_wait_to_last = body_wait(entry.in_flash, address, entry.last_offset,
                                        entry.literal_loads - (entry.last_literal ? 1 : 0));
    entry.waits_timing = flash_timing_;
  }
  std::uint32_t body_wait(bool in_flash, std::uint32_t address, std::uint32_t bytes,
                          std::uint32_t literal_loads) const;
  // The core now fetches out of sequence after an exception entry or return.
  void exception_fetch(std::uint32_t cycles) {
    cycles_ += cycles;
    fetch_ = Fetch{};
  }
  // Never from a memory callback (the block would restart and repeat its accesses).
  void stop_engine(Halt why);
  StopReason run_loop();
  void skip_idle_passes();
  // The running block has completed its first `done` instructions and no more.
  void rewind_block(std::uint32_t done);
  // The cycle count at which the running block's instruction `index` starts.
  std::uint64_t instruction_start(std::uint32_t index) const;
  // The same, for where the first `bytes` of the block end, with their literal loads and
  // zero-wait-state cycles.
  std::uint64_t prefix_end(std::uint32_t bytes, std::uint32_t literal_loads,
                           std::uint32_t cycles) const;
  // From a device's memory callback: the data phase of the access's instruction
  // (access_timing.cpp).
  std::uint64_t access_cycle(bool write, std::uint32_t address);
  std::uint64_t placed_access_cycle(bool write, std::uint32_t address);
  std::uint64_t walked_access_cycle(bool write, std::uint32_t address);
  // The block listener hears of a block once it is known how much of it ran.
  void tell_listener();
  // WFI, or WFE with the event register clear: the core sleeps until a wake-up.
  enum class Sleep : std::uint8_t { kAwake, kWfi, kWfe };
  void sleep(Sleep kind);
  // Asleep up to the target: the cycles pass and count as slept.
  void sleep_to_target() {
    if (target_ > cycles_) {
      slept_cycles_ += target_ - cycles_;
      cycles_ = target_;
    }
  }
  // Whether what wakes the sleep has come; the core is awake again if so.
  bool wake_up();
  void refresh_handler_mode();
  // The same, with the flags (bits 31:28 of `xpsr`) known: the value just written to XPSR.
  void refresh_handler_mode(std::uint32_t xpsr);

  // Landing inside a block (landing.cpp).
  void refuse_block(std::uint32_t address, const BlockCache::Entry& entry, std::int32_t lead);
  void land();
  // Steps the landing's prefix (`count` instructions at resume_pc_) on the host, collecting
  // its stores to SRAM; false when one of them is for the engine to run.
  bool step_prefix(CoreRegisters& core, std::uint64_t count, thumb::Stores& stores) const;
  void cut_on_engine();

  // The exception model (exceptions.cpp).
  static void on_interrupt(uc_engine* uc, std::uint32_t intno, void* self);
  bool take_pending_exception();
  bool masks_allow_pending() const;
  int execution_priority() const;
  void enter_exception(unsigned exception, std::uint32_t return_address,
                       std::optional<std::uint32_t> tail_chain_exc_return);
  // The vector of the exception just made current, read into PC.
  // `began`: the cycle its entry (or the late arrival taking it over) began.
  void fetch_vector(unsigned exception, std::uint32_t return_address, std::uint64_t began,
                    bool tail_chained);
  // Whether `exception` arrives while the entry of entering_ has not reached its handler.
  bool arrives_late(unsigned exception) const;
  void take_late_arrival(unsigned exception);
  void exception_return(std::uint32_t exc_return);
  // With `tail_chain_exc_return`, the fault is taken on the frame already stacked.
  void raise_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address,
                   std::optional<std::uint32_t> tail_chain_exc_return = std::nullopt);
  void lock_up(const CpuFault& fault);
  void keep_fault(const CpuFault& fault);
  // Writes CONTROL from Thread mode as if privileged, the stacks left as they are.
  void write_control_via_handler_mode(std::uint32_t xpsr, std::uint32_t control);

  // Which instruction faulted (faults.cpp).
  void handle_engine_error(uc_err err);
  std::uint32_t data_fault_pc(bool write, std::uint32_t address);
  // The index in the running block of the access that touched `address`, if one did.
  std::optional<std::uint32_t> access_index(bool write, std::uint32_t address) const;
  // From a memory callback: stops the engine right after the access (a store), or at it with
  // `fault`. False, and the engine runs on, when the access cannot be placed exactly.
  bool stop_at_access(bool write, std::uint32_t address, std::optional<FaultKind> fault);
  void after_access_stop();
  // The index in the running block of the access that faulted, found by stepping the block
  // from its start; nullopt when the stepper cannot follow it there.
  std::optional<std::uint32_t> stepped_fault_index(bool write, std::uint32_t address) const;
  // Instructions of the block at `address` before the one at `pc`.
  std::uint32_t instructions_before(std::uint32_t address, std::uint32_t pc) const;
  std::uint32_t instruction_at(std::uint32_t pc) const;
  // A hint of the running block that ends at `pc`, if any.
  bool hint_before(std::uint32_t pc, bool& wfe) const;

  bool debug_block(std::uint32_t address, std::uint32_t size, const BlockCache::Entry& entry);
  void update_debugging();
  void watch_access(uc_engine* uc, bool write, std::uint32_t address, unsigned size);
  static void on_watch(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                       std::int64_t value, void* self);

  std::vector<std::uint32_t> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  std::vector<std::pair<uc_engine*, uc_hook>> watch_hooks_;
  std::uint32_t range_start_ = 0;
  std::uint32_t range_end_ = 0;
  unsigned range_exception_ = 0;
  bool debug_enabled_ = true;
  bool debugging_ = false;  // breakpoints or a range, and enabled: the block hook checks
  bool watching_ = false;   // watchpoints, and enabled
  bool stop_on_fault_ = false;
  std::optional<DebugStop> debug_stop_;

  CpuBus& bus_;
  CoreMemory memory_;
  uc_engine* uc_ = nullptr;
  BlockCache blocks_;
  SystemControl system_;
  IdleLoops idle_;
  StackMark stack_;
  CpuObserver* observer_ = nullptr;
  BlockListener* block_listener_ = nullptr;

  std::uint64_t cycles_ = 0;
  std::uint64_t instructions_ = 0;
  std::uint64_t target_ = 0;
  std::uint64_t instruction_target_ = kNoLimit;
  unsigned flash_wait_states_ = 0;
  bool prefetch_ = true;
  // Numbers each flash timing the core has run at; blocks keep their waits for one.
  std::uint32_t flash_timing_ = 1;
  Fetch fetch_;
  std::uint64_t defer_until_ = 0;  // a landing cut a block with a side effect: its end
  std::uint32_t resume_pc_ = 0;
  Block block_;
  std::uint64_t untold_ = 0;  // instructions of block_ the listener has not heard of
  Landing landing_;
  Entering entering_;

  // Set by hooks, acted on once the engine has stopped.
  Halt halt_ = Halt::kNone;
  FaultKind fault_kind_ = FaultKind::kUnsupported;
  std::uint32_t fault_pc_ = 0;
  std::optional<FaultKind> access_fault_;  // with fault_address_, at a kAccess stop
  std::uint32_t fault_address_ = 0;
  std::uint32_t invalid_address_ = 0;
  bool stop_requested_ = false;
  bool in_bus_write_ = false;
  bool stop_after_store_ = false;
  bool unaligned_trap_ = false;         // CCR.UNALIGN_TRP as the hooked checks know it
  std::vector<std::uint32_t> checked_;  // instructions with a check hooked, sorted
  // Something is pending but masked: a block that may change the masks ends the run.
  bool poll_masks_ = false;
  bool masks_changed_ = true;
  bool cutting_ = false;            // the engine runs a block cut short at landing_.at
  bool store_ends_cut_ = false;     // a store asking for a stop after it ends the cut block
  bool event_ = false;              // the event register WFE waits on
  Sleep sleeping_ = Sleep::kAwake;  // in WFI or WFE
  std::uint64_t slept_cycles_ = 0;
  bool hold_asleep_ = false;
  bool monitor_open_ = false;        // the local exclusive monitor: an LDREX since the last clear
  bool reset_vector_fault_ = false;  // the reset vector lacks the Thumb bit: INVSTATE at once

  // Flash programming (flash.cpp).
  struct FlashUndo {
    std::uint32_t address = 0;
    std::uint16_t old = 0;
  };
  std::optional<FlashUndo> flash_undo_;
  bool flash_busy_ = false;
  bool flash_protected_ = false;  // the engine's flash mappings refuse loads
  bool flash_attention_ = false;  // one of the three above needs the block hook's care
  bool write_refused_ = false;    // set by refuse_write() during a bus write
  std::optional<std::uint32_t> late_write_fault_;  // the address of a refused store

  bool locked_up_ = false;
  std::optional<Call> call_;
  bool call_done_ = false;
  std::vector<CpuFault> faults_;
};

}  // namespace sim
