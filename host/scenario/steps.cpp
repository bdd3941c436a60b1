#include "scenario/steps.h"

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "board/analog.h"
#include "scenario/pattern.h"
#include "scenario/yaml_values.h"

namespace sim {
namespace {

using namespace scenario_values;

// How each step is written, for a step given without the value it needs.
const std::map<std::string, std::string>& usage() {
  static const std::map<std::string, std::string> forms = {
      {"send", "send: TEXT"},
      {"raw", "raw: BYTES"},
      {"expect", "expect: TEXT, or expect: {regex: PATTERN}"},
      {"expect-bytes", "expect-bytes: BYTES"},
      {"expect-silence", "expect-silence: DURATION"},
      {"expect-leds", "expect-leds: \"00100000\""},
      {"expect-pin", "expect-pin: {PA0: 1}"},
      {"expect-clock", "expect-clock: 72MHz"},
      {"expect-fault", "expect-fault: TEXT"},
      {"wait", "wait: DURATION"},
      {"wait-leds", "wait-leds: \"00100000\""},
      {"wait-pin", "wait-pin: {PA0: 1}"},
      {"set-analog", "set-analog: {PA1: 1.65}"},
      {"crystal", "crystal: on"},
      {"link-faults", "link-faults: {bit-errors: RATE, wire: pa2|pa3|both, drop-bytes: RATE}"},
      {"module", "module: {at-error: on, baud-offset: PERCENT}"},
      {"include", "include: FILE"},
  };
  return forms;
}

// The steps that wait for something, and so take a `timeout:`.
bool waits(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::kExpect:
    case Step::Kind::kExpectBytes:
    case Step::Kind::kExpectFault:
    case Step::Kind::kConnect:
    case Step::Kind::kWaitLeds:
    case Step::Kind::kWaitPin:
      return true;
    default:
      return false;
  }
}

// A step of one word: `reset`, or `connect:` with nothing after it (so that `timeout:` can
// stand beside it). False for a word that is no such step.
bool word_step(const std::string& word, Step& step) {
  step.what = word;
  if (word == "reset") {
    step.kind = Step::Kind::kReset;
  } else if (word == "power-cycle") {
    step.kind = Step::Kind::kPowerCycle;
  } else if (word == "connect") {
    step.kind = Step::Kind::kConnect;
    step.timeout = 10 * kPicosPerSecond;
  } else if (word == "disconnect") {
    step.kind = Step::Kind::kDisconnect;
  } else if (word == "module-reset") {
    step.kind = Step::Kind::kModuleReset;
  } else {
    return false;
  }
  return true;
}

[[noreturn]] void unknown(const std::string& word, const std::string& path, int line) {
  const auto form = usage().find(word);
  if (form != usage().end()) {
    throw ScenarioError(path, line, "'" + word + "' needs a value: " + form->second);
  }
  throw ScenarioError(path, line, "unknown step '" + word + "'");
}

std::string leds_of(const YAML::Node& value, const std::string& path, const std::string& key) {
  std::string leds = text_of(value, path, key);
  if (leds.size() != 8 || leds.find_first_not_of("01") != std::string::npos) {
    throw ScenarioError(path, line_of(value),
                        key + " takes eight 0 or 1, LED 1 first, got '" + leds + "'");
  }
  return leds;
}

void pins_of(const YAML::Node& value, const std::string& path, const std::string& key, Step& step) {
  if (!value.IsMap()) throw ScenarioError(path, line_of(value), key + " takes {PA0: 1}");
  step.what = key;
  for (const auto& pin : value) {
    const std::string name = text_of(pin.first, path, "a pin");
    const bool ok = name.size() >= 3 && name.size() <= 4 && name[0] == 'P' &&
                    (name[1] == 'A' || name[1] == 'B') &&
                    name.find_first_not_of("0123456789", 2) == std::string::npos &&
                    std::atoi(name.c_str() + 2) < 16;
    if (!ok) throw ScenarioError(path, line_of(pin.first), "no pin '" + name + "' (PA0 to PB15)");
    step.pins[name] = switch_of(pin.second, path);
    step.what += " " + name + "=" + (step.pins[name] ? "1" : "0");
  }
}

void analog_of(const YAML::Node& value, const std::string& path, Step& step) {
  if (!value.IsMap()) throw ScenarioError(path, line_of(value), "set-analog takes {PA1: 1.65}");
  step.kind = Step::Kind::kSetAnalog;
  step.what = "set-analog";
  for (const auto& item : value) {
    const std::string name = text_of(item.first, path, "a pin");
    if (!analog_pin(name)) throw ScenarioError(path, line_of(item.first), analog_pin_error(name));
    const std::string text = text_of(item.second, path, "set-analog");
    const auto volts = parse_analog_volts(text);
    if (!volts) throw ScenarioError(path, line_of(item.second), analog_volts_error(text));
    step.analog[name] = *volts;
    step.what.append(" ").append(name).append("=").append(text);
  }
}

double rate_of(const YAML::Node& node, const std::string& path, const std::string& name) {
  return number_of(node, path, 0, 1, name + " takes a rate from 0 to 1");
}

double baud_offset_of(const YAML::Node& node, const std::string& path) {
  return number_of(node, path, -20, 20, "baud-offset is -20 to 20 percent");
}

void link_faults(const YAML::Node& value, const std::string& path, Step& step) {
  step.kind = Step::Kind::kLinkFaults;
  step.what = "link-faults";
  if (value.IsScalar()) {
    if (switch_of(value, path)) {
      throw ScenarioError(path, line_of(value),
                          "link-faults takes off or " + usage().at("link-faults").substr(13));
    }
    step.what += " off";
    return;
  }
  if (!value.IsMap()) throw ScenarioError(path, line_of(value), "link-faults takes off or a map");
  for (const auto& item : value) {
    const std::string name = text_of(item.first, path, "a link fault");
    if (name == "bit-errors") {
      step.bit_errors = rate_of(item.second, path, name);
    } else if (name == "drop-bytes") {
      step.drop_bytes = rate_of(item.second, path, name);
    } else if (name == "wire") {
      const std::string wire = lower(text_of(item.second, path, "wire"));
      if (wire != "pa2" && wire != "pa3" && wire != "both") {
        throw ScenarioError(path, line_of(item.second), "wire is pa2, pa3 or both");
      }
      step.on_pa2 = wire != "pa3";
      step.on_pa3 = wire != "pa2";
    } else {
      throw ScenarioError(path, line_of(item.first), "no link fault '" + name + "'");
    }
    step.what += " " + name + "=" + item.second.Scalar();
  }
}

void module_faults(const YAML::Node& value, const std::string& path, Step& step) {
  step.kind = Step::Kind::kModule;
  step.what = "module";
  if (!value.IsMap()) {
    throw ScenarioError(path, line_of(value), "module takes {at-error: on, baud-offset: 3}");
  }
  for (const auto& item : value) {
    const std::string name = text_of(item.first, path, "a module fault");
    if (name == "at-error") {
      step.at_error = switch_of(item.second, path);
    } else if (name == "baud-offset") {
      step.baud_offset = baud_offset_of(item.second, path);
    } else {
      throw ScenarioError(path, line_of(item.first), "no module fault '" + name + "'");
    }
    step.what += " " + name + "=" + item.second.Scalar();
  }
}

void expect(const YAML::Node& value, const std::string& path, Step& step) {
  step.kind = Step::Kind::kExpect;
  if (!value.IsMap()) {
    step.text = text_of(value, path, "expect");
    step.what = "expect " + quoted(step.text, true);
    return;
  }
  const YAML::Node regex = value["regex"];
  if (value.size() != 1 || !regex) {
    throw ScenarioError(path, line_of(value), "expect takes a text or {regex: PATTERN}");
  }
  step.pattern = text_of(regex, path, "regex");
  try {
    const Pattern compiled(step.pattern);
  } catch (const std::invalid_argument& e) {
    throw ScenarioError(path, line_of(regex),
                        "'" + step.pattern + "' is not a regular expression: " + e.what());
  }
  step.what = "expect regex " + quoted(step.pattern, true);
}

}  // namespace

void parse_step(const YAML::Node& entry, const std::string& path, int line,
                const IncludeSteps& include, std::vector<Step>& steps) {
  Step step;
  step.file = path;
  step.line = line;
  if (entry.IsScalar()) {
    if (!word_step(entry.Scalar(), step)) unknown(entry.Scalar(), path, line);
    steps.push_back(step);
    return;
  }
  if (!entry.IsMap()) throw ScenarioError(path, line, "a step is a word or a map");
  std::string key;
  for (const auto& item : entry) {
    const std::string name = text_of(item.first, path, "a step's key");
    if (name == "timeout") continue;
    if (!key.empty()) {
      std::string message = "one step per list item: '";
      message.append(key).append("' and '").append(name).append("'");
      throw ScenarioError(path, line_of(item.first), message);
    }
    key = name;
  }
  if (key.empty()) throw ScenarioError(path, line, "a step needs a key beside timeout");
  const YAML::Node value = entry[key];
  if (value.IsNull()) {
    if (!word_step(key, step)) unknown(key, path, line);
  } else if (key == "send") {
    step.kind = Step::Kind::kSend;
    step.bytes = bytes_of(value, path) + "\r\n";
    step.what = "send " + quoted(value.Scalar(), true);
  } else if (key == "raw") {
    step.kind = Step::Kind::kSend;
    step.bytes = bytes_of(value, path);
    step.what = "raw " + quoted(step.bytes);
  } else if (key == "expect") {
    expect(value, path, step);
  } else if (key == "expect-bytes") {
    step.kind = Step::Kind::kExpectBytes;
    step.bytes = bytes_of(value, path);
    step.what = "expect-bytes " + quoted(step.bytes);
  } else if (key == "expect-silence") {
    step.kind = Step::Kind::kExpectSilence;
    step.duration = duration_of(value, path);
    step.what = "expect-silence " + value.Scalar();
  } else if (key == "expect-leds" || key == "wait-leds") {
    step.kind = key == "wait-leds" ? Step::Kind::kWaitLeds : Step::Kind::kExpectLeds;
    step.leds = leds_of(value, path, key);
    step.what = key + " " + step.leds;
  } else if (key == "expect-pin" || key == "wait-pin") {
    step.kind = key == "wait-pin" ? Step::Kind::kWaitPin : Step::Kind::kExpectPin;
    pins_of(value, path, key, step);
  } else if (key == "set-analog") {
    analog_of(value, path, step);
  } else if (key == "expect-clock") {
    step.kind = Step::Kind::kExpectClock;
    const std::string text = text_of(value, path, key);
    const auto hz = parse_frequency(text);
    if (!hz) throw ScenarioError(path, line_of(value), "'" + text + "' is not a frequency");
    step.hz = *hz;
    step.what = "expect-clock " + text;
  } else if (key == "expect-fault") {
    step.kind = Step::Kind::kExpectFault;
    step.text = text_of(value, path, key);
    step.what = "expect-fault " + step.text;
  } else if (key == "wait") {
    step.kind = Step::Kind::kWait;
    step.duration = duration_of(value, path);
    step.what = "wait " + value.Scalar();
  } else if (key == "crystal") {
    step.kind = Step::Kind::kCrystal;
    step.on = switch_of(value, path);
    step.what = std::string("crystal ") + (step.on ? "on" : "off");
  } else if (key == "link-faults") {
    link_faults(value, path, step);
  } else if (key == "module") {
    module_faults(value, path, step);
  } else if (key == "include") {
    if (entry["timeout"]) {
      throw ScenarioError(path, line_of(entry["timeout"]), "include takes no timeout");
    }
    const auto included = include(text_of(value, path, key), path, line);
    steps.insert(steps.end(), included.begin(), included.end());
    return;
  } else {
    throw ScenarioError(path, line, "unknown step '" + key + "'");
  }
  if (const YAML::Node timeout = entry["timeout"]) {
    if (!waits(step.kind)) {
      throw ScenarioError(path, line_of(timeout),
                          "'" + key + "' waits for nothing: timeout has no meaning here");
    }
    step.timeout = duration_of(timeout, path);
  }
  steps.push_back(step);
}

}  // namespace sim
