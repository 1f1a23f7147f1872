/*
 * Tests the strict JSON writers and readers: string and number output, record-order, sorted and
 * canonical writing, the indented layout, and keeping number texts so they write back unchanged.
 * It also covers the exact, prefix and arriving-prefix readers, RawMember, and the member and
 * field helpers. kDecoders runs the same object-building checks through the strict reader, the
 * strict reader with number texts, and the JSON5 reader. Errors are checked to name a byte offset
 * and never to repeat bytes of the input.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/json5.h"

namespace {

using base::json::Value;

// Both decoders build objects the same way.
const std::vector<std::pair<const char*, std::function<base::Result<Value>(const std::string&)>>> kDecoders = {
    {"JSON", [](const std::string& t) { return base::json::ParseExact(t); }},
    {"JSON with number texts",
     [](const std::string& t) {
       // This decoder replaces bad UTF-8 and keeps number texts, so the shared checks show that
       // keeping texts does not change how objects are built.
       return base::json::ParseExact(t, base::json::BadUTF8::kReplace, base::json::Numbers::kKeepText);
     }},
    {"JSON5", [](const std::string& t) { return base::json5::Parse(t); }},
};

// {"k0": 0, ..., "k<n-1>": n-1} and then the members given.
std::string ObjectOfKeys(size_t n, const std::string& more = "") {
  // Every member is written with a trailing comma, and the last one is dropped below. For n = 2
  // and no more, "{"k0": 0,"k1": 1," becomes "{"k0": 0,"k1": 1}". For n = 0 the text is just "{",
  // whose last byte is no comma, giving "{}".
  std::string text = "{";
  for (size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  text += more;
  if (text.back() == ',') text.pop_back();
  return text + "}";
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    base::json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},           {1, "1"},
      {1.5, "1.5"},       {-2.25, "-2.25"},       {0.1, "0.1"},
      {1e20, "100000000000000000000"},            {1e21, "1e+21"},
      {0.000001, "0.000001"},                     {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},   {1.25e25, "1.25e+25"}, {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    std::string out;
    // AppendNumber returns a null error pointer on success.
    EXPECT_EQ(base::json::AppendNumber(out, c.in), nullptr);
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::string out;
  // A NaN fails alone, and an infinity inside an array fails the whole Write with the same text.
  EXPECT_EQ(base::Text(base::json::AppendNumber(out, NAN)), "unsupported number");
  EXPECT_EQ(base::Text(base::json::Write(Value::array({1, INFINITY})).error()), "unsupported number");
}

// Write keeps the order members were set (z, a, m), and kSorted orders keys instead.
TEST(JsonWrite, RecordOrderAndSortedMaps) {
  Value v;
  v["z"] = 1;
  v["a"] = Value::array({true, nullptr, "x"});
  v["m"] = Value::object();
  EXPECT_EQ(*base::json::Write(v), R"({"z":1,"a":[true,null,"x"],"m":{}})");
  EXPECT_EQ(*base::json::Write(v, base::json::KeyOrder::kSorted), R"({"a":[true,null,"x"],"m":{},"z":1})");
}

TEST(JsonWrite, CanonicalSortsBytewiseAndWritesDoubles) {
  // Byte order puts "B" (0x42) before "a" (0x61) and the two-byte "é" after both. Numbers go
  // through doubles: 9007199254740993 becomes 9007199254740992, 1.0 becomes 1 and 1e21 becomes
  // 1e+21.
  auto v = Value::parse(R"({"b":{"y":2,"x":1},"B":9007199254740993,"\u00e9":1.0,"a":[3,1e21]})");
  EXPECT_EQ(*base::json::Canonical(v), "{\"B\":9007199254740992,\"a\":[3,1e+21],\"b\":{\"x\":1,\"y\":2},\"\xc3\xa9\":1}");
}

// The user's files are written back in the library's own layout, so a file
// the library wrote before comes back byte for byte.
TEST(JsonWrite, IndentedIsTheLibrarysLayout) {
  // The layout must equal the library's two-space dump with its strict error handler byte for
  // byte, including the unsigned maximum and the signed minimum. Bad UTF-8 in a value or a key and
  // binary values are refused rather than written.
  Value v = Value::parse(R"({"z":{"b":[1,-2,1.5,[],{}],"a":{"x":null}},"B":true,"":"q\"\\\n\u0001<>&\u00e9\u2028",
                              "\u00e9":[[]],"m":{},"1":1.0,"big":18446744073709551615,"neg":-9223372036854775808})");
  auto out = base::json::WriteIndented(v);
  ASSERT_TRUE(out.ok()) << base::Text(out.error());
  EXPECT_EQ(*out, nlohmann::json(v).dump(2, ' ', false, nlohmann::json::error_handler_t::strict));
  EXPECT_EQ(*base::json::WriteIndented(Value::object()), "{}");
  EXPECT_EQ(*base::json::WriteIndented(Value::array({Value::array({1})})), "[\n  [\n    1\n  ]\n]");
  EXPECT_FALSE(base::json::WriteIndented(Value{{"a", std::string("\xff")}}).ok());
  EXPECT_FALSE(base::json::WriteIndented(Value{{std::string("\xff"), 1}}).ok());
  EXPECT_FALSE(base::json::WriteIndented(Value::binary({1, 2})).ok());
}

// The library would write them as null, which reads back as another value.
TEST(JsonWrite, IndentedRefusesNaNAndInfinities) {
  for (double d : {NAN, INFINITY, -INFINITY}) {
    auto written = base::json::WriteIndented(Value{{"a", Value::array({1, d})}});
    // *written is streamed only when the assertion fails, when written holds text.
    ASSERT_FALSE(written.ok()) << *written;
    EXPECT_EQ(base::Text(written.error()), "unsupported number");
  }
}

// Numbers the library would write back otherwise are kept as their text;
// the rest decode as ever.
TEST(JsonNumbers, KeptAsReadWhereTheLibraryWouldChangeThem) {
  // Rows marked true would come back in another spelling if decoded, such as 1.50, -0, exponents
  // or more than 64 bits, so their text is kept. Rows marked false already write back as read, so
  // they stay plain numbers. Both kinds must come back from WriteIndented unchanged.
  struct Case {
    const char* text;
    bool kept;
  } cases[] = {
      {"123456789012345678901234567890", true},
      {"18446744073709551616", true},  // 2^64
      {"-9223372036854775809", true},
      {"0.30000000000000000001", true},
      {"-0", true},
      {"0e0", true},
      {"1e2", true},
      {"1E+2", true},
      {"-1.5e-7", true},
      {"1.50", true},
      {"1e308", true},
      {"-0.0", false},
      {"0", false},
      {"-7", false},
      {"0.1", false},
      {"1.5", false},
      {"1.0", false},
      {"1.8446744073709552e+19", false},
      {"18446744073709551615", false},
      {"-9223372036854775808", false},
  };
  for (const Case& c : cases) {
    auto v = base::json::ParseExact(std::string("[") + c.text + "]", base::json::BadUTF8::kReplace,
                                    base::json::Numbers::kKeepText);
    ASSERT_TRUE(v.ok()) << c.text << ": " << base::Text(v.error());
    const Value& n = (*v)[0];
    EXPECT_EQ(base::json::NumberTextOf(n).has_value(), c.kept) << c.text;
    // A kept text is not a number to the value, so is_number is its exact opposite.
    EXPECT_EQ(n.is_number(), !c.kept) << c.text;
    EXPECT_EQ(*base::json::WriteIndented(*v), std::string("[\n  ") + c.text + "\n]");
    if (c.kept) {
      // Compact Write gives the kept text back too.
      EXPECT_EQ(*base::json::Write(*v), std::string("[") + c.text + "]");
    }
  }
  // Digits, minus signs and quotes inside strings and keys are no numbers.
  const std::string text = R"({"k-1\"2": "-3 \\", "x": [true, -0, "\"", 1e2, 5], "9": -0})";
  // Quotes, minus signs and digits inside the key and the strings stay text. The -0 values and 1e2
  // are kept as texts, while 5 decodes as a number.
  auto v = base::json::ParseExact(text, base::json::BadUTF8::kReplace, base::json::Numbers::kKeepText);
  ASSERT_TRUE(v.ok()) << base::Text(v.error());
  EXPECT_EQ((*v)["k-1\"2"], "-3 \\");
  EXPECT_EQ((*v)["x"], Value::array({true, base::json::NumberText("-0"), "\"", base::json::NumberText("1e2"), 5}));
  EXPECT_EQ((*v)["9"], base::json::NumberText("-0"));
  // Canonical bytes hash the number, not its spelling.
  EXPECT_EQ(*base::json::Canonical(Value::array({base::json::NumberText("1.50"), base::json::NumberText("-0")})),
            "[1.5,-0]");
  // Only values made by NumberText carry a number text: a binary or string holding "1" has none.
  EXPECT_FALSE(base::json::NumberTextOf(Value::binary({'1'})).has_value());
  EXPECT_FALSE(base::json::NumberTextOf(Value("1")).has_value());
}

TEST(JsonParse, ARepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
  // Few members are scanned, many looked up in an index: both ways.
  for (size_t n : {3, 40}) {
    // For n = 3 the text is {"k0": 0,"k1": 1,"k2": 2,"k1": {"a": 1}, "k2": "x", "k1": [true]}. k1
    // must keep its first place with [true], and k2 its place with "x". Comparing dumps checks
    // both the order and the values.
    const std::string last = "k" + std::to_string(n - 1);
    const std::string text = ObjectOfKeys(n, "\"k1\": {\"a\": 1}, \"" + last + "\": \"x\", \"k1\": [true]");
    Value want = Value::object();
    for (size_t i = 0; i < n; ++i) want["k" + std::to_string(i)] = i;
    want["k1"] = Value::array({true});
    want[last] = "x";
    for (const auto& [name, decode] : kDecoders) {
      auto got = decode(text);
      ASSERT_TRUE(got.ok()) << name << ": " << base::Text(got.error());
      EXPECT_EQ(got->dump(), want.dump()) << name << ", " << n << " keys";
    }
  }
}

#ifdef OLVENRAY_TEST_HOOKS
// With n = 20000, comparing each new key against all before it would take 199990000 comparisons,
// while the bound here is 4n = 80000.
TEST(JsonParse, ObjectsOfManyKeysTakeLinearTime) {
  // Checking each new key against all before it would compare n * (n - 1) / 2 times.
  constexpr uint64_t n = 20000;
  const std::string text = ObjectOfKeys(n);
  for (const auto& [name, decode] : kDecoders) {
    // The counter only grows, so each decoder is measured by the difference.
    const uint64_t before = base::json::KeyComparisonsForTest();
    auto got = decode(text);
    ASSERT_TRUE(got.ok()) << name << ": " << base::Text(got.error());
    EXPECT_EQ(got->size(), n) << name;
    EXPECT_LE(base::json::KeyComparisonsForTest() - before, 4 * n) << name;
  }
}
#endif

TEST(JsonParse, PrefixIgnoresTrailingTextExactDoesNot) {
  // The prefix reader stops after the first complete value and ignores the rest. An unfinished or
  // empty text still fails.
  auto p = base::json::ParsePrefix(R"({"a":1} trailing garbage)");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)["a"], 1);
  EXPECT_FALSE(base::json::ParseExact(R"({"a":1} x)").ok());
  EXPECT_TRUE(base::json::ParseExact(" {\"a\":1}\n").ok());
  EXPECT_FALSE(base::json::ParsePrefix(R"({"a":)").ok());
  EXPECT_FALSE(base::json::ParsePrefix("").ok());
}

// Offsets, counted from the opening brace at 0: a cut string or a cut after a key is reported at
// the end of the input (22 and 9). The bare word is reported where it starts (15), the unknown
// escape at its letter after the backslash (23), and the trailing comma at the closing brace (14).
// The range case gives no fixed offset, so at is -1.
TEST(JsonParse, ErrorsSayWhatAndWhereNeverWhatWasRead) {
  struct Case {
    const char* name;
    std::string in;
    long at;  // expected offset, -1: any
  } cases[] = {
      {"cut inside a string", R"({"agent_token":"SECRET)", 22},
      {"bare word", R"({"agent_token":SECRET})", 15},
      {"control character in a string", "{\"agent_token\":\"SECRET\x01\"}", 22},
      {"unknown escape", R"({"agent_token":"SECRET\q"})", 23},
      {"number out of range", R"({"SECRET":1e99999})", -1},
      {"missing member", R"({"SECRET":"x",})", 14},
      {"cut after a key", R"({"SECRET")", 9},
  };
  for (const auto& c : cases) {
    for (bool exact : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (exact ? " (exact)" : " (prefix)"));
      auto v = exact ? base::json::ParseExact(c.in) : base::json::ParsePrefix(c.in);
      ASSERT_FALSE(v.ok());
      const std::string text = base::Text(v.error());
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      EXPECT_EQ(text.find("99999"), std::string::npos) << text;
      // rfind with position 0 checks that the message begins with "invalid JSON".
      EXPECT_EQ(text.rfind("invalid JSON", 0), 0u) << text;
      if (c.at >= 0) {
        EXPECT_NE(text.find("at byte " + std::to_string(c.at)), std::string::npos) << text;
      }
    }
  }
}

// Only space, tab, CR and LF may follow the value. A NUL, form feed, U+00A0, a second value and a
// leading byte order mark are refused. Strings with a NUL are built with explicit lengths, such as
// 7 + 1 + 7 = 15.
TEST(JsonParse, ExactAllowsOnlyWhiteSpaceAfterTheValue) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {" {\"a\":1} \t\r\n", true},
      {std::string("{\"a\":1}\0garbage", 15), false},
      {std::string("{\"a\":1} \0", 9), false},
      {std::string("7\0", 2), false},
      {"{\"a\":1}\f", false},
      {"{\"a\":1}\xC2\xA0", false},
      {"1 2", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) {
    auto v = base::json::ParseExact(c.in);
    EXPECT_EQ(v.ok(), c.ok) << base::Quote(c.in) << ": " << base::Text(v.error());
    if (!c.ok) {
      EXPECT_NE(base::Text(v.error()).find("at byte"), std::string::npos) << base::Text(v.error());
    }
  }
}

TEST(JsonParse, InvalidUTF8AndLoneSurrogatesReadAsReplacement) {
  const std::string in = "{\"a\":\"x\xFF\",\"b\":\"\\udc00\",\"c\":\"\\ud83d\\ude00\",\"\xE2\x82\":1}";
  for (bool exact : {false, true}) {
    auto v = exact ? base::json::ParseExact(in) : base::json::ParsePrefix(in);
    ASSERT_TRUE(v.ok()) << base::Text(v.error());
    EXPECT_EQ((*v)["a"], "x\xEF\xBF\xBD");
    EXPECT_EQ((*v)["b"], "\xEF\xBF\xBD");
    EXPECT_EQ((*v)["c"], "\xF0\x9F\x98\x80");
    EXPECT_EQ((*v)["\xEF\xBF\xBD\xEF\xBF\xBD"], 1);
  }
  // Refused where a replacement would lose bytes, with the offset of the bad byte.
  for (const std::string& bad : {std::string("{\"a\":\"x\xFF\"}"), std::string(R"({"a":"\udc00"})")}) {
    // kRefuse turns both replacements into refusals that name the offset.
    auto v = base::json::ParseExact(bad, base::json::BadUTF8::kRefuse);
    ASSERT_FALSE(v.ok()) << base::Quote(bad);
    EXPECT_NE(base::Text(v.error()).find("at byte"), std::string::npos) << base::Text(v.error());
  }
}

// Text read from a stream: wait for more, take the value, or give up.
TEST(JsonParse, ArrivingPrefix) {
  struct Case {
    std::string text;
    std::string want;  // "more", "bad", or the value written back
  } cases[] = {
      {"", "more"},
      {"  \n", "more"},
      {"{\"State\":\"run", "more"},
      {"{\"PID\":12", "more"},
      {"[1,", "more"},
      {"tru", "more"},
      {"{\"PID\":12}", "{\"PID\":12}"},
      {"{\"PID\":12}\n{\"x\"", "{\"PID\":12}"},
      {"ready\n", "bad"},
      {"{\"a\":1,}", "bad"},
      {"}", "bad"},
  };
  for (const auto& c : cases) {
    auto r = base::json::ParseArrivingPrefix(c.text);
    // An error means "bad", an empty optional means "more", and a value is written back compactly.
    std::string got = !r.ok() ? "bad" : !*r ? "more" : base::json::Write(**r).value();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(JsonParse, ByteOrderMarkAndDeepNestingAreRefused) {
  // Unlike the JSON5 reader, both strict readers refuse a byte order mark.
  EXPECT_FALSE(base::json::ParseExact("\xEF\xBB\xBF{}").ok());
  EXPECT_FALSE(base::json::ParsePrefix("\xEF\xBB\xBF{}").ok());
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // kMaxDepth levels pass and one more fails. The prefix reader refuses 500000 opening brackets
  // too.
  EXPECT_TRUE(base::json::ParseExact(nested(base::json::kMaxDepth)).ok());
  EXPECT_FALSE(base::json::ParseExact(nested(base::json::kMaxDepth + 1)).ok());
  EXPECT_FALSE(base::json::ParsePrefix(nested(500000)).ok());
  // Brackets inside strings are text, and nesting after the first value is
  // not looked at by the prefix reader.
  EXPECT_TRUE(base::json::ParseExact("[\"" + std::string(20000, '[') + "\"]").ok());
  // The string holds an escaped quote and a bracket. The 20000 brackets after the value lie past
  // the point where the prefix reader stops.
  EXPECT_TRUE(base::json::ParsePrefix("{\"a\":\"\\\"[\"} " + std::string(20000, '[')).ok());
}

// The value's source bytes come back with their inner spacing, so 2.50 and the quoted "}" survive.
// For the repeated "a" the last value is returned, and an escaped key still matches its decoded
// name. A missing member or a text that is not an object gives no value.
TEST(JsonParse, RawMemberKeepsTheBytesAsWritten) {
  const std::string text = R"( {"a" : 1, "payload":{ "x" : [1, 2.50, "}"] } ,"b":"\"","a":  [ ] })";
  EXPECT_EQ(base::json::RawMember(text, "payload").value_or("-"), R"({ "x" : [1, 2.50, "}"] })");
  EXPECT_EQ(base::json::RawMember(text, "b").value_or("-"), R"("\"")");
  EXPECT_EQ(base::json::RawMember(text, "a").value_or("-"), "[ ]");  // the last one, as decoded
  EXPECT_FALSE(base::json::RawMember(text, "x").has_value());
  EXPECT_EQ(base::json::RawMember(R"({"pay\u006coad":null})", "payload").value_or("-"), "null");
  EXPECT_EQ(base::json::RawMember(R"({"n":-1.5e3})", "n").value_or("-"), "-1.5e3");
  EXPECT_FALSE(base::json::RawMember("[1]", "a").has_value());
  EXPECT_FALSE(base::json::RawMember("null", "a").has_value());
  EXPECT_FALSE(base::json::RawMember("{}", "a").has_value());
}

// A missing or null member returns true and leaves the output as it was, while a wrong type
// returns false. 18446744073709551615 does not fit a signed 64-bit int, so GetInt refuses it.
TEST(JsonFields, MissingAndNullLeaveEmptyWrongTypeFails) {
  auto v = Value::parse(R"({"s":"x","n":null,"i":5,"b":true,"big":18446744073709551615})");
  std::string s = "keep";
  EXPECT_TRUE(base::json::GetString(v, "missing", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(base::json::GetString(v, "n", s));
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(base::json::GetString(v, "s", s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(base::json::GetString(v, "i", s));
  int64_t i = 0;
  EXPECT_TRUE(base::json::GetInt(v, "i", i));
  EXPECT_EQ(i, 5);
  EXPECT_FALSE(base::json::GetInt(v, "s", i));
  EXPECT_FALSE(base::json::GetInt(v, "big", i));
  bool b = false;
  EXPECT_TRUE(base::json::GetBool(v, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(base::json::GetBool(v, "i", b));
}

TEST(JsonFields, MemberLookupsFindOnlyWhatIsThere) {
  const Value v = Value::parse(R"({"s":"x","empty":"","n":null,"i":5,"o":{"s":"in"}})");
  // Member: the very value inside the object, null members included.
  ASSERT_NE(base::json::Member(v, "o"), nullptr);
  // Member points at the stored value itself, so its address equals that of at("o").
  EXPECT_EQ(base::json::Member(v, "o"), &v.at("o"));
  ASSERT_NE(base::json::Member(v, "n"), nullptr);
  EXPECT_TRUE(base::json::Member(v, "n")->is_null());
  EXPECT_EQ(base::json::Member(v, "missing"), nullptr);
  EXPECT_EQ(base::json::Member(*base::json::Member(v, "o"), "s")->get<std::string>(), "in");

  struct Case {
    const char* key;
    const char* text;  // nullptr: no string member
  };
  for (const Case& c : {Case{"s", "x"}, Case{"empty", ""}, Case{"n", nullptr}, Case{"i", nullptr},
                        Case{"o", nullptr}, Case{"missing", nullptr}}) {
    SCOPED_TRACE(c.key);
    const std::string* s = base::json::StringMember(v, c.key);
    if (c.text == nullptr) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(base::json::StringMemberOr(v, c.key, "fallback"), "fallback");
      // Without a fallback argument, StringMemberOr gives the empty string.
      EXPECT_EQ(base::json::StringMemberOr(v, c.key), "");
    } else {
      ASSERT_NE(s, nullptr);
      // StringMember points into the value, not at a copy.
      EXPECT_EQ(s, &v.at(c.key).get_ref<const std::string&>());
      EXPECT_EQ(base::json::StringMemberOr(v, c.key, "fallback"), c.text);
    }
  }

  // Anything but an object has no members, whatever it holds.
  for (const char* text : {R"(["s"])", R"("s")", "null", "5"}) {
    SCOPED_TRACE(text);
    const Value other = Value::parse(text);
    EXPECT_EQ(base::json::Member(other, "s"), nullptr);
    EXPECT_EQ(base::json::StringMember(other, "s"), nullptr);
    EXPECT_EQ(base::json::StringMemberOr(other, "s", "fallback"), "fallback");
  }
}

}  // namespace
