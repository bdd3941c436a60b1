#include "terminal/cp1250.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace sim {
namespace {

TEST(Cp1250, PolishLettersOfTheHelpText) {
  // "przełącza diodę" and "wyświetla" as the firmware stores them.
  EXPECT_EQ(cp1250_to_utf8("prze\xB3\xB9"
                           "cza diod\xEA"),
            "przełącza diodę");
  EXPECT_EQ(cp1250_to_utf8("wy\x9C"
                           "wietla"),
            "wyświetla");
}

TEST(Cp1250, ControlCodesAndAsciiPassUnchanged) {
  const std::string text("\r\n\t\t\x08?\x7F\x00 led_3_on", 17);
  EXPECT_EQ(cp1250_to_utf8(text), text);
}

// glibc's converter is an independent source for the whole upper half.
TEST(Cp1250, UpperHalfAgreesWithIconv) {
  iconv_t cd = iconv_open("UTF-8", "CP1250");
  ASSERT_NE(cd,
            reinterpret_cast<iconv_t>(-1));  // NOLINT(performance-no-int-to-ptr): its error value
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    char in = static_cast<char>(byte);
    char out[8] = {};
    char* in_ptr = &in;
    char* out_ptr = out;
    std::size_t in_left = 1;
    std::size_t out_left = sizeof out;
    const std::string ours = cp1250_to_utf8(std::string(1, in));
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      EXPECT_EQ(ours, "\xEF\xBF\xBD") << "undefined byte " << byte;  // U+FFFD
    } else {
      EXPECT_EQ(ours, std::string(out, out_ptr)) << "byte " << byte;
    }
  }
  iconv_close(cd);
}

// A terminal outside UTF-8 gets the help text's letters without their marks.
TEST(Cp1250, AsciiDropsTheMarks) {
  std::string out;
  for (const char c : std::string_view("prze\xb3\xb9"
                                       "cza diod\xea, wy\x9c"
                                       "wietla \xa3\x8c\xaf\x8f")) {
    append_cp1250_as_ascii(static_cast<std::uint8_t>(c), out);
  }
  EXPECT_EQ(out, "przelacza diode, wyswietla LSZZ");
  for (int byte = 0; byte < 256; ++byte) {
    std::string one;
    append_cp1250_as_ascii(static_cast<std::uint8_t>(byte), one);
    ASSERT_EQ(one.size(), 1u) << byte;
    EXPECT_LT(static_cast<unsigned char>(one[0]), 0x80) << byte;
  }
}

}  // namespace
}  // namespace sim
