/*
 * Judges figures against their targets and renders them as an aligned text table and as JSON. Both
 * formats take the figures in the order given. The table groups thousands and shows the verdict,
 * while the JSON carries bare values for other programs to read.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

bool meets(double value, Bound bound, double target) {
  switch (bound) {
    case Bound::kAtMost:
      return value <= target;
    case Bound::kAtLeast:
      return value >= target;
    case Bound::kReported:
      return true;
  }
  return false;
}

std::string number(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  // Thousands separators for the integer part, as the targets are written.
  const std::string digits = text;
  // Without decimals there is no point and find returns npos; the minimum turns that into the end
  // of the text.
  const std::size_t point = std::min(digits.find('.'), digits.size());
  const std::size_t first = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, first);
  for (std::size_t i = first; i < point; ++i) {
    // A comma goes in where a multiple of three digits remains before the point. For "12345.6" the
    // point is at 5, so one lands before index 2, giving "12,345.6". Starting after the sign keeps
    // "-123" from becoming "-,123".
    if (i > first && (point - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  out += digits.substr(point);
  return out;
}

std::string target_text(const Figure& f) {
  switch (f.bound) {
    case Bound::kAtMost:
      return std::string("<= ").append(number(f.target, 0));
    case Bound::kAtLeast:
      return std::string(">= ").append(number(f.target, 0));
    case Bound::kReported:
      return "reported";
  }
  return "";
}

}  // namespace

bool met(const Figure& f) {
  return meets(f.crystal, f.bound, f.target) && meets(f.no_crystal, f.bound, f.target);
}

std::string format_table(const std::vector<Figure>& figures) {
  // The least width is that of the heading "figure", which has six letters.
  std::size_t width = 6;
  for (const Figure& f : figures) width = std::max(width, f.label.size());
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-*s  %12s  %12s  %10s  %s\n", static_cast<int>(width),
                "figure", "crystal", "no crystal", "target", "met");
  out += line;
  // The sum follows the row format: the label, columns of 12, 12 and 10, four gaps of two, and
  // three for "met". A changed column width has to be changed here as well.
  out += std::string(width + 2 + 12 + 2 + 12 + 2 + 10 + 2 + 3, '-') + "\n";
  for (const Figure& f : figures) {
    std::snprintf(line, sizeof line, "%-*s  %12s  %12s  %10s  %s\n", static_cast<int>(width),
                  f.label.c_str(), number(f.crystal, f.decimals).c_str(),
                  number(f.no_crystal, f.decimals).c_str(), target_text(f).c_str(),
                  f.bound == Bound::kReported ? "-" : (met(f) ? "yes" : "NO"));
    out += line;
  }
  return out;
}

std::string format_json(const std::vector<Figure>& figures) {
  std::string out = "{\n";
  for (const bool crystal : {true, false}) {
    out += crystal ? "  \"crystal\": {\n" : "  \"no_crystal\": {\n";
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const Figure& f = figures[i];
      char value[48];
      // Formatted without number(), because a thousands separator would not be valid in a JSON
      // number.
      std::snprintf(value, sizeof value, "%.*f", f.decimals, crystal ? f.crystal : f.no_crystal);
      // The last entry gets no comma, since JSON does not allow a trailing one.
      out += "    \"" + f.name + "\": " + value + (i + 1 < figures.size() ? ",\n" : "\n");
    }
    out += crystal ? "  },\n" : "  }\n";
  }
  out += "}\n";
  return out;
}

}  // namespace bench
