// Test steps on the simulated board, for GoogleTest.
//
//   sim::Harness board;                      // build/firmware/quorel.elf, crystal fitted
//   board.power_up({.crystal = false});      // or change the board first (module options...)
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
// Everything runs in virtual time: a test's outcome never depends on the machine's speed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"

namespace sim {

class Harness {
 public:
  // build/firmware/quorel.elf of the firmware preset.
  static std::string firmware_image();
  // One of the tiny images in build/firmware/tests/images.
  static std::string test_image(const std::string& name);

  explicit Harness(const std::string& image = firmware_image(), const BoardConfig& config = {});

  // A fresh board from the same image: power-on with new options.
  void power_up(const BoardConfig& config = {});
  // Runs through the bring-up: both AT commands sent, the module's reset pulse on PA0 over,
  // and 1 ms more. False if that does not happen within `deadline` of virtual time.
  bool boot_to_service_loop(Picos deadline = 2 * kPicosPerSecond);

  bool connect_terminal();
  void disconnect_terminal();
  void type(std::string_view text);  // paced at the link's 19200 baud
  void type_line(std::string_view line) { type(std::string(line) + "\r\n"); }
  // The bytes the terminal received since the last call once the link has been quiet for
  // `quiet` (the reply is over), or whatever came within `timeout`.
  std::string wait_for_reply(Picos timeout = kPicosPerSecond, Picos quiet = 5 * kPicosPerMilli);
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
  const std::vector<BoardFault>& faults() const { return board_->faults(); }

  // Register writes, from now on, with their times; writes_to() those in one block
  // (kRccBase, kGpioaBase, kUsart2Base, ...).
  void log_writes(bool enabled = true) { board_->set_write_log(enabled); }
  std::vector<RegisterWrite> writes_to(std::uint32_t base, std::uint32_t size = 0x400) const;

  Board& board() { return *board_; }
  const Board& board() const { return *board_; }

 private:
  std::string image_path_;
  std::unique_ptr<ElfImage> image_;
  std::unique_ptr<Board> board_;
  std::size_t taken_ = 0;  // terminal bytes already handed to the test
};

}  // namespace sim
