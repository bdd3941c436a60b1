// The board's monitor commands, and the descriptions GDB reads of the target.
#include <sstream>

#include "gdb/packet.h"
#include "gdb/target.h"
#include "gdb/target_parts.h"

namespace sim::gdb {
namespace {

std::string hex32_padded(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Monitor commands

namespace {

std::string leds_line(std::uint8_t leds) {
  std::string line;
  for (int led = 0; led < 8; ++led) line += (leds >> led) & 1 ? "\u25cf" : "\u25cb";
  return line;
}

void decode_bits(std::ostringstream& out, std::uint32_t value,
                 std::initializer_list<std::pair<int, const char*>> bits) {
  for (const auto& [bit, name] : bits) {
    if ((value >> bit) & 1u) out << " " << name;
  }
}

}  // namespace

std::string BoardTarget::monitor(std::string_view command) {
  std::string text(command);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  const auto space = text.find(' ');
  const std::string word = text.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
  std::ostringstream out;
  if (word == "help" || word.empty()) {
    out << "reset [halt]      power-on reset; the board halts at the reset vector\n"
           "leds              the eight LEDs, LED 1 first\n"
           "send TEXT         the remote terminal types TEXT and Enter once it is connected\n"
           "crystal on|off    whether the crystal starts, from the next reset\n"
           "analog PIN VOLTS  an ADC input pin's voltage from now on (analog PA1 1.65)\n"
           "step-irq on|off   whether steps go into interrupt handlers (off)\n"
           "stats             the board's counters\n"
           "time              virtual time and cycles\n"
           "fault             the fault status registers, decoded\n"
           "history           the snapshots kept for reverse execution\n"
           "help              this list\n";
  } else if (word == "reset" && (rest.empty() || rest == "halt")) {
    reset();
    out << "board reset; halted at " << hex32_padded(board_.cpu().pc()) << "\n";
  } else if (word == "leds" && rest.empty()) {
    out << leds_line(board_.leds()) << "\n";
  } else if (word == "send" && !rest.empty()) {
    if (session_ == nullptr) {
      out << "send: no remote terminal in this session\n";
    } else {
      session_->send_line(rest);
      out << "the terminal types '" << rest << "' once it is connected and the board runs\n";
    }
  } else if (word == "crystal" && (rest == "on" || rest == "off")) {
    board_.set_crystal(rest == "on");
    out << "crystal " << rest << " from the next reset\n";
  } else if (word == "analog" && !rest.empty()) {
    const auto gap = rest.find_first_of(" =");
    const std::string name = rest.substr(0, gap);
    const std::string volts_text = gap == std::string::npos ? "" : rest.substr(gap + 1);
    const auto pin = analog_pin(name);
    const auto volts = parse_analog_volts(volts_text);
    if (!pin) {
      out << "analog: " << analog_pin_error(name) << "\n";
    } else if (!volts) {
      out << "analog: " << analog_volts_error(volts_text) << "\n";
    } else {
      board_.set_analog_input(*pin, *volts);
      out << name << " at " << volts_text << " V (ADC input " << pin->channel << ")\n";
    }
  } else if (word == "step-irq" && (rest == "on" || rest == "off")) {
    step_irq_ = rest == "on";
    out << "steps " << (step_irq_ ? "go into" : "pass over") << " interrupt handlers\n";
  } else if (word == "stats" && rest.empty()) {
    if (session_ != nullptr) {
      out << session_->stats();
    } else {
      const BoardCounters c = board_.counters();
      out << "instructions: " << c.instructions
          << "\nstack_high_water_bytes: " << c.stack_high_water_bytes << "\nfaults: " << c.faults
          << "\n";
    }
  } else if (word == "time" && rest.empty()) {
    const Picos t = board_.now();
    char line[128];
    std::snprintf(line, sizeof line, "%llu.%012llu s, %llu cycles at %u Hz\n",
                  static_cast<unsigned long long>(t / kPicosPerSecond),
                  static_cast<unsigned long long>(t % kPicosPerSecond),
                  static_cast<unsigned long long>(board_.cpu().cycles()), board_.sysclk_hz());
    out << line;
  } else if (word == "fault" && rest.empty()) {
    const auto reg = [&](std::uint32_t offset) {
      return board_.peek_register(SystemControl::kBase + offset, 4).value_or(0);
    };
    const std::uint32_t cfsr = reg(SystemControl::kCfsr);
    const std::uint32_t hfsr = reg(SystemControl::kHfsr);
    out << "CFSR  " << hex32_padded(cfsr);
    decode_bits(out, cfsr,
                {{0, "IACCVIOL"},
                 {1, "DACCVIOL"},
                 {3, "MUNSTKERR"},
                 {4, "MSTKERR"},
                 {7, "MMARVALID"},
                 {8, "IBUSERR"},
                 {9, "PRECISERR"},
                 {10, "IMPRECISERR"},
                 {11, "UNSTKERR"},
                 {12, "STKERR"},
                 {15, "BFARVALID"},
                 {16, "UNDEFINSTR"},
                 {17, "INVSTATE"},
                 {18, "INVPC"},
                 {19, "NOCP"},
                 {24, "UNALIGNED"},
                 {25, "DIVBYZERO"}});
    out << "\nHFSR  " << hex32_padded(hfsr);
    decode_bits(out, hfsr, {{1, "VECTTBL"}, {30, "FORCED"}, {31, "DEBUGEVT"}});
    out << "\nMMFAR " << hex32_padded(reg(SystemControl::kMmfar)) << "\nBFAR  "
        << hex32_padded(reg(SystemControl::kBfar)) << "\n";
    const auto& faults = board_.cpu().faults();
    if (faults.empty()) {
      out << "no fault since power-up\n";
    } else {
      out << "last fault: " << faults.back().describe() << " ("
          << board_.image().describe(faults.back().pc) << ")\n";
    }
  } else if (word == "history" && rest.empty()) {
    const HistoryStats h = history();
    out << h.snapshots << " snapshots, " << h.bytes << " of " << h.limit
        << " bytes; reverse execution reaches back to cycle " << h.oldest_cycle << "\n";
  } else {
    out << "unknown monitor command '" << text << "'; 'monitor help' lists them\n";
  }
  return out.str();
}

// ---------------------------------------------------------------------------------------
// Descriptions

std::string target_xml() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n"
      "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
  for (int r = 0; r <= 12; ++r) {
    xml += "<reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" regnum=\"" + std::to_string(r) +
           "\"/>\n";
  }
  xml +=
      "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
      "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
      "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
      "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
      "</feature>\n"
      "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
      "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\"/>\n"
      "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\"/>\n"
      "</feature>\n"
      "<feature name=\"org.quorel.cortex-m3.masks\">\n"
      "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
      "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
      "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
      "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
      "</feature>\n"
      "</target>\n";
  return xml;
}

std::string memory_map_xml() {
  char xml[1024];
  std::snprintf(xml, sizeof xml,
                "<?xml version=\"1.0\"?>\n"
                "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                "<memory-map>\n"
                "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">"
                "<property name=\"blocksize\">0x400</property></memory>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "<memory type=\"rom\" start=\"0x%x\" length=\"0x%x\"/>\n"
                "</memory-map>\n",
                Cpu::kFlashBase, Cpu::kFlashSize, Cpu::kRamBase, Cpu::kRamSize, Cpu::kRamAliasBase,
                Cpu::kRamAliasSize, Cpu::kPeripheralBase, Cpu::kPeripheralSize,
                Cpu::kPeripheralAliasBase, Cpu::kPeripheralAliasSize, kPrivateBusBase,
                kPrivateBusSize, kSystemMemoryBase, kSystemMemorySize);
  return xml;
}

}  // namespace sim::gdb
