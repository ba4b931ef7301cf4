/*
 * Checks the text helpers at their edges: trimming, number parsing that returns a value beside an
 * error string, and JSON quoting of broken UTF-8. Error texts are compared word for word,
 * including how the input is quoted in them.
 */
#include "platform/text.hpp"
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace platform::text;

// The bytes spell the no-break space, the ideographic space, the line separator and the next-line
// character. A lone C2 begins some of these but is no blank itself, so it stays.
TEST(Text, TrimSpaceTakesUnicodeBlanksToo) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\xA8 \xC2\x85", ""},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"x\xC2", "x\xC2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// Underflow is no error (1e-400 gives 0), but overflow gives an infinity together with a range
// error. Hexadecimal input needs a p exponent: 0x1p-2 is 1 × 2^-2 = 0.25, while 0x1 is refused.
TEST(Text, ParsesFloatsLikeTheStandardParser) {
  struct Case {
    const char* in;
    double want;
    const char* error;
  } cases[] = {
      {"1.02", 1.02, ""},
      {"+.5", 0.5, ""},
      {"1e-400", 0, ""},
      {"0x1p-2", 0.25, ""},
      {"-Infinity", -HUGE_VAL, ""},
      {"1_0", 0, "strconv.ParseFloat: parsing \"1_0\": invalid syntax"},
      {"0x1", 0, "strconv.ParseFloat: parsing \"0x1\": invalid syntax"},
      {"", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1e", 0, "strconv.ParseFloat: parsing \"1e\": invalid syntax"},
      {"\"\x01\xff", 0, "strconv.ParseFloat: parsing \"\\\"\\x01\\xff\": invalid syntax"},
      {"-1e999", -HUGE_VAL, "strconv.ParseFloat: parsing \"-1e999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = parseFloat(c.in);
    EXPECT_EQ(r.error, c.error) << c.in;
    if (r.error.empty() || std::isinf(c.want)) {
      EXPECT_EQ(r.value, c.want) << c.in;
    }
  }
  EXPECT_TRUE(std::isnan(parseFloat("NaN").value));
  EXPECT_EQ(parseFloat("+nan").error, "strconv.ParseFloat: parsing \"+nan\": invalid syntax");
}

TEST(Text, ParsesIntegers) {
  // Leading zeros do not mean octal: 0025 is 25, not 21.
  EXPECT_EQ(parseInt("0025").value, 25);
  EXPECT_EQ(parseInt("-9223372036854775808").value, INT64_MIN);
  EXPECT_EQ(parseInt("9223372036854775808").error,
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
}

TEST(JsonText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  std::string out;
  // Each bad byte gets its own replacement: one for ff, two for the cut-off pair e4 b8.
  platform::json::appendQuoted(out, "a\xff\xe4\xb8\xad\xe4\xb8 \xe2\x80\xa8");
  EXPECT_EQ(out, "\"a\\ufffd\xe4\xb8\xad\\ufffd\\ufffd \\u2028\"");
}

}  // namespace
