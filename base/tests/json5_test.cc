// The JSON5 reader against a table of texts and the values they stand for,
// and the texts it must refuse. The first tables were checked by hand against
// a JSON5 reference reader (Python's json5 0.9.10): it gives the same values
// and refuses the same texts, except where this reader keeps to the house
// rules (lone surrogate escapes refused, numbers held in 64 bits or a
// double). The rows it cannot read, JSON5 1.0 forms it predates, stand apart.
#include "base/json5.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "testing/scratch_locale.h"
#include "testing/scratch.h"

namespace base::json5 {
namespace {

// One table row: name becomes the test's suffix through the name lambda, text is the JSON5 input,
// and json is read by the strict JSON reader to build the value the row expects.
struct Accepted {
  const char* name;
  std::string text;
  const char* json;  // the value, as strict JSON
};

class Json5Accepts : public ::testing::TestWithParam<Accepted> {};

// Reads the row with default options and compares it both as values and as dumped text. The ASSERT
// stops the test before a failed result is dereferenced.
TEST_P(Json5Accepts, GivesTheValue) {
  const Accepted& c = GetParam();
  auto got = Parse(c.text);
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  const json::Value want = json::Value::parse(c.json);
  // Value equality can hold between an integer and a double of the same number, so the dump
  // comparison below is what tells a wanted 5.0 from a 5 or a kept 0 from 0.0.
  EXPECT_EQ(*got, want) << got->dump();
  // Integers stay integers, so limits are written back as they were.
  EXPECT_EQ(got->dump(), want.dump());
}

// Cases to note: 0xffffffffffffffff reads as the unsigned 64-bit maximum. The -0 with no point
// stays the integer 0 while 0.0 stays a double. Unknown escapes such as \a and \c stand for their
// letter. A backslash before \n, \r\n, \r or U+2028 drops both. A byte order mark, U+00A0, U+2003,
// U+3000, U+2028 and U+2029 count as white space. The name lambda's names must be unique within
// the suite.
INSTANTIATE_TEST_SUITE_P(
    Table, Json5Accepts,
    ::testing::Values(
        Accepted{"PlainJson", R"({"a": [1, 2.5, "x", true, false, null], "b": {}})",
                 R"({"a": [1, 2.5, "x", true, false, null], "b": {}})"},
        Accepted{"LineComments", "// head\n{\"a\": 1, // after\n\"b\": 2}\n// tail", R"({"a": 1, "b": 2})"},
        Accepted{"BlockComments", "/* one\n two */{/**/\"a\"/*x*/:/*y*/1}/* end */", R"({"a": 1})"},
        Accepted{"CommentMarksInStrings", R"({"a": "// not a comment", "b": "/* nor this */"})",
                 R"({"a": "// not a comment", "b": "/* nor this */"})"},
        Accepted{"TrailingCommas", "{\"a\": [1, 2,], \"b\": {\"c\": 3,},}", R"({"a": [1, 2], "b": {"c": 3}})"},
        Accepted{"SingleQuotes", R"({'a': 'single', 'b': 'say "hi"', 'c': 'don\'t'})",
                 R"({"a": "single", "b": "say \"hi\"", "c": "don't"})"},
        Accepted{"IdentifierKeys", "{a: 1, $b: 2, _c3: 3, \u00e9t\u00e9: 4, \\u0061b: 5}",
                 R"({"a": 1, "$b": 2, "_c3": 3, "été": 4, "ab": 5})"},
        Accepted{"KeywordsAsKeys", "{null: 1, true: 2, Infinity: 3, NaN: 4}",
                 R"({"null": 1, "true": 2, "Infinity": 3, "NaN": 4})"},
        Accepted{"HexadecimalNumbers", "[0x1F, 0XaB, 0x7fffffffffffffff, 0xffffffffffffffff]",
                 R"([31, 171, 9223372036854775807, 18446744073709551615])"},
        Accepted{"SignedAndDottedNumbers", "[+1, -1, .5, 5., -.25, +1.5e2, 1E-2, 0, -0, 0.0]",
                 R"([1, -1, 0.5, 5.0, -0.25, 150.0, 0.01, 0, 0, 0.0])"},
        Accepted{"Escapes", R"(["\b\f\n\r\t\v\0", "\x41\u00e9", "\a\c\/\\"])",
                 R"(["\b\f\n\r\t\u000b\u0000", "Aé", "ac/\\"])"},
        Accepted{"LineContinuations", "['one \\\ntwo \\\r\nthree \\\rfour \\\u2028five']",
                 R"(["one two three four five"])"},
        Accepted{"OtherWhiteSpace", "\ufeff\v\f\u00a0{\u2003\"a\"\u3000:\u20281\u2029}", R"({"a": 1})"},
        Accepted{"ScalarTopLevel", " 'text' ", R"("text")"},
        Accepted{"RepeatedKeyKeepsTheLast", "{a: 1, b: 2, a: 3}", R"({"a": 3, "b": 2})"},
        Accepted{"VsCodeSettings",
                 "{\n  // Terminal\n  \"terminal.integrated.env.osx\": {\n    \"PATH\": \"/x:${env:PATH}\", // mine\n"
                 "  },\n  /* editor */ \"editor.tabSize\": 2,\n}\n",
                 R"({"terminal.integrated.env.osx": {"PATH": "/x:${env:PATH}"}, "editor.tabSize": 2})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Same test, different prefix in the test names, so these rows report apart from the Table rows.
// -0x8000000000000000 is the 64-bit signed minimum. 18446744073709551616 is 2^64, one past the
// unsigned maximum, and -9223372036854775809 is one below the signed minimum, so both become
// doubles.
INSTANTIATE_TEST_SUITE_P(
    NewerThanTheReference, Json5Accepts,
    ::testing::Values(Accepted{"SignedHexadecimal", "[-0x10, +0x0, -0x8000000000000000]",
                               R"([-16, 0, -9223372036854775808])"},
                      Accepted{"SeparatorsInStrings", "'a\u2028b\u2029c'", "\"a\u2028b\u2029c\""},
                      Accepted{"SurrogatePairEscape", R"('\uD83D\uDE00')", R"("😀")"},
                      Accepted{"IntegersBeyond64BitsBecomeDoubles", "[18446744073709551616, -9223372036854775809]",
                               R"([1.8446744073709552e19, -9.223372036854776e18])"}),
    [](const auto& info) { return std::string(info.param.name); });

// Strict JSON has no spelling for these, so they cannot sit in the table's json column. NaN never
// equals itself, so isnan is used, and -NaN is accepted as a NaN.
TEST(Json5, InfinityAndNaN) {
  auto got = Parse("[Infinity, -Infinity, +Infinity, NaN, -NaN]");
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].get<double>(), INFINITY);
  EXPECT_EQ((*got)[1].get<double>(), -INFINITY);
  EXPECT_EQ((*got)[2].get<double>(), INFINITY);
  EXPECT_TRUE(std::isnan((*got)[3].get<double>()));
  EXPECT_TRUE(std::isnan((*got)[4].get<double>()));
}

// Out of a double's range below, as strtod reads them; above is refused.
TEST(Json5, TooSmallForADoubleReadsAsZero) {
  // 5e-324 is the smallest subnormal double and survives. The others round to zero and keep their
  // sign, so -1e-400 dumps as -0.0, even with a twenty-digit exponent.
  auto got = Parse("[1e-400, -1e-400, 100000e-330, .0000001e-320, 1e-99999999999999999999, -0.0e999999999999999999, "
                   "5e-324]");
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(got->dump(), "[0.0,-0.0,0.0,0.0,0.0,-0.0,5e-324]");
}

// Once the window system has started, the process has the owner's locale,
// where a German owner writes 13.5 as "13,5".
TEST(Json5, NumbersReadTheSameUnderADecimalComma) {
  // setlocale(LC_ALL, "") takes the locale from the environment. DecimalComma confirms the comma
  // is really in force before parsing, so the test cannot pass by running under a point locale.
  testing_support::ScratchDir scratch("json5-locale");
  auto locale = testing_support::MakeCommaLocale(scratch / "locale");
  ASSERT_TRUE(locale.ok()) << base::Text(locale.error());
  testing_support::LocaleEnvironment environment(*locale);
  std::setlocale(LC_ALL, "");  // what the window system does
  ASSERT_TRUE(testing_support::DecimalComma());

  // A locale-bound strtod would stop at the "." here and leave ".5" unread. Every form is covered:
  // dotted, signed, exponent, beyond 64 bits and underflow, and 1e400 must still be refused.
  auto got = Parse("[13.5, -0.25, .5, 5., +1.5e300, 1e-3, 18446744073709551616, 7, 1e-400]");
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(*got, json::Value::parse("[13.5, -0.25, 0.5, 5.0, 1.5e300, 0.001, 18446744073709551616.0, 7, 0.0]"));
  EXPECT_FALSE(Parse("1e400").ok());
}

// Read to be written back as JSON: a number in strict JSON's form comes back
// as written, by the JSON reader's own rule; any other is refused, since no
// JSON text gives it back as written.
TEST(Json5, NumbersToWriteBackComeBackAsWritten) {
  // With kKeepText each number's text survives to WriteIndented. For "1.50" the output is "{\n
  // \"a\": [\n    1.50\n  ]\n}". 1e-400, which reads as 0.0 by default, comes back as written. The
  // strict reader with the same option must give an equal value.
  for (const char* text : {"-0", "1.50", "13.5", "1e3", "1E+3", "1e-3", "-7", "0", "0.0", "-0.0", "2.5E-2",
                           "18446744073709551615", "123456789012345678901234567890", "1e-400"}) {
    auto got = Parse(std::string("{a: [") + text + "]}", json::Numbers::kKeepText);
    ASSERT_TRUE(got.ok()) << text << ": " << base::Text(got.error());
    EXPECT_EQ(*json::WriteIndented(*got), std::string("{\n  \"a\": [\n    ") + text + "\n  ]\n}") << text;
    const auto strict = json::ParseExact(std::string("{\"a\": [") + text + "]}", json::BadUTF8::kRefuse,
                                         json::Numbers::kKeepText);
    ASSERT_TRUE(strict.ok()) << text;
    EXPECT_EQ(*got, *strict) << text;  // one rule
  }
  // kind is a reference to one of the error objects, and base::Is checks the error against it.
  // Non-finite spellings fail as ErrNotFinite and other JSON5-only spellings as ErrJSON5Number.
  struct Case {
    const char* text;
    const Error& kind;
  } refused[] = {
      {"Infinity", ErrNotFinite}, {"-Infinity", ErrNotFinite}, {"+Infinity", ErrNotFinite},
      {"NaN", ErrNotFinite},      {"-NaN", ErrNotFinite},      {"0x1F", ErrJSON5Number},
      {"-0x10", ErrJSON5Number},  {".5", ErrJSON5Number},      {"-.25", ErrJSON5Number},
      {"5.", ErrJSON5Number},     {"+1", ErrJSON5Number},      {"+1.50", ErrJSON5Number},
  };
  for (const Case& c : refused) {
    // "{a: [1, " is eight bytes, numbered 0 to 7, so the refused number starts at byte 8, the
    // offset the error must name.
    auto got = Parse(std::string("{a: [1, ") + c.text + "]}", json::Numbers::kKeepText);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_TRUE(base::Is(got.error(), c.kind)) << c.text << ": " << base::Text(got.error());
    EXPECT_NE(base::Text(got.error()).find("at byte 8"), std::string::npos) << base::Text(got.error());
  }
}

// One refusal row: fault is a piece of text the error message must contain.
struct Refused {
  const char* name;
  std::string text;
  const char* fault;  // in the error's text
};

class Json5Refuses : public ::testing::TestWithParam<Refused> {};

TEST_P(Json5Refuses, WithTheFaultAndItsOffset) {
  const Refused& c = GetParam();
  auto got = Parse(c.text);
  // got->dump() is streamed only when the assertion fails, that is, when got does hold a value.
  ASSERT_FALSE(got.ok()) << got->dump();
  const std::string text = base::Text(got.error());
  EXPECT_NE(text.find(c.fault), std::string::npos) << text;
  EXPECT_NE(text.find(" at byte "), std::string::npos) << text;
}

// DeepAndUnterminated has 100000 '[' and no closer, and must still report the depth, so the limit
// is checked while descending, before the missing end is found. HexBeyond64Bits is 2^64. The
// negative hex row is one below the signed minimum. HugeLiteral's 400 nines lie past the largest
// double. InvalidUTF8InComment shows that comment bytes are checked too.
INSTANTIATE_TEST_SUITE_P(
    Table, Json5Refuses,
    ::testing::Values(
        Refused{"Empty", "", "no value"}, Refused{"OnlyAComment", "// nothing", "no value"},
        Refused{"UnterminatedBlockComment", "{\"a\": 1} /* open", "unterminated comment"},
        Refused{"UnterminatedCommentInside", "{/* \"a\": 1}", "unterminated comment"},
        Refused{"LoneSlash", "{\"a\": 1} /", "unexpected \"/\""},
        Refused{"TwoCommas", "[1,,2]", "unexpected character"},
        Refused{"LeadingComma", "[,1]", "unexpected character"},
        Refused{"TwoValues", "{} {}", "after the value"},
        Refused{"UnterminatedObject", "{\"a\": 1", "unterminated object"},
        Refused{"UnterminatedArray", "[1, 2", "unterminated array"},
        Refused{"UnterminatedString", "'abc", "unterminated string"},
        Refused{"LineBreakInString", "'a\nb'", "line break in string"},
        Refused{"LeadingZero", "[01]", "leading zero"},
        Refused{"OctalEscape", R"('\01')", "bad escape"},
        Refused{"DigitEscape", R"('\7')", "bad escape"},
        Refused{"ShortHexEscape", R"('\x4')", "bad \\x escape"},
        Refused{"ShortUnicodeEscape", R"('\u12')", "bad \\u escape"},
        Refused{"LoneHighSurrogate", R"('\uD83D')", "lone surrogate"},
        Refused{"LoneLowSurrogate", R"('\uDE00x')", "lone surrogate"},
        Refused{"InvalidUTF8", "'\xff'", "invalid UTF-8"},
        Refused{"InvalidUTF8InComment", "/* \xc3 */ 1", "invalid UTF-8"},
        Refused{"KeyStartingWithDigit", "{1a: 1}", "expected a key"},
        Refused{"NumberKey", "{1: 1}", "expected a key"},
        Refused{"MissingColon", "{a 1}", "expected \":\""},
        Refused{"BareWord", "[undefined]", "unexpected character"},
        Refused{"KeywordRunOn", "[nullx]", "unexpected character"},
        Refused{"HexWithoutDigits", "0x", "bad hexadecimal number"},
        Refused{"HexBeyond64Bits", "0x10000000000000000", "out of range"},
        Refused{"NegativeHexBeyond64Bits", "-0x8000000000000001", "out of range"},
        Refused{"HugeNumber", "1e400", "out of range"},
        Refused{"HugeNegativeNumber", "-1e400", "out of range"},
        Refused{"HugeFraction", "0.01e311", "out of range"},
        Refused{"HugeExponent", "1e99999999999999999999", "out of range"},
        Refused{"HugeLiteral", std::string(400, '9') + ".0", "out of range"},
        Refused{"BareSign", "[-]", "bad number"}, Refused{"BarePoint", "[.]", "bad number"},
        Refused{"TwoSigns", "+-1", "bad number"}, Refused{"ExponentWithoutDigits", "1e", "bad exponent"},
        Refused{"NumberRunOn", "[1a]", "bad number"}, Refused{"TwoPoints", "1.2.3", "bad number"},
        Refused{"DeepArrays", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), "nested too deeply"},
        Refused{"DeepObjects", [] {
                  // The loop runs kMaxDepth + 1 times. With a limit of 2 it would build
                  // "{a:{a:{a:1}}}", one level past the limit.
                  std::string s;
                  for (int i = 0; i <= kMaxDepth; ++i) s += "{a:";
                  return s + "1" + std::string(kMaxDepth + 1, '}');
                }(), "nested too deeply"},
        Refused{"DeepAndUnterminated", std::string(100000, '['), "nested too deeply"}),
    [](const auto& info) { return std::string(info.param.name); });

// Together with DeepArrays this pins the limit exactly: kMaxDepth levels pass and kMaxDepth + 1
// fail.
TEST(Json5, NestingUpToTheLimitIsRead) {
  auto got = Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  EXPECT_TRUE(got.ok()) << base::Text(got.error());
}

TEST(Json5, ErrorNamesTheOffsetNotTheBytes) {
  // The stray x sits at byte 25: the brace is byte 0, "token" with its quotes is bytes 1 to 7, the
  // colon 8, the space 9, the quoted value 10 to 23 and the space 24. The message may give the
  // offset but none of the input's bytes.
  auto got = Parse("{\"token\": \"secret-value\" x}");
  ASSERT_FALSE(got.ok());
  const std::string text = base::Text(got.error());
  EXPECT_NE(text.find("at byte 25"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

}  // namespace
}  // namespace base::json5
