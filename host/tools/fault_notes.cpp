#include "tools/fault_notes.h"

#include "tools/session.h"

namespace sim {

std::vector<std::string> FaultNotes::take(Picos at, const std::string& text) {
  std::vector<std::string> lines;
  if (in_window_ == 0 || at - window_start_ >= kPicosPerSecond) {
    if (held_back_ != 0) lines.push_back(held_back_line());
    held_back_ = 0;
    window_start_ = at;
    in_window_ = 0;
  }
  if (in_window_ < kPerSecond) {
    ++in_window_;
    lines.push_back("quorel-sim: note: " + text);
  } else {
    if (held_back_ == 0) first_held_ = at;
    ++held_back_;
    last_held_ = at;
  }
  return lines;
}

std::vector<std::string> FaultNotes::finish() {
  std::vector<std::string> lines;
  if (held_back_ != 0) lines.push_back(held_back_line());
  held_back_ = 0;
  return lines;
}

std::string FaultNotes::held_back_line() const {
  return "quorel-sim: note: " + std::to_string(held_back_) + " more fault" +
         (held_back_ == 1 ? "" : "s") + " taken from " + picos_as_seconds(first_held_) + " s to " +
         picos_as_seconds(last_held_) + " s, not noted one by one (more than " +
         std::to_string(kPerSecond) + " a second)";
}

}  // namespace sim
