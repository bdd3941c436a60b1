// A Cpu running one of the tiny test images on a bus whose words at 0x4000_0000 + 4n drive
// interrupt line n, and whose word at 0x4000_0100 reads as `bus_word`.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cpu/cpu.h"

namespace sim::testing {

inline std::string tiny_image_path(const std::string& name) {
  return std::string(QUOREL_FIRMWARE_DIR) + "/tests/images/" + name + ".elf";
}

class LineBus : public CpuBus {
 public:
  std::uint32_t bus_read(std::uint32_t address, unsigned, std::uint64_t) override {
    if (address == 0x4000'0100) return bus_word;
    return 0;
  }
  void bus_write(std::uint32_t address, std::uint32_t value, unsigned, std::uint64_t) override {
    const std::uint32_t line = (address - Cpu::kPeripheralBase) / 4;
    if (line < SystemControl::kIrqs) cpu->set_irq_line(line, (value & 1u) != 0);
  }
  Cpu* cpu = nullptr;
  std::uint32_t bus_word = 0;
};

struct EntryLog : CpuObserver {
  struct Entry {
    unsigned exception;
    bool tail_chained;
    std::uint64_t cycle;
    bool operator==(const Entry&) const = default;
  };
  void on_exception_entry(unsigned exception, bool tail_chained, std::uint64_t cycle) override {
    entries.push_back({exception, tail_chained, cycle});
  }
  std::vector<Entry> entries;
};

class TinyRig {
 public:
  explicit TinyRig(const std::string& name)
      : image_(load_elf(tiny_image_path(name), Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase,
                        Cpu::kRamSize)) {
    bus.cpu = &cpu;
    cpu.load(image_);
    cpu.power_up(1);
    cpu.set_observer(&entries);
    // Through the reset handler into main's loop.
    run_for(20'000);
    entries.entries.clear();
  }

  std::uint32_t address(const std::string& symbol) const { return image_.symbol(symbol).address; }

  void begin(const std::string& routine, const std::vector<std::uint32_t>& arguments = {}) {
    cpu.begin_call(address(routine), arguments);
  }
  // Runs to `target` cycles; this bus needs no service when an access asks to stop.
  StopReason run_to(std::uint64_t target) {
    StopReason reason = cpu.run(target);
    while (reason == StopReason::kBusRequest) reason = cpu.run(target);
    return reason;
  }
  StopReason run_for(std::uint64_t cycles) { return run_to(cpu.cycles() + cycles); }
  // Runs exactly `k` more instructions (unless the core sleeps or locks up first).
  StopReason run_instructions(std::uint64_t k) {
    const std::uint64_t until = cpu.instructions() + k;
    const std::uint64_t latest = cpu.cycles() + 64 * (k + 1);
    StopReason reason = cpu.run(latest, until);
    while (reason == StopReason::kBusRequest) reason = cpu.run(latest, until);
    return reason;
  }

  // Runs until the routine returns (failing the test if it does not within `limit` cycles).
  std::uint32_t finish(std::uint64_t limit = 1'000'000) {
    const StopReason reason = run_for(limit);
    EXPECT_EQ(reason, StopReason::kReturned) << "the routine did not return";
    return cpu.end_call();
  }
  std::uint32_t call(const std::string& routine, const std::vector<std::uint32_t>& arguments = {}) {
    begin(routine, arguments);
    return finish();
  }

  std::uint32_t word(const std::string& symbol, std::uint32_t index = 0) const {
    return cpu.read_word(address(symbol) + 4 * index).value();
  }
  void set_word(const std::string& symbol, std::uint32_t value) {
    cpu.write_memory(address(symbol), &value, 4);
  }
  std::vector<std::uint32_t> log() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < word("g_log_count"); ++i) out.push_back(word("g_log", i));
    return out;
  }

  LineBus bus;
  Cpu cpu{bus};
  EntryLog entries;

 private:
  ElfImage image_;
};

}  // namespace sim::testing
