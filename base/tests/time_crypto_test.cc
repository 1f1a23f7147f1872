#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"

namespace {

using std::chrono::system_clock;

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
  };
  for (const auto& c : cases) {
    auto t = base::ParseRFC3339(c.in);
    EXPECT_EQ(t.has_value(), c.ok) << c.in;
    if (t && c.ok) {
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count(), c.unix_seconds) << c.in;
    }
  }
}

TEST(Time, FormatRoundTrips) {
  auto t = system_clock::from_time_t(1769850300) + std::chrono::milliseconds(250);
  EXPECT_EQ(base::FormatRFC3339(t), "2026-01-31T09:05:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(t), "2026-01-31T09:05:00.25Z");
  EXPECT_EQ(*base::ParseRFC3339(base::FormatRFC3339Nano(t)), t);
}

TEST(Crypto, Sha256AndHex) {
  EXPECT_EQ(base::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  base::Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(base::IsLowerHex(base::Sha256Hex("x"), 64));
  EXPECT_FALSE(base::IsLowerHex("ABCDEF", 6));
  EXPECT_FALSE(base::IsLowerHex("abc", 4));
}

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
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*base::Base64Decode(base::Base64Encode(all)), all);
}

TEST(Errors, WrapKeepsIdentityAndQuoteMatchesGo) {
  auto sentinel = base::NewError("device access is no longer active");
  auto wrapped = base::WrapPrefix("presence", sentinel);
  EXPECT_EQ(base::Text(wrapped), "presence: device access is no longer active");
  EXPECT_TRUE(base::Is(wrapped, sentinel));
  EXPECT_FALSE(base::Is(base::NewError("device access is no longer active"), sentinel));
  EXPECT_EQ(base::Quote("a\"b\n\x01\xff\xc3\xa9"), "\"a\\\"b\\n\\x01\\xff\xc3\xa9\"");
  EXPECT_EQ(base::StatusLine(404), "404 Not Found");
  EXPECT_EQ(base::StatusLine(599), "599");
}

}  // namespace
