#include "harness/harness.h"

#include <cstring>
#include <stdexcept>

namespace sim {

std::string Harness::firmware_image() {
  return std::string(QUOREL_FIRMWARE_DIR) + "/quorel.elf";
}

std::string Harness::test_image(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

Harness::Harness(const std::string& image, const BoardConfig& config)
    : image_path_(image),
      image_(std::make_unique<ElfImage>(
          load_elf(image, Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize))) {
  power_up(config);
}

void Harness::power_up(const BoardConfig& config) {
  board_ = std::make_unique<Board>(*image_, config);
  taken_ = 0;
}

bool Harness::boot_to_service_loop(Picos deadline) {
  // The prologue's last step is the module's reset pulse: PA0 low after the second AT
  // command, then released.
  bool pulsed = false;
  bool low = false;
  const bool done = board_->run_until(
      [&] {
        const bool level = board_->pin_level(Port::kA, 0);
        if (board_->module().at_log().size() >= 2 && !level) low = true;
        if (low && level) pulsed = true;
        return pulsed;
      },
      deadline);
  if (!done) return false;
  board_->run_for(kPicosPerMilli);
  return true;
}

bool Harness::connect_terminal() {
  return board_->connect_terminal();
}

void Harness::disconnect_terminal() {
  board_->disconnect_terminal();
}

void Harness::type(std::string_view text) {
  board_->terminal_send(text);
}

std::string Harness::take_received() {
  const auto& received = board_->terminal().received();
  std::string out;
  for (std::size_t i = taken_; i < received.size(); ++i)
    out.push_back(static_cast<char>(received[i].data));
  taken_ = received.size();
  return out;
}

std::string Harness::wait_for_reply(Picos timeout, Picos quiet) {
  const Picos deadline = board_->now() + timeout;
  const Terminal& terminal = board_->terminal();
  // Wait for a first byte, then until no byte has come for `quiet`.
  board_->run_until([&] { return terminal.received().size() > taken_; }, deadline);
  while (board_->now() < deadline) {
    const std::size_t seen = terminal.received().size();
    board_->run_until([&] { return terminal.received().size() > seen; },
                      std::min(deadline, board_->now() + quiet));
    if (terminal.received().size() == seen) break;
  }
  return take_received();
}

std::uint32_t Harness::address(const std::string& symbol) const {
  return board_->image().symbol(symbol).address;
}

namespace {

template <typename T>
T read_value(const Cpu& cpu, std::uint32_t address, const std::string& symbol) {
  T value{};
  if (!cpu.read_memory(address, &value, sizeof value)) {
    throw std::runtime_error("symbol " + symbol + " is outside flash and RAM");
  }
  return value;
}

template <typename T>
void write_value(Cpu& cpu, std::uint32_t address, T value, const std::string& symbol) {
  if (!cpu.write_memory(address, &value, sizeof value)) {
    throw std::runtime_error("symbol " + symbol + " is outside flash and RAM");
  }
}

}  // namespace

std::uint8_t Harness::u8(const std::string& symbol, std::uint32_t index) const {
  return read_value<std::uint8_t>(board_->cpu(), address(symbol) + index, symbol);
}
std::uint16_t Harness::u16(const std::string& symbol, std::uint32_t index) const {
  return read_value<std::uint16_t>(board_->cpu(), address(symbol) + 2 * index, symbol);
}
std::uint32_t Harness::u32(const std::string& symbol, std::uint32_t index) const {
  return read_value<std::uint32_t>(board_->cpu(), address(symbol) + 4 * index, symbol);
}

std::vector<std::uint8_t> Harness::bytes(const std::string& symbol, std::uint32_t count) const {
  std::vector<std::uint8_t> out(count);
  if (!board_->cpu().read_memory(address(symbol), out.data(), count)) {
    throw std::runtime_error("symbol " + symbol + " is outside flash and RAM");
  }
  return out;
}

std::string Harness::text(const std::string& symbol, std::uint32_t count) const {
  const auto raw = bytes(symbol, count);
  return std::string(raw.begin(), raw.end());
}

void Harness::set_u8(const std::string& symbol, std::uint8_t value, std::uint32_t index) {
  write_value(board_->cpu(), address(symbol) + index, value, symbol);
}
void Harness::set_u16(const std::string& symbol, std::uint16_t value, std::uint32_t index) {
  write_value(board_->cpu(), address(symbol) + 2 * index, value, symbol);
}
void Harness::set_u32(const std::string& symbol, std::uint32_t value, std::uint32_t index) {
  write_value(board_->cpu(), address(symbol) + 4 * index, value, symbol);
}
void Harness::set_bytes(const std::string& symbol, const std::vector<std::uint8_t>& value) {
  if (!board_->cpu().write_memory(address(symbol), value.data(),
                                  static_cast<std::uint32_t>(value.size()))) {
    throw std::runtime_error("symbol " + symbol + " is outside flash and RAM");
  }
}

std::uint32_t Harness::call(const std::string& routine, const std::vector<std::uint32_t>& arguments,
                            Picos timeout) {
  Cpu& cpu = board_->cpu();
  cpu.begin_call(address(routine), arguments);
  if (!board_->run_until([&] { return cpu.call_returned(); }, board_->now() + timeout)) {
    cpu.end_call();
    throw std::runtime_error(routine + " did not return within the time allowed");
  }
  return cpu.end_call();
}

void Harness::receive_interrupt_after(std::uint64_t k, std::uint8_t byte) {
  board_->run_instructions(k);
  board_->receive_on_usart2_now(byte);
}

std::vector<RegisterWrite> Harness::writes_to(std::uint32_t base, std::uint32_t size) const {
  std::vector<RegisterWrite> out;
  for (const RegisterWrite& write : board_->write_log()) {
    if (write.address >= base && write.address - base < size) out.push_back(write);
  }
  return out;
}

}  // namespace sim
