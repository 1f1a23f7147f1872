/*
 * Checks RFC 3339 parsing and formatting of base::Timestamp across years 1 to 9999 and past the
 * system clock's range, plus SHA-256 and hex, UUID text form, strict Base64, error wrapping and
 * quoting, Result misuse, and HTTP status texts. Most tests walk a case table and stream the input
 * into each failure message.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace {

using std::chrono::system_clock;

// Each accepted case gives the expected Unix seconds of the UTC instant, so offsets must be
// subtracted: "+01:00" at 10:05 lands on the same second as 09:05Z.
TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    bool ok;
    long long unix_seconds;
  } cases[] = {
      {"2026-01-31T09:05:00Z", true, 1769850300},
      {"2026-01-31T09:05:00.123456789Z", true, 1769850300},
      {"2026-01-31T10:05:00+01:00", true, 1769850300},
      {"2026-01-31T04:05:00-05:00", true, 1769850300},
      {"2026-01-31t09:05:00z", true, 1769850300},
      {"2024-02-29T00:00:00Z", true, 1709164800},
      {"2023-02-29T00:00:00Z", false, 0},
      {"2026-01-31T09:05:00", false, 0},
      {"2026-01-31 09:05:00Z", false, 0},
      {"2026-01-31T09:05:00.Z", false, 0},
      {"2026-01-31T09:05:00.1234567890Z", true, 1769850300},
      {"2026-01-31T09:05:59.99999999999999999999Z", true, 1769850359},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-01-31T24:00:00Z", false, 0},
      {"2026-01-31T09:05:00Zjunk", false, 0},
      {"", false, 0},
      // Years 0001-9999 in UTC, past the nanosecond clock's range; what
      // falls outside them would be written back as a year -1, 0 or 10000.
      {"0001-01-01T00:00:00Z", true, -62135596800},
      {"0001-01-01T23:59:00+23:59", true, -62135596800},
      {"0001-01-01T00:00:00-23:59", true, -62135596800 + 86340},
      {"0000-12-31T23:59:59-00:01", true, -62135596800 + 59},
      {"0000-12-31T23:59:59Z", false, 0},
      {"0001-01-01T00:00:00+00:01", false, 0},
      {"0000-01-01T00:00:00+05:31", false, 0},
      {"0000-01-01T00:00:00Z", false, 0},
      {"0000-02-29T00:00:00-23:59", false, 0},
      {"1600-01-01T00:00:00Z", true, -11676096000},
      {"1677-09-21T00:12:43Z", true, -9223372037},
      {"2262-04-11T23:47:16.854775808Z", true, 9223372036},
      {"2262-04-12T00:00:00Z", true, 9223372800},
      {"9999-12-31T23:59:59Z", true, 253402300799},
      {"9999-12-31T23:59:59.999999999Z", true, 253402300799},
      {"9999-12-31T23:59:59+23:59", true, 253402300799 - 86340},
      {"9999-12-31T23:59:59-00:01", false, 0},
      {"9999-12-31T23:59:59-23:59", false, 0},
      {"1900-02-29T00:00:00Z", false, 0},
  };
  // The year bound applies after the offset is removed. For example "0000-12-31T23:59:59-00:01" is
  // one second before year 1 locally, but adding the minute gives -62135596800 - 1 + 60, inside
  // year 1, so it is accepted.
  for (const auto& c : cases) {
    auto t = base::ParseRFC3339(c.in);
    EXPECT_EQ(t.has_value(), c.ok) << c.in;
    // Seconds are only compared when both sides agree the text parsed, so a wrongly accepted or
    // rejected case reports one failure, not two.
    if (t && c.ok) {
      EXPECT_EQ(t->seconds, c.unix_seconds) << c.in;
    }
  }
}

// FormatRFC3339 drops the fraction; the Nano form trims trailing zeros, so 250 ms is written
// ".25".
TEST(Time, FormatRoundTrips) {
  auto t = system_clock::from_time_t(1769850300) + std::chrono::milliseconds(250);
  EXPECT_EQ(base::FormatRFC3339(t), "2026-01-31T09:05:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2026-01-31T09:05:00.25Z");
  // Parsing the Nano text must give back exactly the Timestamp built from the time point, fraction
  // included.
  EXPECT_EQ(*base::ParseRFC3339(base::FormatRFC3339Nano(t)), base::Timestamp::Of(t));
}

// The system clock's min and max are written with nine fraction digits; parsed times one
// nanosecond beyond them still order correctly, so Timestamp is not bound to that range.
TEST(Time, TimesBeyondTheSystemClockOrderAndFormat) {
  const auto min = base::Timestamp::Of(system_clock::time_point::min());
  const auto max = base::Timestamp::Of(system_clock::time_point::max());
  EXPECT_EQ(base::FormatRFC3339Nano(min), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(base::FormatRFC3339Nano(max), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(base::FormatRFC3339(system_clock::time_point::min()), "1677-09-21T00:12:43Z");
  // Seconds are floored and nanoseconds stay non-negative: 0.75 s before the epoch is {-1,
  // 250000000}, not {0, -750000000}.
  EXPECT_EQ(base::Timestamp::Of(system_clock::from_time_t(-1) + std::chrono::milliseconds(250)),
            (base::Timestamp{-1, 250000000}));

  // Each parses, writes back the same, and is later than the one before.
  const char* ordered[] = {
      "0001-01-01T00:00:00Z",
      "1600-01-01T00:00:00Z",
      "1677-09-21T00:12:43.145224191Z",
      "1677-09-21T00:12:43.145224192Z",
      "1969-12-31T23:59:59.999999999Z",
      "1970-01-01T00:00:00Z",
      "2262-04-11T23:47:16.854775807Z",
      "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  // Each entry must parse, format back to identical text, and compare strictly greater than the
  // previous one.
  std::optional<base::Timestamp> prev;
  for (const char* text : ordered) {
    auto t = base::ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(base::FormatRFC3339Nano(*t), text);
    if (prev) {
      EXPECT_LT(*prev, *t) << text;
    }
    prev = t;
  }
  EXPECT_LT(*base::ParseRFC3339("1677-09-21T00:12:43.145224191Z"), min);
  EXPECT_GT(*base::ParseRFC3339("2262-04-11T23:47:16.854775808Z"), max);
  // Times beyond the years the parsers take are still written, with a sign
  // or a fifth digit.
  EXPECT_EQ(base::FormatRFC3339Nano(base::Timestamp{-62167219200 - 60, 0}), "-0001-12-31T23:59:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(base::Timestamp{253402300800, 0}), "10000-01-01T00:00:00Z");
}

// An offset near the year limits is removed on output. The text written back must parse to the
// same Timestamp, so nothing is lost at the edges.
TEST(Time, EdgeTimesAreWrittenBackAsTheirUTCForm) {
  struct {
    const char* in;
    const char* utc;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T05:31:00+05:31", "0001-01-01T00:00:00Z"},
      {"0000-12-31T23:00:00-01:00", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59+00:01", "9999-12-31T23:58:59Z"},
  };
  // The second check parses the UTC text and requires the same optional value as the original
  // input.
  for (const auto& c : cases) {
    auto t = base::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(base::FormatRFC3339Nano(*t), c.utc) << c.in;
    EXPECT_EQ(base::ParseRFC3339(c.utc), t) << c.in;
  }
}

// TimeUntil clamps the time left to between zero and the cap: past instants give 0, and any
// instant beyond the cap gives the cap itself.
TEST(Time, TimeUntilIsClampedForEveryTime) {
  using namespace std::chrono_literals;
  const auto now = base::Timestamp::Of(std::chrono::system_clock::now());
  EXPECT_EQ(base::TimeUntil(*base::ParseRFC3339("0001-01-01T00:00:00Z"), 60s), 0ns);
  EXPECT_EQ(base::TimeUntil(now, 60s), 0ns);
  EXPECT_EQ(base::TimeUntil(*base::ParseRFC3339("9999-12-31T23:59:59Z"), 60s), 60s);
  EXPECT_EQ(base::TimeUntil(now.Plus(61s), 60s), 60s);
  // Some real time passes after now is taken, so the remainder is checked within a margin, not for
  // an exact 30 s.
  const auto left = base::TimeUntil(now.Plus(30s), 60s);
  EXPECT_GT(left, 25s);
  EXPECT_LE(left, 30s);
}

// Feeding "a" then "bc" through Update must equal hashing "abc" in one call.
TEST(Crypto, Sha256AndHex) {
  EXPECT_EQ(base::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  base::Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // IsLowerHex needs exactly the given length and only lowercase digits: "abc" fails on length 4,
  // and "ABCDEF" fails on case.
  EXPECT_TRUE(base::IsLowerHex(base::Sha256Hex("x"), 64));
  EXPECT_FALSE(base::IsLowerHex("ABCDEF", 6));
  EXPECT_FALSE(base::IsLowerHex("abc", 4));
}

// IsUUID wants five hyphen-separated hex groups of 8, 4, 4, 4 and 12 digits. kUpper also rejects
// any lowercase letter, while a string of only digits passes both.
TEST(Crypto, UUIDForm) {
  struct Case {
    const char* text;
    bool any, upper;
  } cases[] = {
      {"0f8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b", true, false},
      {"0F8E1C2A-3B4D-4E5F-8A6B-7C8D9E0F1A2B", true, true},
      {"0F8E1C2A-3b4d-4E5F-8A6B-7C8D9E0F1A2B", true, false},  // mixed case
      {"00000000-0000-0000-0000-000000000000", true, true},
      {"0f8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2", false, false},    // one digit short
      {"0f8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b0", false, false},  // one too many
      {"0f8e1c2a3b4d4e5f8a6b7c8d9e0f1a2b", false, false},       // no hyphens
      {"0f8e1c2a-3b4d-4e5f-8a6b7-c8d9e0f1a2b", false, false},   // a hyphen one late
      {"0f8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a-b", false, false},   // a hyphen for a digit
      {"0f8e1c2a+3b4d-4e5f-8a6b-7c8d9e0f1a2b", false, false},
      {"0g8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b", false, false},   // not hexadecimal
      {"{0f8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a}", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::IsUUID(c.text), c.any) << c.text;
    EXPECT_EQ(base::IsUUID(c.text, base::UUIDCase::kUpper), c.upper) << c.text;
  }
  // Only the uppercase-made UUID is also checked under kUpper; both forms must pass the any-case
  // check.
  for (bool upper : {false, true}) {
    auto made = base::NewUUID(upper);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(base::IsUUID(*made)) << *made;
    if (upper) {
      EXPECT_TRUE(base::IsUUID(*made, base::UUIDCase::kUpper)) << *made;
    }
  }
}

// Decoding is strict: input length must be a multiple of four, padding may only close the last
// group, and the URL-safe characters "-" and "_" are refused.
TEST(Crypto, Base64StrictPadding) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"", true, ""},          {"Zg==", true, "f"},   {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
      {"Zg", false, ""},       {"Zm8", false, ""},    {"Z===", false, ""},  {"Zg=a", false, ""},
      {"Zm-_", false, ""},     {"Zg==Zg==", false, ""},
  };
  for (const auto& c : cases) {
    auto d = base::Base64Decode(c.in);
    EXPECT_EQ(d.has_value(), c.ok) << c.in;
    if (d && c.ok) {
      EXPECT_EQ(*d, c.out) << c.in;
    }
  }
  // A round trip through every byte value 0 to 255 checks both directions at once.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*base::Base64Decode(base::Base64Encode(all)), all);
}

// Is matches by error identity, not by text: a fresh error with the same message is not the
// sentinel, while the wrapped one still is.
TEST(Errors, WrapKeepsIdentityAndQuoteMatchesGo) {
  auto sentinel = base::NewError("device access is no longer active");
  auto wrapped = base::WrapPrefix("presence", sentinel);
  EXPECT_EQ(base::Text(wrapped), "presence: device access is no longer active");
  EXPECT_TRUE(base::Is(wrapped, sentinel));
  EXPECT_FALSE(base::Is(base::NewError("device access is no longer active"), sentinel));
  // Quote escapes the quote, newline, control bytes and invalid bytes as \x escapes, but keeps a
  // valid two-byte UTF-8 letter as raw bytes.
  EXPECT_EQ(base::Quote("a\"b\n\x01\xff\xc3\xa9"), "\"a\\\"b\\n\\x01\\xff\xc3\xa9\"");
  EXPECT_EQ(base::StatusLine(404), "404 Not Found");
  // A code with no registered text is written as the bare number, with no trailing space.
  EXPECT_EQ(base::StatusLine(599), "599");
}

// Reading the value side of a failed Result, whether by value(), operator-> or rvalue value(),
// ends the program with the quoted error text; reading error() from a good Result ends it too.
TEST(ResultDeathTest, ReadingTheWrongSideEndsTheProgram) {
  base::Result<std::string> failed = base::NewError("disk is full");
  base::Result<std::string> good = std::string("kept");
  EXPECT_EQ(base::Text(failed.error()), "disk is full");
  EXPECT_EQ(*good, "kept");
  const char* const kValueOfFailed = "base::Result: value read from a failed result: \"disk is full\"";
  EXPECT_DEATH((void)failed.value(), kValueOfFailed);
  EXPECT_DEATH((void)failed->size(), kValueOfFailed);
  EXPECT_DEATH((void)std::move(failed).value(), kValueOfFailed);
  EXPECT_DEATH((void)good.error(), "base::Result: error read from a good result");
}

TEST(Errors, StatusTextForEveryRegisteredCode) {
  // HTTP/2 answers carry no reason phrase, so ours is all a message shows.
  const std::pair<int, const char*> registered[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {104, "Upload Resumption Supported"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {306, "Unused"}, {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // StatusLine must be the code, one space and exactly the StatusText for every registered code.
  for (const auto& [code, text] : registered) {
    EXPECT_EQ(base::StatusText(code), text) << code;
    EXPECT_EQ(base::StatusLine(code), std::to_string(code) + " " + text);
  }
  // Gaps inside each hundred, the values just outside the ranges, zero and negatives all give an
  // empty text.
  for (int unassigned : {0, 99, 105, 209, 299, 309, 419, 420, 427, 430, 450, 452, 509, 512, 600, -404}) {
    EXPECT_EQ(base::StatusText(unassigned), "") << unassigned;
  }
}

}  // namespace
