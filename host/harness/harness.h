// The one way to drive the simulated board from code: the CLI's sessions, the bench and the
// tests all go through it.
//
//   sim::Harness board;                      // build/firmware/quorel.elf, crystal fitted
//   board.power_up({.rcc = {.crystal = false}});  // or change the board first (module...)
//   ASSERT_TRUE(board.boot_to_service_loop());
//   board.connect_terminal();
//   board.wait_for_reply();                  // the help text the CONNECT line draws
//   board.type_line("led_3_on");             // "led_3_on\r\n" at 19200 baud
//   EXPECT_EQ(board.wait_for_reply(), "OK\r\n");
//   EXPECT_TRUE(board.led(3));
//
// Firmware internals by symbol: u8/u16/u32/bytes and set_*, call("SendDataToBTM222",
// {address}) for a routine's R0, receive_interrupt_after(k, byte) to have USART2's receive
// interrupt taken exactly after k more instructions with `byte` in DR, counters(), and
// writes_to(base) for the register writes one peripheral saw (enable with log_writes()).
// A session watches the firmware for faults (firmware_fault(): a handler it never leaves, a
// lock-up), runs in slices that end where it must look (run_until_change()), and takes what
// happened on the wires and pins since its last look, the faults taken among it
// (record_events(), take_events()).
// Everything runs in virtual time: a test's outcome never depends on the machine's speed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "cpu/exception_names.h"

namespace sim {

struct PinChange {
  Picos at;
  unsigned pin;  // of port A: 0, 2 or 3
  bool level;
};

struct LedChange {
  Picos at;
  int led;  // 1 to 8
  bool on;
};

struct InterruptEntry {
  Picos at;
  unsigned exception;  // 16 + IRQ for peripheral interrupts
};

// A processor fault the core took into a handler, which may recover from it.
struct TakenFault {
  Picos at;
  unsigned exception;   // the handler's (HardFault...), 0 while its entry is not seen
  std::string message;  // the fault and the faulting instruction (BoardFault::message)

  // "HardFault taken: undefined instruction at pc 0x8000548, ...": what the CLI's note says.
  std::string describe() const;
};

// What happened since the last take_events().
struct BoardEvents {
  std::vector<Frame> to_module;    // PA2, started by USART2
  std::vector<Frame> from_module;  // PA3, started by the module
  std::vector<Terminal::TimedByte> terminal_sent;
  std::vector<Terminal::TimedByte> terminal_received;
  std::vector<PinChange> port_a;  // static levels of PA0, PA2 and PA3
  std::vector<LedChange> leds;
  std::vector<InterruptEntry> interrupts;
  std::vector<std::pair<Picos, bool>> connection;  // connected or not, when it changed
  std::vector<UnmodelledAccess> unmodelled;        // first accesses to unmodelled peripherals
  std::vector<TakenFault> faults;
  std::vector<std::pair<Picos, ResetKind>> resets;  // chip resets (not power-ups)
};

class Harness {
 public:
  // build/firmware/quorel.elf of the firmware preset.
  static std::string firmware_image();
  // One of the tiny images in build/firmware/tests/images.
  static std::string test_image(const std::string& name);

  // Loads the image; raises ImageError (host/cpu/elf_image.h) for one the board cannot run.
  explicit Harness(const std::string& image = firmware_image(), const BoardConfig& config = {});
  explicit Harness(const ElfImage& image, const BoardConfig& config = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // A fresh board from the same image: power-on with new options. The flash and the option
  // bytes keep what was programmed, as the chip's do.
  void power_up(const BoardConfig& config = {});
  // The same board switched off and on: its settings and its observers stay, time starts at 0.
  void power_cycle();
  // The chip's reset as SYSRESETREQ makes it, taken at the board's next stop: the module and
  // its link keep their state. A firmware that had stopped for good runs again.
  void reset_chip();
  // Runs until the bring-up has sent both AT commands and the module's reset pulse on PA0 is
  // over. False if that does not happen within `deadline` of virtual time.
  bool run_to_reset_pulse_end(Picos deadline = 2 * kPicosPerSecond);
  // The same and 1 ms more: the firmware is in its service loop.
  bool boot_to_service_loop(Picos deadline = 2 * kPicosPerSecond);

  // The remote terminal asks the module for a connection; false when it refuses.
  bool connect_terminal();
  void disconnect_terminal();
  bool connected() const { return board_->module().connected(); }
  // The module has booted and has nothing of its own left to answer or send.
  bool module_ready() const;
  Picos byte_time() const { return board_->terminal().byte_time(); }
  void type(std::string_view text);  // paced at the link's 19200 baud
  void type_line(std::string_view line) { type(std::string(line) + "\r\n"); }
  // The bytes the terminal received since the last call once the link has been quiet for
  // `quiet` (the reply is over), or whatever came within `timeout`.
  std::string wait_for_reply(Picos timeout = kPicosPerSecond, Picos quiet = 5 * kPicosPerMilli);
  // Waits until the terminal has received `count` more bytes, or for `timeout`; gives the
  // bytes received since the last call, however many came.
  std::string wait_for_bytes(std::size_t count, Picos timeout = kPicosPerSecond);
  // Everything the terminal received since the last wait_for_reply()/take_received().
  std::string take_received();

  void run_for(Picos duration) { board_->run_for(duration); }
  void run_until(Picos deadline) { board_->run_until(deadline); }
  bool run_until(const std::function<bool()>& done, Picos deadline) {
    return board_->run_until(done, deadline);
  }
  Picos now() const { return board_->now(); }

  bool led(int n) const { return (board_->leds() >> (n - 1)) & 1u; }  // LED 1 to 8
  std::uint8_t leds() const { return board_->leds(); }
  bool pin(Port port, unsigned pin) const { return board_->pin_level(port, pin); }

  // Firmware variables by symbol name (`index` counts elements of the type).
  std::uint32_t address(const std::string& symbol) const;
  std::uint8_t u8(const std::string& symbol, std::uint32_t index = 0) const;
  std::uint16_t u16(const std::string& symbol, std::uint32_t index = 0) const;
  std::uint32_t u32(const std::string& symbol, std::uint32_t index = 0) const;
  std::vector<std::uint8_t> bytes(const std::string& symbol, std::uint32_t count) const;
  std::string text(const std::string& symbol, std::uint32_t count) const;
  void set_u8(const std::string& symbol, std::uint8_t value, std::uint32_t index = 0);
  void set_u16(const std::string& symbol, std::uint16_t value, std::uint32_t index = 0);
  void set_u32(const std::string& symbol, std::uint32_t value, std::uint32_t index = 0);
  void set_bytes(const std::string& symbol, const std::vector<std::uint8_t>& value);

  // Runs a firmware routine with up to four arguments in Thread mode (the board keeps
  // running: interrupts are taken as usual) and gives its R0; the core's registers are put
  // back afterwards. Throws std::runtime_error if it has not returned within `timeout`.
  std::uint32_t call(const std::string& routine, const std::vector<std::uint32_t>& arguments = {},
                     Picos timeout = kPicosPerSecond);

  // Runs exactly k more instructions, then lets USART2 receive `byte`: with the receive
  // interrupt enabled, its handler is entered before instruction k + 1.
  void receive_interrupt_after(std::uint64_t k, std::uint8_t byte);
  void run_instructions(std::uint64_t k) { board_->run_instructions(k); }

  BoardCounters counters() const { return board_->counters(); }
  // The first access to each peripheral no model answers, since power-up (see
  // UnmodelledAccess): what the firmware relied on that the board cannot show.
  const std::vector<UnmodelledAccess>& unmodelled() const { return unmodelled_; }
  const std::vector<BoardFault>& faults() const { return board_->faults(); }

  // Register writes, from now on, with their times; writes_to() those in one block
  // (kRccBase, kGpioaBase, kUsart2Base, ...).
  void log_writes(bool enabled = true) { board_->set_write_log(enabled); }
  std::vector<RegisterWrite> writes_to(std::uint32_t base, std::uint32_t size = 0x400) const;

  // What stopped the firmware for good, as a message naming where the core went: the endless
  // loop of a fault handler or of the default handler (an interrupt with no handler of its
  // own), a lock-up, or a clock out of the chip's range. A fault handler that returns is no
  // such fault: the fault is among the events. One that returns into its fault, so that the
  // same instruction faults again with nothing run in between, is one after kStuckRepeats
  // times: the first is an event, the repeats are counted in the message. The loops are seen
  // by run_until_change().
  const std::optional<std::string>& firmware_fault() const { return fault_; }
  static constexpr std::uint64_t kStuckRepeats = 1000;
  // Runs until `until`, a fault taken, a firmware fault or a change of module_ready(),
  // whichever comes first.
  void run_until_change(Picos until);

  // From now on, what happened on the wires and pins is kept for take_events().
  void record_events() { recording_ = true; }
  BoardEvents take_events();

  Board& board() { return *board_; }
  const Board& board() const { return *board_; }

 private:
  // The session's events as the board reports them, kept for the test.
  class EventRecorder;

  // What the harness knows of a run, forgotten at power-up.
  void forget_run();

  // At a stop of the core: a fault or default handler whose loop it idled in, touching no
  // peripheral since the handler began or the last look, is one it never leaves (a handler
  // that polls a peripheral idles until its event, and may leave then).
  void watch_handler();
  // Counts a fault that came back as it was, with nothing run since its handler returned;
  // true for such a repeat, which is no new event.
  bool repeated(const CpuFault& fault);
  bool default_handler(unsigned exception) const;
  // The message for a fault that stops the firmware at once (the one just reported).
  std::string stopping_message(const BoardFault& fault) const;

  std::unique_ptr<ElfImage> image_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<EventRecorder> recorder_;
  std::size_t taken_ = 0;  // terminal bytes already handed to the test
  std::optional<std::string> fault_;
  std::uint64_t watched_cycles_ = 0;     // the core's cycles at watch_handler()'s last look
  std::uint64_t watched_skipped_ = 0;    // and the idle cycles it had skipped by then
  std::uint64_t register_accesses_ = 0;  // peripheral loads and stores since power-up
  std::uint64_t quiet_since_ = 0;        // their count at the last look, exception entry or return
  bool recording_ = false;
  BoardEvents events_;
  std::vector<UnmodelledAccess> unmodelled_;
  // The last processor fault, and how often in a row it came back with no instruction run
  // after its handler returned.
  struct Repeat {
    CpuFault fault;
    unsigned level;        // the exception it was taken from (0: Thread mode)
    unsigned handler = 0;  // the one it was taken into, once entered
    std::uint64_t times = 1;
  };
  std::optional<Repeat> repeat_;
  std::uint64_t returned_at_ = 0;  // instructions run by the last exception return
  bool ready_ = false;             // the module, at the last stop of run_until_change()
  bool was_connected_ = false;     // to notice the module dropping the link
};

}  // namespace sim
