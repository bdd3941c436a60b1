// The board: the Cortex-M3 core, the chip's peripheral models, the BTM222 module on USART2
// and the remote terminal, wired as on the real board, on one virtual clock.
//
// Time: one instruction is one cycle of the current SYSCLK (flash wait states and exception
// entry cycles are not modelled). Everything else is an event of some model: the board runs
// the core up to the earliest event, then advances the models and moves the signals between
// them (frames on PA2/PA3, the reset line on PA0, USART2's interrupt line into the NVIC).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chip/afio.h"
#include "chip/flash_interface.h"
#include "chip/gpio.h"
#include "chip/rcc.h"
#include "chip/usart.h"
#include "core/time.h"
#include "cpu/cpu.h"
#include "cpu/elf_image.h"
#include "module/btm222.h"
#include "terminal/terminal.h"
#include "wire/serial.h"

namespace sim {

struct BoardConfig {
  bool crystal = true;
  std::uint32_t hse_hz = 8'000'000;
  Btm222::Config module{};  // silent, slow, boot time, terminal address
  std::uint64_t seed = 1;   // SRAM contents at power-up
  bool fast_forward = true;
};

enum class Port : std::uint8_t { kA, kB };

struct BoardFault {
  enum class Kind : std::uint8_t {
    kCpu,              // a processor fault (see `cpu`)
    kFlashWaitStates,  // SYSCLK above what FLASH_ACR's latency allows
    kSysclkTooHigh,    // SYSCLK above 72 MHz
  };
  Kind kind;
  Picos at;
  std::string message;
  std::optional<CpuFault> cpu;
};

enum class Direction : std::uint8_t { kToModule, kFromModule };

// What the tools watch. Every callback carries the virtual time of the change.
class BoardObserver {
 public:
  virtual ~BoardObserver() = default;
  // PA0, PA2, PA3 and PB8-PB15 as static levels (frames are reported separately).
  virtual void on_pin(Port /*port*/, unsigned /*pin*/, bool /*level*/, Picos /*at*/) {}
  // A frame as its transmitter sent it (start and bit time: enough to draw it bit-exact).
  virtual void on_frame(Direction /*direction*/, const Frame& /*frame*/) {}
  virtual void on_terminal_sent(std::uint8_t /*byte*/, Picos /*at*/) {}
  virtual void on_terminal_received(std::uint8_t /*byte*/, Picos /*at*/) {}
  virtual void on_led(int /*led*/, bool /*on*/, Picos /*at*/) {}  // LED 1 to 8
  virtual void on_interrupt(unsigned /*exception*/, Picos /*at*/) {}
  virtual void on_fault(const BoardFault& /*fault*/) {}
  virtual void on_unmodelled(std::uint32_t /*address*/, bool /*write*/, Picos /*at*/) {}
};

struct BoardCounters {
  std::uint64_t instructions = 0;  // cycles, skipped idle ones included
  std::uint64_t skipped_instructions = 0;
  Picos virtual_time = 0;
  std::uint64_t isr_entries = 0;  // USART2 handler entries, by what was pending on entry
  std::uint64_t isr_rx = 0;
  std::uint64_t isr_tx = 0;
  std::uint64_t isr_both = 0;
  std::uint64_t isr_other = 0;
  std::uint64_t isr_max_instructions = 0;  // most instructions in one USART2 handler entry
  std::uint64_t isr_max_rx_instructions = 0;
  std::uint64_t isr_max_tx_instructions = 0;
  std::uint64_t stack_high_water_bytes = 0;  // initial SP minus the lowest SP seen
  // From the return of the handler entry that read an LF from USART2 DR to the next write of
  // USART2 DR.
  std::uint64_t reply_latency_max_instructions = 0;
  // The same span by the kind of reply that write begins, for lines that found the
  // transmitter free (its TXE interrupt off): a reply queued behind an earlier one waits for
  // the link, not for the firmware. Kinds are told apart by their first bytes.
  std::uint64_t reply_latency_ok_max_instructions = 0;      // "OK\r\n"
  std::uint64_t reply_latency_error_max_instructions = 0;   // "ERROR\r\n"
  std::uint64_t reply_latency_help_max_instructions = 0;    // "\r\n\t..."
  std::uint64_t reply_latency_status_max_instructions = 0;  // "\r\nS..."
  std::uint64_t rx_overruns = 0;
  std::uint64_t faults = 0;
};

struct RegisterWrite {
  Picos at;
  std::uint64_t instruction;
  std::uint32_t address;
  std::uint32_t value;
  unsigned size;
  bool ignored;  // the peripheral's clock gate was off
};

class Board : private CpuBus, private CpuObserver {
 public:
  static constexpr unsigned kUsart2Exception = SystemControl::kFirstIrq + Usart::kUsart2Irq;

  // Raises ImageError for an image the board cannot run.
  explicit Board(const std::string& image_path, const BoardConfig& config = {});
  Board(const ElfImage& image, const BoardConfig& config = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on reset of everything: seeded SRAM, models in their reset state, time 0.
  void power_up();

  void run_until(Picos deadline);
  void run_for(Picos duration) { run_until(now() + duration); }
  // Runs until `done()` holds (checked at every stop of the core: each event and each access
  // with a side effect) or the deadline passes; returns whether it held.
  bool run_until(const std::function<bool()>& done, Picos deadline);
  // Runs exactly `instructions` more cycles.
  void run_instructions(std::uint64_t instructions);

  Picos now() const { return time_at(cpu_.cycles()); }
  std::uint32_t sysclk_hz() const { return hz_; }

  // The remote terminal asks for a connection; false when the module refuses.
  bool connect_terminal();
  void disconnect_terminal();
  void terminal_send(std::string_view bytes);

  // A byte as if its frame's stop bit were sampled by USART2 right now.
  void receive_on_usart2_now(std::uint8_t byte);

  Cpu& cpu() { return cpu_; }
  const Cpu& cpu() const { return cpu_; }
  const ElfImage& image() const { return image_; }
  const Rcc& rcc() const { return rcc_; }
  const FlashInterface& flash_interface() const { return flash_; }
  const Gpio& gpio(Port port) const { return port == Port::kA ? gpioa_ : gpiob_; }
  const Afio& afio() const { return afio_; }
  const Usart& usart2() const { return usart_; }
  const Btm222& module() const { return module_; }
  const Terminal& terminal() const { return terminal_; }
  const BoardConfig& config() const { return config_; }

  bool pin_level(Port port, unsigned pin) const { return gpio(port).pin_level(pin); }
  std::uint8_t leds() const;  // bit n-1: LED n (PB n+7)

  void add_observer(BoardObserver* observer) { observers_.push_back(observer); }
  void remove_observer(BoardObserver* observer);

  BoardCounters counters() const;
  const std::vector<BoardFault>& faults() const { return faults_; }
  // Unmodelled peripheral addresses the firmware touched (each reported once).
  const std::set<std::uint32_t>& unmodelled() const { return unmodelled_; }

  void set_write_log(bool enabled) { log_writes_ = enabled; }
  const std::vector<RegisterWrite>& write_log() const { return write_log_; }
  void clear_write_log() { write_log_.clear(); }

  // For a debugger (board_debug.cpp). A register as a read would give it, without the
  // read's side effects (a DR read clears no RXNE); nothing for an address with no model.
  std::optional<std::uint32_t> peek_register(std::uint32_t address, unsigned size) const;
  // A register written as the core would write it (side effects included); false for an
  // address with no model.
  bool poke_register(std::uint32_t address, std::uint32_t value, unsigned size);
  // Flash (either alias) reprogrammed in place, as a programmer does; false outside it.
  bool program_flash(std::uint32_t address, const void* data, std::uint32_t size);
  // Runs until the core's cycle count is `cycle` or the core stops for the debugger.
  void run_to_cycle(std::uint64_t cycle);
  // Exchanges the observers with `observers`: a replay of time already seen tells no one.
  void swap_observers(std::vector<BoardObserver*>& observers) { observers_.swap(observers); }
  // Whether the crystal starts, from the next power-up on.
  void set_crystal(bool starts) { config_.crystal = starts; }

  struct Snapshot;
  Snapshot snapshot() const;
  void restore(const Snapshot& snapshot);

 private:
  std::uint32_t bus_read(std::uint32_t address, unsigned size, std::uint64_t cycles) override;
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned size,
                 std::uint64_t cycles) override;
  void on_exception_entry(unsigned exception, bool tail_chained, std::uint64_t cycle) override;
  void on_exception_return(unsigned exception, std::uint64_t cycle) override;
  void on_fault(const CpuFault& fault) override;

  Device* device_at(std::uint32_t address, std::uint32_t& offset, bool& gated_off);
  Picos time_at(std::uint64_t cycles) const;
  std::uint64_t cycles_at(Picos t) const;
  Picos earliest_event() const;
  Picos hidden_event() const;
  Picos next_visible_event() const;
  Picos next_stop() const;
  void sync(Picos t, std::uint64_t cycles);
  void settle(Picos t, std::uint64_t cycles);
  void update_signals(Picos t, std::uint64_t cycles);
  void update_clocks(Picos t, std::uint64_t cycles);
  void report(BoardFault fault);
  void system_reset();
  void reset_chip_peripherals(Rcc::Config rcc_config);  // a copy: rcc_ is replaced
  void note_reply_byte(std::uint8_t byte, std::uint64_t cycles);

  ElfImage image_;
  BoardConfig config_;
  Cpu cpu_;
  Rcc rcc_;
  FlashInterface flash_;
  Gpio gpioa_;
  Gpio gpiob_;
  Afio afio_;
  Usart usart_;
  Btm222 module_;
  Terminal terminal_;

  // The time the core's current run ends at, or the event it was set for: a read that brings
  // an event before it ends the run at the read's block end, so that the target is set anew.
  Picos run_end_ = 0;

  // Virtual time = base_time_ + cycles since base_cycles_ at hz_ (rebased on every change).
  Picos base_time_ = 0;
  std::uint64_t base_cycles_ = 0;
  std::uint32_t hz_ = 8'000'000;
  std::uint32_t pclk1_hz_ = 8'000'000;
  bool clock_fault_ = false;

  std::uint16_t pins_a_ = 0;  // last levels seen, to report changes
  std::uint16_t pins_b_ = 0;
  struct PortSeen {
    bool valid = false;
    std::uint32_t crl = 0;
    std::uint32_t crh = 0;
    std::uint16_t odr = 0;
    std::uint16_t levels = 0;
  };
  PortSeen seen_a_;  // the registers the levels were last worked out from
  PortSeen seen_b_;
  static std::uint16_t port_levels(const Gpio& gpio, PortSeen& seen);
  bool connected_ = false;

  struct HandlerEntry {
    unsigned exception;
    std::uint64_t start;
    bool rx;
    bool tx;
    bool read_lf;
  };
  std::vector<HandlerEntry> handlers_;
  BoardCounters counters_;
  bool awaiting_reply_ = false;
  std::uint64_t reply_from_ = 0;
  // Per-kind latency: timed from an LF that found the transmitter free, then classified by
  // the first bytes of the reply.
  struct ReplyTiming {
    bool timing = false;
    std::uint64_t from = 0;
    bool classifying = false;
    std::uint64_t latency = 0;
    std::string prefix;
  };
  ReplyTiming reply_timing_;

  std::vector<BoardFault> faults_;
  std::set<std::uint32_t> unmodelled_;
  bool log_writes_ = false;
  std::vector<RegisterWrite> write_log_;
  std::vector<BoardObserver*> observers_;
};

struct Board::Snapshot {
  Cpu::Snapshot cpu;
  Rcc rcc;
  FlashInterface flash;
  Gpio gpioa;
  Gpio gpiob;
  Afio afio;
  Usart usart;
  Btm222 module;
  Terminal terminal;
  Picos base_time;
  std::uint64_t base_cycles;
  std::uint32_t hz;
  std::uint32_t pclk1_hz;
  bool clock_fault;
  std::uint16_t pins_a;
  std::uint16_t pins_b;
  bool connected;
  std::vector<HandlerEntry> handlers;
  BoardCounters counters;
  bool awaiting_reply;
  std::uint64_t reply_from;
  ReplyTiming reply_timing;
  std::vector<BoardFault> faults;
  std::set<std::uint32_t> unmodelled;
};

}  // namespace sim
