// The board's Cortex-M3 core on the Unicorn engine: flash and SRAM, the exception model
// (entry, return, tail-chaining, priorities, PRIMASK/BASEPRI, faults into HardFault), exact
// instruction counting and idle fast-forward.
//
// Time: the CPU counts cycles, one per executed instruction (wait states, pipeline refills
// and exception entry cycles are not modelled). The owner turns cycles into virtual time at
// the current SYSCLK. run(target) never executes past `target`: the owner sets it to the
// next event of its models, so a loop that changes nothing can be skipped up to it.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/elf_image.h"
#include "cpu/system_control.h"

namespace sim {

// The peripheral address space as the core sees it. `cycles` is the cycle count at the end of
// the block making the access: the time at which the owner's models see it. An access that
// changes what the owner must act on asks the core to stop at the block's end
// (Cpu::request_stop, or an interrupt line raised with Cpu::set_irq_line).
class CpuBus {
 public:
  virtual std::uint32_t bus_read(std::uint32_t address, unsigned size, std::uint64_t cycles) = 0;
  virtual void bus_write(std::uint32_t address, std::uint32_t value, unsigned size,
                         std::uint64_t cycles) = 0;

 protected:
  ~CpuBus() = default;
};

enum class FaultKind : std::uint8_t {
  kReadUnmapped,
  kWriteUnmapped,
  kWriteProtected,  // a store to flash
  kFetchUnmapped,
  kFetchProtected,
  kUndefinedInstruction,
  kInvalidState,   // a branch without the Thumb bit, a vector without it
  kInvalidReturn,  // a bad EXC_RETURN value
  kStackingError,  // an exception frame outside RAM
  kVectorFetch,    // the vector table cannot be read
  kBreakpoint,
  kUnsupported,  // an engine exception this model does not know
};

const char* to_string(FaultKind kind);

struct CpuFault {
  FaultKind kind;
  std::uint32_t address;      // data or fetch address (0 when there is none)
  std::uint32_t pc;           // the instruction that faulted
  std::uint32_t instruction;  // its encoding: a 32-bit one as first << 16 | second halfword
  std::uint64_t cycle;
  bool lockup;  // raised where no fault handler can run: the core has stopped
  std::string describe() const;
};

class CpuObserver {
 public:
  virtual void on_exception_entry(unsigned /*exception*/, bool /*tail_chained*/,
                                  std::uint64_t /*cycle*/) {}
  virtual void on_exception_return(unsigned /*exception*/, std::uint64_t /*cycle*/) {}
  virtual void on_fault(const CpuFault& /*fault*/) {}

 protected:
  ~CpuObserver() = default;
};

// Sees the code the core runs, for instruction profiles: every block with the instructions
// counted for it, and each skipped stretch of an idle loop as a call for the loop's head.
class BlockListener {
 public:
  virtual void on_block(std::uint32_t address, std::uint64_t instructions) = 0;

 protected:
  ~BlockListener() = default;
};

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
};

class Cpu {
 public:
  // R0-R12, LR, SP and the flags (APSR), in that order.
  static constexpr int kCoreRegisters = 16;
  using CoreRegisters = std::array<std::uint32_t, kCoreRegisters>;

  static constexpr std::uint32_t kFlashBase = 0x0800'0000;
  static constexpr std::uint32_t kFlashSize = 64 * 1024;
  static constexpr std::uint32_t kRamBase = 0x2000'0000;
  static constexpr std::uint32_t kRamSize = 20 * 1024;
  static constexpr std::uint32_t kPeripheralBase = 0x4000'0000;
  static constexpr std::uint32_t kPeripheralSize = 0x3'0000;  // APB1, APB2 and AHB blocks
  // Where begin_call() makes a routine return to: a page of the system memory area that the
  // image cannot reach otherwise.
  static constexpr std::uint32_t kCallReturn = 0x1FFF'F000;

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

  StopReason run(std::uint64_t target_cycles);
  // From a bus callback: stop at the next block boundary (the access had a side effect the
  // owner must act on, or may have raised an interrupt). Never stops inside a block.
  void request_stop() {
    stop_requested_ = true;
    idle_.reset();
  }
  std::uint64_t cycles() const { return cycles_; }

  SystemControl& system_control() { return system_; }
  const SystemControl& system_control() const { return system_; }
  void set_irq_line(unsigned irq, bool level);

  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t value);
  // The instruction the core executes next.
  std::uint32_t pc() const { return resume_pc_; }
  // The exception being handled (IPSR), 0 in Thread mode.
  unsigned current_exception() const { return system_.current(); }

  std::uint8_t* ram() { return ram_.get(); }
  const std::uint8_t* ram() const { return ram_.get(); }
  const std::uint8_t* flash() const { return flash_.get(); }
  // Flash (either alias) or RAM; false for anything else.
  bool read_memory(std::uint32_t address, void* out, std::uint32_t size) const;
  bool write_memory(std::uint32_t address, const void* data, std::uint32_t size);
  std::optional<std::uint32_t> read_word(std::uint32_t address) const;

  // Runs `address` as a function in Thread mode with up to four arguments: run() then
  // returns kReturned when it does, and end_call() gives R0 and puts the registers back.
  void begin_call(std::uint32_t address, const std::vector<std::uint32_t>& arguments);
  bool in_call() const { return call_.has_value(); }
  // The routine started by begin_call() has returned (run() then returns at once).
  bool call_returned() const { return call_done_; }
  std::uint32_t end_call();

  bool locked_up() const { return locked_up_; }
  const std::vector<CpuFault>& faults() const { return faults_; }
  void set_observer(CpuObserver* observer) { observer_ = observer; }
  // One listener or none (nullptr); it costs a test per block while none is set.
  void set_block_listener(BlockListener* listener) { block_listener_ = listener; }

  void set_fast_forward(bool enabled) { fast_forward_ = enabled; }
  // Cycles of idle loops skipped by fast-forward (sleep in WFI is neither run nor skipped).
  std::uint64_t skipped_cycles() const { return skipped_; }
  // Lowest SP seen: the stack pointer after pushes, immediate decrements and exception frames.
  std::uint32_t lowest_sp() const { return lowest_sp_; }
  std::uint32_t initial_sp() const { return initial_sp_; }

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

  struct Snapshot {
    std::shared_ptr<uc_context> context;
    std::vector<std::uint8_t> ram;
    SystemControl system;
    std::uint64_t cycles;
    std::uint64_t skipped;
    std::uint64_t defer_until;
    std::uint32_t resume_pc;
    std::uint32_t lowest_sp;
    std::uint32_t initial_sp;
    bool stop_requested;
    bool locked_up;
    bool sample_sp;
    std::vector<CpuFault> faults;
  };
  Snapshot save() const;
  void restore(const Snapshot& snapshot);

 private:
  struct BlockEntry {
    std::uint32_t size = 0;
    std::uint32_t instructions = 0;
    std::int32_t lowest_sp_offset = 0;
    bool register_only = false;
    bool sp_written_otherwise = false;
    bool masks_may_change = false;
  };
  // Idle detection: a loop head whose registers repeat with nothing but register-only blocks
  // and side-effect-free reads in between.
  struct Idle {
    bool armed = false;
    std::uint32_t quiet = 0;
    std::uint32_t head = 0;
    std::uint32_t visits = 0;
    std::uint32_t away = 0;
    std::uint32_t interval = 16;  // visits between comparisons; doubles while they differ
    std::uint64_t head_cycles = 0;
    std::array<std::uint32_t, 16> regs{};
    void reset() {
      armed = false;
      quiet = 0;
    }
  };
  struct Call {
    std::shared_ptr<uc_context> saved;
    std::uint32_t resume_pc;
    unsigned exception;
  };

  static void on_block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  static void on_interrupt(uc_engine* uc, std::uint32_t intno, void* self);
  static bool on_invalid(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size,
                         std::int64_t value, void* self);
  static std::uint64_t on_bus_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
  static void on_bus_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* self);
  static std::uint64_t on_scs_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* self);
  static void on_scs_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void* self);

  void block(std::uint32_t address, std::uint32_t size);
  // Never from a memory callback (the block would restart and repeat its accesses).
  void stop_engine();
  uc_engine* open_engine(bool counting);
  void land();
  void copy_special_registers(uc_engine* from, uc_engine* to);
  // Steps the landing's prefix (`count` instructions at resume_pc_) on the host; false
  // when one of them is for an engine to run.
  bool step_prefix(CoreRegisters& core, std::uint64_t count) const;
  const BlockEntry& block_entry(std::uint32_t address, std::uint32_t size);
  const std::uint16_t* code_at(std::uint32_t address) const;
  bool idle_check(std::uint32_t address);
  void skip_idle_passes();
  void refuse_block(std::uint32_t address, const BlockEntry& entry);
  void read_core_registers(std::array<std::uint32_t, 16>& out) const;

  bool take_pending_exception();
  bool masks_allow_pending() const;
  int execution_priority() const;
  void enter_exception(unsigned exception, std::uint32_t return_address,
                       std::optional<std::uint32_t> tail_chain_exc_return);
  void exception_return(std::uint32_t exc_return);
  void raise_fault(FaultKind kind, std::uint32_t pc, std::uint32_t address);
  void handle_engine_error(uc_err err);
  std::uint32_t data_fault_pc(bool write, std::uint32_t address);
  std::uint32_t instruction_at(std::uint32_t pc) const;
  void refresh_handler_mode();
  // The same, with the flags (bits 31:28 of `xpsr`) known: the value just written to XPSR.
  void refresh_handler_mode(std::uint32_t xpsr);
  void note_sp(std::uint32_t sp) {
    if (sp < lowest_sp_) lowest_sp_ = sp;
  }

  bool debug_block(std::uint32_t address, std::uint32_t size, const BlockEntry& entry);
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
  uc_engine* uc_ = nullptr;
  // A second engine on the same memory that runs one instruction per translated block: it
  // takes the core from a block's start to an instruction inside it (see land()).
  uc_engine* lander_ = nullptr;
  bool in_lander_ = false;
  // Counts changes of the special registers (mode, stack banks, masks) on the counting
  // engine; the lander has them as of lander_epoch_.
  std::uint64_t mode_epoch_ = 1;
  std::uint64_t lander_epoch_ = 0;
  CoreRegisters lander_core_{};  // what the lander holds of them
  std::unique_ptr<std::uint8_t[], void (*)(void*)> flash_;
  std::unique_ptr<std::uint8_t[], void (*)(void*)> ram_;
  std::unique_ptr<std::uint8_t[], void (*)(void*)> trap_;
  std::vector<BlockEntry> flash_blocks_;
  std::vector<BlockEntry> ram_blocks_;
  BlockEntry scratch_block_;
  SystemControl system_;
  CpuObserver* observer_ = nullptr;
  BlockListener* block_listener_ = nullptr;

  std::uint64_t cycles_ = 0;
  std::uint64_t target_ = 0;
  std::uint64_t block_end_ = 0;    // cycle count at the end of the block running now
  std::uint64_t defer_until_ = 0;  // a landing cut a block with a side effect: its end
  std::uint64_t skipped_ = 0;
  std::uint32_t resume_pc_ = 0;
  std::uint32_t block_address_ = 0;
  std::uint32_t block_size_ = 0;
  std::uint64_t block_start_cycles_ = 0;
  std::uint32_t initial_sp_ = 0;
  std::uint32_t lowest_sp_ = 0xFFFF'FFFF;

  // Set by hooks, acted on once the engine has stopped.
  bool stop_requested_ = false;
  bool hook_stopped_ = false;  // a hook ended the last uc_emu_start (resume_pc_ is exact)
  bool poll_masks_ = false;
  // The last block may have changed the masks: only then can they let a pending one through.
  bool masks_changed_ = true;
  bool sample_sp_ = false;
  bool landing_ = false;
  std::uint32_t landing_at_ = 0;
  std::uint64_t landing_block_end_ = 0;
  std::uint64_t idle_period_ = 0;
  bool returned_ = false;
  bool call_done_ = false;
  std::optional<FaultKind> hook_fault_;
  std::uint32_t hook_fault_pc_ = 0;
  std::uint32_t invalid_address_ = 0;
  bool svc_ = false;

  bool fast_forward_ = true;
  Idle idle_;
  bool locked_up_ = false;
  std::optional<Call> call_;
  std::vector<CpuFault> faults_;
  std::vector<uc_hook> hooks_;
};

}  // namespace sim
