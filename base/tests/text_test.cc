/*
 * Table-driven checks for the string helpers: Unicode-aware space trimming and splitting, comma
 * lists, strict 64-bit integer parsing, float formatting and percent-encoding. Each case table
 * pairs an input with the exact expected output, and the input is streamed into the failure
 * message.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Only well-formed white-space runes are trimmed; invalid bytes, a zero width space and overlong
// encodings of a space all count as content and stay.
TEST(TextTest, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  abc \n", "abc"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},        // NBSP, ideographic space
      {"\xE2\x80\x83x y\xE2\x80\xA8", "x y"},      // em space, line separator
      {"\xC2\x85" "a", "a"},                        // NEL
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},      // zero width space is not white space
      {"a\xC3\xA9", "a\xC3\xA9"},                   // é stays
      {"\xFF a \xFF", "\xFF a \xFF"},               // invalid bytes stay
      {"\xC0\xA0" "a\xE0\x80\xA0", "\xC0\xA0" "a\xE0\x80\xA0"},  // overlong blanks are not blanks
  };
  // TrimSpace returns a view into c.in, so it is copied into a std::string before comparing.
  for (const auto& c : cases) EXPECT_EQ(std::string(TrimSpace(c.in)), c.want) << c.in;
}

TEST(TextTest, SplitList) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a , b ,, c ,", {"a", "b", "c"}},
      {"h:443:127.0.0.1:8443", {"h:443:127.0.0.1:8443"}},
  };
  // Separators with only blanks between them, and a trailing separator, yield no empty items;
  // colons are ordinary characters.
  for (const auto& c : cases) EXPECT_EQ(SplitList(c.in, ','), c.want) << c.in;
}

TEST(TextTest, Fields) {
  // The no-break space splits fields just like tabs and newlines do.
  auto f = Fields("  FPU VME\t\tSSE4.1\nAVX1.0 \xC2\xA0X ");
  std::vector<std::string> got(f.begin(), f.end());
  EXPECT_EQ(got, (std::vector<std::string>{"FPU", "VME", "SSE4.1", "AVX1.0", "X"}));
  EXPECT_TRUE(Fields(" \n ").empty());
  // An overlong two-byte form of a space is not a separator, so "A", the two bytes and "B" stay
  // one field.
  EXPECT_EQ(Fields("A\xC0\xA0" "B").size(), 1u);
}

TEST(TextTest, ParseInt64) {
  EXPECT_EQ(ParseInt64("0"), 0);
  EXPECT_EQ(ParseInt64("+17"), 17);
  EXPECT_EQ(ParseInt64("-5"), -5);
  EXPECT_EQ(ParseInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808"), INT64_MIN);
  // Rejected: a bare sign, surrounding blanks, grouping commas, hex prefixes, decimals, and values
  // one past the maximum or far past it.
  for (const char* bad : {"", "+", "-", "9223372036854775808", "1,234", " 1", "1 ", "0x10", "1.5", "99999999999999999999"})
    EXPECT_FALSE(ParseInt64(bad).has_value()) << bad;
}

TEST(TextTest, FormatFloatAsGoPrintsIt) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {0.9, "0.9"},         {0.92, "0.92"},     {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},   {9e-05, "9e-05"},   {1.5e-07, "1.5e-07"},
      {1, "1"},             {123.25, "123.25"}, {1e20, "100000000000000000000"},
      {1e21, "1e+21"},      {-0.5, "-0.5"},     {0, "0"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

// Bytes in keep pass through unencoded; all others outside letters, digits and "-._~" become %XX
// with uppercase hex, including NUL and every byte from 0x80 up.
TEST(TextTest, PercentEncode) {
  struct Case {
    std::string in, keep, want;
  };
  const Case cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b/c?d#e%f", "", "a%20b%2Fc%3Fd%23e%25f"},
      {"a b/c", "/", "a%20b/c"},
      {"$&+:=@", "$&+:=@", "$&+:=@"},
      {std::string("\0\x7f\xff\xc3\xa9", 5), "", "%00%7F%FF%C3%A9"},
      {"", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentEncode(c.in, c.keep), c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
