// The board: the Cortex-M3 core, the chip's peripheral models, the BTM222 module on USART2
// and the remote terminal, wired as on the real board, on one virtual clock.
//
// Time: the core counts its cycles as the Cortex-M3 does (cpu/cpu.h), flash wait states
// included, and each cycle is one of the current HCLK. Everything else is an event of some model:
// the board runs the core up to the earliest event and advances the models, which push what they
// drive along the lines the board wired (frames on PA2/PA3, the reset line on PA0, interrupt lines
// into the NVIC). The files: memory_map.h (where each block sits), wiring.cpp, time.cpp, bus.cpp,
// observation.cpp (events to observers), state.h (what a snapshot copies).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "board/analog.h"
#include "board/memory_map.h"
#include "board/observer.h"
#include "board/pins.h"
#include "board/state.h"
#include "core/time.h"
#include "cpu/cpu.h"
#include "cpu/elf_image.h"

namespace sim {

// The chip's USARTs besides USART2, each with a serial port of the host on its pins.
enum class UartPort : std::uint8_t { kUsart1, kUsart3 };

// Each model's own settings, filled directly by whoever builds the board (the CLI, the tests).
struct BoardConfig {
  Rcc::Config rcc{};        // crystal fitted, its frequency, oscillator timings
  Btm222::Config module{};  // silent, slow, boot time, terminal address
  // The baud rates of the host's serial ports on USART1 and USART3 (8N1).
  std::uint32_t usart1_port_baud = 115200;
  std::uint32_t usart3_port_baud = 115200;
  std::uint64_t seed = 1;  // SRAM contents at power-up
  bool fast_forward = true;
  std::vector<PinDrive> pins;  // levels held on pins from outside, from power-up on
  // The voltages on the ADC inputs at the start, by ADC12_INx channel (board/analog.h);
  // the others at 0 V.
  std::map<unsigned, double> analog_inputs;
  // SPI1 (bit 0) and SPI2 (bit 1) with MOSI wired to MISO.
  unsigned spi_loopback = 0;
};

struct BoardCounters {
  std::uint64_t instructions = 0;  // skipped idle ones included
  std::uint64_t skipped_instructions = 0;
  std::uint64_t cycles = 0;  // the core's clock cycles, skipped idle ones included
  std::uint64_t skipped_cycles = 0;
  Picos virtual_time = 0;
  std::uint64_t stack_high_water_bytes = 0;  // initial SP minus the lowest SP seen
  std::uint64_t rx_overruns = 0;
  std::uint64_t rx_noise_errors = 0;  // bytes USART2 received with NE (votes that disagreed)
  std::uint64_t faults = 0;
  std::uint64_t resets_software = 0;  // SYSRESETREQ
  std::uint64_t resets_iwdg = 0;
  std::uint64_t resets_wwdg = 0;
  std::uint64_t resets_standby = 0;  // Standby left by the WKUP pin or the RTC alarm
  Picos sleep_time = 0;              // the core asleep in Sleep mode
  Picos stop_time = 0;
  Picos standby_time = 0;
};

struct RegisterWrite {
  Picos at;
  std::uint64_t instruction;
  std::uint32_t address;
  std::uint32_t value;
  unsigned size;
  bool ignored;  // the peripheral's clock gate was off
};

// Every register write of the core, as the board's observers see it.
class WriteLog final : public BoardObserver {
 public:
  void on_register_access(const RegisterAccess& access) override {
    if (access.write) {
      writes_.push_back(
          {access.at, access.cycle, access.address, access.value, access.size, access.ignored});
    }
  }
  const std::vector<RegisterWrite>& writes() const { return writes_; }
  void clear() { writes_.clear(); }

 private:
  std::vector<RegisterWrite> writes_;
};

class Board final : private CpuBus, private CpuObserver {
 public:
  static constexpr unsigned kUsart2Exception = SystemControl::kFirstIrq + kUsart2Irq;

  // Raises ImageError for an image the board cannot run.
  explicit Board(const std::string& image_path, const BoardConfig& config = {});
  Board(const ElfImage& image, const BoardConfig& config = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on reset of everything: seeded SRAM, models in their reset state, time 0.
  void power_up();

  // What ends a run of the board; the first limit reached ends it, checked at every stop of
  // the core (each event of the models and each access with a side effect).
  struct RunLimits {
    Picos deadline = kNever;                         // virtual time
    std::uint64_t last_cycle = Cpu::kNoLimit;        // the core's cycle count
    std::uint64_t last_instruction = Cpu::kNoLimit;  // its instruction count
    const std::function<bool()>* done = nullptr;     // a condition of whoever runs the board
    bool observer_ends = true;                       // an observer's request_stop()
    bool call_return_ends = false;  // a call started with Cpu::begin_call has returned
    bool debug_stop_ends = false;   // the core stopped for the debugger
  };
  enum class RunEnd : std::uint8_t {
    kDone,
    kDeadline,
    kCycles,
    kInstructions,
    kObserver,
    kCallReturned,
    kDebugStop
  };
  RunEnd run(const RunLimits& limits);

  void run_until(Picos deadline);
  void run_for(Picos duration) { run_until(now() + duration); }
  // Runs until `done()` holds (checked at every stop of the core: each event and each access
  // with a side effect) or the deadline passes; returns whether it held.
  bool run_until(const std::function<bool()>& done, Picos deadline);
  // Runs exactly `instructions` more instructions.
  void run_instructions(std::uint64_t instructions);

  Picos now() const { return time_at(cpu_.cycles()); }
  std::uint32_t sysclk_hz() const { return state_.chip.rcc.sysclk_hz(); }
  std::uint32_t hclk_hz() const { return state_.hz; }  // the core's clock

  // The remote terminal asks for a connection; false when the module refuses.
  bool connect_terminal();
  void disconnect_terminal();
  void terminal_send(std::string_view bytes);

  // A byte as if its frame's stop bit were sampled by USART2 right now.
  void receive_on_usart2_now(std::uint8_t byte);

  Cpu& cpu() { return cpu_; }
  const Cpu& cpu() const { return cpu_; }
  const ElfImage& image() const { return image_; }
  const Rcc& rcc() const { return state_.chip.rcc; }
  const FlashInterface& flash_interface() const { return state_.chip.flash; }
  const Gpio& gpio(Port port) const;
  const Afio& afio() const { return state_.chip.afio; }
  const Usart& usart2() const { return state_.chip.usart2; }
  const Usart& usart1() const { return state_.chip.usart1; }
  const Usart& usart3() const { return state_.chip.usart3; }
  // The host's serial port on USART1 or USART3: what it received, and bytes typed into it.
  const SerialPort& serial_port(UartPort port) const;
  void serial_port_send(UartPort port, std::string_view bytes);
  const Dma& dma1() const { return state_.chip.dma1; }
  const Btm222& module() const { return state_.module; }
  const Terminal& terminal() const { return state_.terminal; }
  const BoardConfig& config() const { return config_; }

  bool pin_level(Port port, unsigned pin) const { return gpio(port).pin_level(pin); }
  // Something outside the chip holds a pin at `level` from now on (a button, a generator); the
  // pin reads it where its own output does not drive it, and its edges reach EXTI and the timers
  // now. Returns why it cannot, for a pin nothing outside may drive, else an empty text.
  std::string drive_pin(PinName pin, bool level);
  // Lets go of the pin: its pull and its output decide its level again.
  void release_pin(PinName pin);
  std::uint8_t leds() const;  // bit n-1: LED n (PB n+7)

  // Something on the serial wires between USART2 and the module (a fault injector): it may
  // change a frame on its way or swallow it. Observers see the frame as it was sent.
  class WireTap {
   public:
    virtual ~WireTap() = default;
    virtual bool pass(Direction direction, Frame& frame) = 0;  // false: the frame is lost
  };
  void set_wire_tap(WireTap* tap) { wire_tap_ = tap; }
  // Holds the module's reset input low whatever PA0 drives: the module resetting itself.
  void hold_module_reset(bool hold);
  // The module's faults while it runs (see Btm222::set_at_error and set_baud).
  void set_module_faults(bool at_error, std::uint32_t baud) {
    state_.module.set_at_error(at_error);
    state_.module.set_baud(baud);
  }

  void add_observer(BoardObserver* observer) { observers_.push_back(observer); }
  void remove_observer(BoardObserver* observer);
  // From an observer's callback: the run under way (run_until, run_instructions) ends at the
  // core's next block boundary, as if its deadline had come.
  void request_stop();

  BoardCounters counters() const;
  // The faults since power-up: the first kKeptFaults - 1 and the latest (back()), so that a
  // firmware faulting all the time does not fill the host's memory; fault_count() counts all.
  static constexpr std::size_t kKeptFaults = 256;
  const std::vector<BoardFault>& faults() const { return state_.faults; }
  std::uint64_t fault_count() const { return state_.fault_count; }
  // Peripheral addresses no model answers that the firmware touched (each reported once):
  // outside every block of the memory map, or a hole inside one.
  const std::set<std::uint32_t>& unmodelled() const { return state_.unmodelled; }

  // The write log is an observer like any other: a replay tells it nothing either.
  void set_write_log(bool enabled) {
    remove_observer(&write_log_);
    if (enabled) add_observer(&write_log_);
  }
  const std::vector<RegisterWrite>& write_log() const { return write_log_.writes(); }
  void clear_write_log() { write_log_.clear(); }

  // For a debugger (board_debug.cpp). A register as a read would give it, without the
  // read's side effects (a DR read clears no RXNE); nothing for an address with no model.
  std::optional<std::uint32_t> peek_register(std::uint32_t address, unsigned size) const;
  // A register written as the core would write it (side effects included); false for an
  // address with no model.
  bool poke_register(std::uint32_t address, std::uint32_t value, unsigned size);
  // Flash (either alias) reprogrammed in place, as a programmer does; false outside it.
  bool program_flash(std::uint32_t address, const void* data, std::uint32_t size);
  // The main flash (FlashInterface::kFlashSize bytes) and the option bytes replaced, as a
  // board that kept them while switched off; then a power-up.
  void load_nonvolatile(const std::uint8_t* flash, const std::uint8_t* option_bytes);
  // Runs until the core's cycle count is `cycle` or the core stops for the debugger.
  void run_to_cycle(std::uint64_t cycle);
  // Exchanges the observers with `observers`: a replay of time already seen tells no one.
  void swap_observers(std::vector<BoardObserver*>& observers) { observers_.swap(observers); }
  // The voltage on an analog input pin, as both ADCs see it from now on.
  void set_analog_input(const AnalogPin& pin, double volts);
  const Adc& adc(unsigned index) const { return index == 2 ? state_.chip.adc2 : state_.chip.adc1; }
  // Whether the crystal starts, from the next power-up on.
  void set_crystal(bool starts) { config_.rcc.crystal = starts; }

  struct Snapshot;
  Snapshot snapshot() const;
  void restore(const Snapshot& snapshot);

 private:
  std::uint32_t bus_read(std::uint32_t address, unsigned size, std::uint64_t cycles) override;
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned size,
                 std::uint64_t cycles) override;
  bool flash_write(std::uint32_t address, std::uint32_t value, unsigned size,
                   std::uint64_t cycles) override;
  // flash_memory.cpp: what the flash interface's operation does to the arrays.
  void apply_flash_operation(const FlashInterface::Operation& operation);
  // The option bytes, from the core's copy of their page, into the flash interface.
  void load_option_bytes();
  // A register access as the bus makes it, at an address of the peripherals themselves.
  std::uint32_t register_read(std::uint32_t address, unsigned size, std::uint64_t cycles);
  void register_write(std::uint32_t address, std::uint32_t value, unsigned size,
                      std::uint64_t cycles);
  void on_exception_entry(unsigned exception, bool tail_chained, std::uint64_t cycle) override;
  void on_exception_return(unsigned exception, std::uint64_t cycle) override;
  void on_fault(const CpuFault& fault) override;
  // Hands one event to every observer, in the order they were added.
  template <typename... Params, typename... Args>
  void tell(void (BoardObserver::*event)(Params...), const Args&... args) const {
    for (BoardObserver* o : observers_) (o->*event)(args...);
  }

  Device* device_at(std::uint32_t address, std::uint32_t& offset, bool& gated_off, bool write,
                    Picos t);
  void report_unmodelled(std::uint32_t address, const BlockWiring* row, bool write, Picos t);
  // The model of a memory-map row, from the board's table of devices.
  Device& device(const BlockWiring& row) { return *devices_[&row - kMemoryMap]; }
  const Device& device(const BlockWiring& row) const { return *devices_[&row - kMemoryMap]; }
  bool clocked(const BlockWiring& row) const;
  bool held_in_reset(const BlockWiring& row) const;
  std::uint32_t clock_hz(ClockInput clock) const;
  Picos time_at(std::uint64_t cycles) const;
  std::uint64_t cycles_at(Picos t) const;
  Picos earliest_event() const;
  Picos hidden_event() const;
  Picos next_visible_event() const;
  Picos next_stop() const;
  // Every model brought to `t`: the module's and the terminal's events each at its own time,
  // then one pass of all models at `t` (advance_models, each model's Device::advance).
  void advance_to(Picos t, std::uint64_t cycles);
  void advance_models(Picos t, std::uint64_t cycles);
  void connect_lines();
  bool irq_level(unsigned irq) const;
  // analog.cpp: the ADCs' dual-mode links and their inputs from the pins.
  void connect_adcs();
  void drive_lines(Picos t);
  void set_backup_access(bool allowed);
  void usart_sent(const Frame& frame);
  void module_sent(const Frame& frame);
  // USART1 and USART3 with their host ports, on the pins AFIO's remap gives them.
  struct UartPins {
    Port port;
    unsigned tx;
    unsigned rx;
  };
  UartPins uart_pins(UartPort port) const;
  Usart& usart(UartPort port);
  SerialPort& port_model(UartPort port);
  void uart_sent(UartPort port, const Frame& frame);
  void serial_port_sent(UartPort port, const Frame& frame);
  void end_run_earlier();
  // dma.cpp: DMA1's master port on the bus matrix and the blocks' request lines into it.
  void connect_dma();
  void drive_dma_requests(Picos t);
  void dma_access(DmaAccess& access);
  // timers.cpp: the timers' channels on the pins AFIO's remap gives them.
  void connect_timer_outputs();
  void route_timer_pins(Picos t);
  void feed_timer_inputs(unsigned port, std::uint16_t changed, std::uint16_t levels, Picos t);
  void feed_exti_lines(unsigned port, std::uint16_t changed, std::uint16_t levels, Picos t);
  void select_exti_pins(Picos t);
  // Ports C, D and E: their pins' changes reported, and taken by the timers and EXTI.
  void port_changed(unsigned port, std::uint16_t levels, Picos t);
  std::uint64_t cde_levels() const {
    return state_.pins_cde[0] | std::uint64_t{state_.pins_cde[1]} << 16 |
           std::uint64_t{state_.pins_cde[2]} << 32;
  }
  void port_a_changed(std::uint16_t levels, Picos t);
  Gpio& port_model(Port port);
  void port_levels_changed(Port port, Picos t);
  void port_b_changed(std::uint16_t levels, Picos t);
  void update_clocks(Picos t, std::uint64_t cycles);
  // Each block given the frequency of the clock it runs on: those that changed, or all.
  void hand_clocks(Picos t, bool all);
  // The blocks whose bit in APBxRSTR is set go to their reset state.
  void reset_held_blocks(Picos t);
  void report(BoardFault fault);
  void system_reset(ResetKind cause);
  // After a run of the core: the reset SYSRESETREQ or a watchdog asked for.
  void take_reset_request();
  // A watchdog's reset: taken at the core's next stop, right after the store that caused it.
  void request_reset(ResetKind cause);
  // power.cpp: Stop and Standby as the core sleeps with SLEEPDEEP, and their wake-ups.
  void enter_low_power(Picos t);
  void leave_low_power(Picos t);
  void account_sleep(std::uint64_t cycles);
  // The chip's blocks reset by `by` in their reset state, and the board's fixed levels on
  // port A.
  void reset_chip_peripherals(ResetBy by);

  ElfImage image_;
  BoardConfig config_;
  Cpu cpu_;
  BoardState state_;
  // The board's table of devices: the model of each memory-map row, in the map's order.
  std::array<Device*, kBlockCount> devices_{};
  // Those with events of their own in time, in the memory map's order.
  std::array<Device*, kTimedBlockCount> timed_devices_{};
  // The RCC's clocks or the flash wait states changed since the board last took them.
  bool clocks_changed_ = false;

  // The time the core's current run ends at, or the event it was set for: a read that brings
  // an event before it ends the run at the read's block end, so that the target is set anew.
  Picos run_end_ = 0;
  bool stop_requested_ = false;

  WriteLog write_log_;
  std::vector<BoardObserver*> observers_;
  WireTap* wire_tap_ = nullptr;
  bool module_reset_held_ = false;
};

struct Board::Snapshot {
  Cpu::Snapshot cpu;
  BoardState state;

  // The memory the snapshot holds, its members' buffers included.
  std::size_t bytes() const;
};

}  // namespace sim
