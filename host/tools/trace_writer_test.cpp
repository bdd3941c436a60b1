/*
 * Compares the text TraceWriter puts on a string stream with exact JSON lines. The first test
 * hands events over out of time order and looks at the stream twice, after flush_until and after
 * finish. The second runs json_string over a table of texts, then checks one escaped character
 * through a byte event.
 */
#include "tools/trace_writer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace sim {
namespace {

TEST(TraceWriter, OneObjectPerLineInTimeOrder) {
  std::ostringstream out;
  TraceWriter trace(out);
  trace.byte(5000, "mcu", "module", 'O');  // a frame known ahead of the LED change below
  trace.led(4000, 3, true);
  trace.pin(4000, "PA0", false);  // same time: order of arrival
  // The byte at 5000 lies past this limit, so it has to stay out of the text compared next.
  trace.flush_until(4500);
  EXPECT_EQ(out.str(),
            "{\"t_ps\":4000,\"event\":\"led\",\"led\":3,\"on\":true}\n"
            "{\"t_ps\":4000,\"event\":\"pin\",\"pin\":\"PA0\",\"level\":0}\n");
  trace.interrupt(6000, 54, "USART2");
  trace.connection(7000, true);
  trace.byte(8000, "module", "terminal", 0x0D);  // not printable: no "char"
  trace.finish();
  // Starts after the newline that ends the PA0 line, so the byte held back earlier must come first
  // here.
  EXPECT_EQ(out.str().substr(out.str().find('\n', out.str().find("PA0")) + 1),
            "{\"t_ps\":5000,\"event\":\"byte\",\"from\":\"mcu\",\"to\":\"module\",\"byte\":79,"
            "\"char\":\"O\"}\n"
            "{\"t_ps\":6000,\"event\":\"interrupt\",\"exception\":54,\"name\":\"USART2\"}\n"
            "{\"t_ps\":7000,\"event\":\"connection\",\"connected\":true}\n"
            "{\"t_ps\":8000,\"event\":\"byte\",\"from\":\"module\",\"to\":\"terminal\","
            "\"byte\":13}\n");
}

TEST(TraceWriter, StringsAreEscaped) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"HardFault at 0x08000123", "\"HardFault at 0x08000123\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\r\nb\tc", "\"a\\r\\nb\\tc\""},
      {std::string("\x01\x7F", 2), "\"\\u0001\\u007f\""},
      {"dioda łącza", "\"dioda łącza\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;

  std::ostringstream out;
  TraceWriter trace(out);
  trace.byte(1, "terminal", "module", '"');
  trace.finish();
  // A quote is printable and gets a "char" field, which must be escaped too.
  EXPECT_NE(out.str().find("\"char\":\"\\\"\""), std::string::npos) << out.str();
}

}  // namespace
}  // namespace sim
