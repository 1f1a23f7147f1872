/*
 * Tests the configuration checks offline. Each record is built with the signing helpers, written
 * to JSON, decoded by DecodeConfiguration and checked by ValidateConfiguration against a fixed
 * clock and a chosen public key. The main table names, for each broken record, the exact message
 * of the check that should reject it. Cases that break two checks at once pin the order in which
 * the checks run. Further tables cover expiry times far outside the nanosecond clock range, the
 * three accepted expiry text forms, and the decoder's rules for types, nulls, trailing text and
 * nesting depth.
 */
#include "agent/configuration.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/time.h"
#include "testing/signed_config.h"

namespace {

using base::json::Value;
using testing_support::LeaseText;
using testing_support::MakePlan;
using testing_support::PlanHash;
using testing_support::SignConfiguration;
using testing_support::SignerOf;
using testing_support::SignOptions;
using testing_support::TestSigningKey;

constexpr const char* kDevice = "dev_A-1";

// Validation takes the time as an argument. A fixed instant makes At(n) exactly n seconds after
// it, so boundary cases at 0, 180 and 181 s are deterministic.
base::SysTime Now() { return std::chrono::system_clock::from_time_t(1906545600); }  // 2030-06-01T12:00:00Z
// Offsets may be negative: At(-5) is five seconds before Now().
std::string At(int seconds_from_now) { return base::FormatRFC3339(Now() + std::chrono::seconds(seconds_from_now)); }

std::string ErrorText(const base::Error& e) { return e ? e->Message() : ""; }

// The whole road an answer takes: encode as the service would, decode, check.
std::string Check(const Value& record, const std::string& key_b64) {
  auto c = agent::DecodeConfiguration(base::json::Write(record).value());
  // Decode failures carry a "decode: " prefix, so they never match a validation message; a valid
  // record gives "".
  if (!c) return "decode: " + base::Text(c.error());
  return ErrorText(agent::ValidateConfiguration(kDevice, key_b64, Now(), *c));
}

struct Keys {
  TestSigningKey service;
  TestSigningKey other;
};

// Function-local static: both keys are created on first use and shared by every test in the run.
Keys& K() {
  static Keys k;
  return k;
}

struct Case {
  const char* name;
  std::function<Value()> record;
  std::string want;  // "" accepted
  // Cases override this to feed malformed or wrong-length keys.
  std::function<std::string()> key = [] { return K().service.PublicKeyBase64(); };
};

Value Signed(const Value& plan, SignOptions o = {}) { return SignConfiguration(SignerOf(K().service), kDevice, plan, o); }
Value Plan(int expires_in = 3600) {
  // The extra fields give the plan a body that the plan hash must cover.
  return MakePlan(kDevice, At(expires_in), Value::parse(R"({"runtime":"llamacpp","timeout_seconds":120})"));
}
SignOptions Lease(const std::string& expires) {
  // Lease and Hash each set one option and leave the rest at their defaults.
  SignOptions o;
  o.lease_expires = expires;
  return o;
}
SignOptions Hash(const std::string& h) {
  SignOptions o;
  o.plan_hash = h;
  return o;
}
std::string Upper(std::string s) {
  // Goes through unsigned char because std::toupper requires a value representable as unsigned
  // char.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

TEST(ValidateConfiguration, ChecksInOrderWithTheirMessages) {
  const std::string kBinding = "configuration device binding is invalid";
  const std::string kKey = "configuration public key is invalid";
  const std::string kSig = "configuration signature is invalid";
  const std::string kPlanBinding = "configuration plan binding is invalid";
  const std::string kExpiry = "configuration expiry is invalid";
  const std::string kExpired = "configuration has expired";
  const std::string kLeaseBound = "execution lease is expired or outside its bound";
  const std::string kLeaseSig = "execution lease signature is invalid";
  const std::string kHash = "configuration plan hash is invalid";

  // Cases are grouped by the step that should reject them, in the order the steps run. Cases named
  // "beats" break two steps at once and expect the earlier step's message. Empty hash and empty
  // signature fail at the binding step.
  const Case cases[] = {
      {"valid", [] { return Signed(Plan()); }, ""},
      {"valid with installation state", [] { SignOptions o; o.installation_state = "pending"; return Signed(Plan(), o); }, ""},
      // 1. device binding
      {"bound to another device", [] { SignOptions o; o.device_id = "dev-other"; return Signed(Plan(), o); }, kBinding},
      {"device id missing", [] { auto r = Signed(Plan()); r.erase("device_id"); return r; }, kBinding},
      {"empty hash", [] { return Signed(Plan(), Hash("")); }, kBinding},
      {"empty signature", [] { auto r = Signed(Plan()); r["signature"] = ""; return r; }, kBinding},
      {"another device beats a bad signature",
       [] { SignOptions o; o.device_id = "x"; auto r = Signed(Plan(), o); r["signature"] = "@@"; return r; }, kBinding},
      // 2. key
      {"key not base64", [] { return Signed(Plan()); }, kKey, [] { return std::string("not a key"); }},
      {"key of 31 bytes", [] { return Signed(Plan()); }, kKey,
       [] { return base::Base64Encode(std::string(31, 'k')); }},
      {"key without padding", [] { return Signed(Plan()); }, kKey,
       [] { auto k = K().service.PublicKeyBase64(); return k.substr(0, k.size() - 1); }},
      {"bad key beats a bad signature", [] { auto r = Signed(Plan()); r["signature"] = "@@"; return r; }, kKey,
       [] { return std::string(""); }},
      // 3. signature
      {"signed by another key", [] { return SignConfiguration(SignerOf(K().other), kDevice, Plan()); }, kSig},
      {"signature not base64", [] { auto r = Signed(Plan()); r["signature"] = "!!!!"; return r; }, kSig},
      {"signature of 63 bytes", [] { auto r = Signed(Plan()); r["signature"] = base::Base64Encode(std::string(63, 's')); return r; }, kSig},
      {"signature over hash and newline",
       [] {
         auto p = Plan();
         auto r = Signed(p);
         // A signature over the hash plus a trailing newline is refused, so the signed text must
         // match byte for byte.
         r["signature"] = base::Base64Encode(K().service.Sign(PlanHash(p) + "\n"));
         return r;
       },
       kSig},
      {"bad signature beats a wrong plan device",
       [] { auto r = SignConfiguration(SignerOf(K().other), kDevice, MakePlan("x", At(60))); return r; }, kSig},
      // 4. plan binding
      {"plan for another device", [] { return Signed(MakePlan("dev-other", At(60))); }, kPlanBinding},
      {"plan device id as a number",
       [] { auto p = Plan(); p["device_id"] = 7; return Signed(p); }, kPlanBinding},
      {"plan without expiry", [] { auto p = Plan(); p.erase("expires_at"); return Signed(p); }, kPlanBinding},
      {"plan expiry empty", [] { return Signed(MakePlan(kDevice, "")); }, kPlanBinding},
      {"plan expiry a number", [] { auto p = Plan(); p["expires_at"] = 1900000000; return Signed(p); }, kPlanBinding},
      {"no plan", [] { auto r = Signed(Plan()); r.erase("plan"); return r; }, kPlanBinding},
      {"plan null", [] { auto r = Signed(Plan()); r["plan"] = nullptr; return r; }, kPlanBinding},
      // 5. expiry format
      {"expiry a date only", [] { return Signed(MakePlan(kDevice, "2030-06-02")); }, kExpiry},
      {"blank form with a zone", [] { return Signed(MakePlan(kDevice, "2030-06-02 00:00:00Z")); }, kExpiry},
      {"expiry not a time", [] { return Signed(MakePlan(kDevice, "tomorrow")); }, kExpiry},
      // 6. time
      {"expired", [] { return Signed(Plan(-1)); }, kExpired},
      {"expiring now", [] { return Signed(Plan(0)); }, kExpired},
      {"expired beats a bad hash", [] { return Signed(Plan(-1), Hash(std::string(64, 'a'))); }, kExpired},
      {"blank form read as UTC", [] { return Signed(MakePlan(kDevice, "2030-06-01 12:00:01")); }, ""},
      {"blank form with fraction, past", [] { return Signed(MakePlan(kDevice, "2030-06-01 11:59:59.999")); }, kExpired},
      {"no zone read as UTC", [] { return Signed(MakePlan(kDevice, "2030-06-01T12:00:00.5")); }, ""},
      {"lease makes a past plan expiry irrelevant", [] { return Signed(Plan(-86400), Lease(At(60))); }, ""},
      {"lease at now plus 180 s", [] { return Signed(Plan(), Lease(At(180))); }, ""},
      {"lease at now plus 181 s", [] { return Signed(Plan(), Lease(At(181))); }, kLeaseBound},
      {"lease at now", [] { return Signed(Plan(), Lease(At(0))); }, kLeaseBound},
      {"lease in the past", [] { return Signed(Plan(), Lease(At(-5))); }, kLeaseBound},
      {"lease with fraction and offset", [] { return Signed(Plan(), Lease("2030-06-01T14:01:30.12345+02:00")); }, ""},
      {"lease without zone", [] { return Signed(Plan(), Lease("2030-06-01T12:01:00")); }, kLeaseBound},
      {"lease empty", [] { return Signed(Plan(), Lease("")); }, kLeaseBound},
      {"lease beyond bound beats a bad lease signature",
       [] { auto r = Signed(Plan(), Lease(At(600))); r["execution_lease"]["signature"] = "x"; return r; }, kLeaseBound},
      {"lease signed by another key",
       [] {
         auto r = Signed(Plan(), Lease(At(60)));
         // The lease text and expiry are correct, but the other key signed them.
         r["execution_lease"]["signature"] = base::Base64Encode(K().other.Sign(LeaseText(kDevice, r["plan_hash"].get<std::string>(), At(60))));
         return r;
       },
       kLeaseSig},
      {"lease not covering the plan",
       [] {
         auto r = Signed(Plan(), Lease(At(60)));
         r["execution_lease"]["signature"] =
             base::Base64Encode(K().service.Sign(LeaseText(kDevice, PlanHash(Plan(7200)), At(60))));
         return r;
       },
       kLeaseSig},
      {"lease for another device",
       [] {
         auto r = Signed(Plan(), Lease(At(60)));
         r["execution_lease"]["signature"] = base::Base64Encode(K().service.Sign(LeaseText("dev-other", r["plan_hash"].get<std::string>(), At(60))));
         return r;
       },
       kLeaseSig},
      {"lease text without its first line",
       [] {
         auto r = Signed(Plan(), Lease(At(60)));
         // Device, hash and expiry alone, without the line LeaseText puts first, do not verify.
         std::string text = std::string(kDevice) + "\n" + r["plan_hash"].get<std::string>() + "\n" + At(60);
         r["execution_lease"]["signature"] = base::Base64Encode(K().service.Sign(text));
         return r;
       },
       kLeaseSig},
      {"lease text with a final newline",
       [] {
         auto r = Signed(Plan(), Lease(At(60)));
         // A trailing newline after the lease text also breaks the signature.
         r["execution_lease"]["signature"] = base::Base64Encode(K().service.Sign(LeaseText(kDevice, r["plan_hash"].get<std::string>(), At(60)) + "\n"));
         return r;
       },
       kLeaseSig},
      {"lease signature not base64",
       [] { auto r = Signed(Plan(), Lease(At(60))); r["execution_lease"]["signature"] = "%%%%"; return r; }, kLeaseSig},
      {"lease signature empty",
       [] { auto r = Signed(Plan(), Lease(At(60))); r["execution_lease"]["signature"] = ""; return r; }, kLeaseSig},
      {"bad lease beats a bad hash", [] { return Signed(Plan(), [] { auto o = Lease(At(900)); o.plan_hash = "ab"; return o; }()); }, kLeaseBound},
      // 7. hash
      {"upper-case hash", [] { auto p = Plan(); return Signed(p, Hash(Upper(PlanHash(p)))); }, kHash},
      {"short hash", [] { auto p = Plan(); return Signed(p, Hash(PlanHash(p).substr(0, 63))); }, kHash},
      {"hash with a final newline", [] { auto p = Plan(); return Signed(p, Hash(PlanHash(p) + "\n")); }, kHash},
      {"hash of another plan", [] { return Signed(Plan(), Hash(PlanHash(Plan(7200)))); }, kHash},
      {"plan changed after signing", [] { auto r = Signed(Plan()); r["plan"]["runtime"] = "vllm"; return r; }, kHash},
      {"upper-case hash signed as lowercase",
       [] {
         auto p = Plan();
         auto r = Signed(p);
         // The signature covers the lower-case hash, so changing its case after signing trips the
         // signature step before the hash comparison runs.
         r["plan_hash"] = Upper(PlanHash(p));
         return r;
       },
       kSig},
  };
  for (const auto& tc : cases) {
    // tc.key() is the service key unless the case overrides it.
    EXPECT_EQ(Check(tc.record(), tc.key()), tc.want) << tc.name;
  }
}

TEST(ValidateConfiguration, TimesOutsideTheNanosecondClockCompareCorrectly) {
  // Years past the system clock's nanosecond range (about 1678-2262) are
  // still valid times; once they overflowed and compared the wrong way.
  const std::string kExpired = "configuration has expired";
  const std::string kLeaseBound = "execution lease is expired or outside its bound";
  const std::string kInvalid = "configuration expiry is invalid";
  struct {
    const char* plan_expiry;
    const char* lease;  // nullptr: no lease
    std::string want;
  } cases[] = {
      {"1600-01-01T00:00:00Z", nullptr, kExpired},
      {"1677-09-21T00:12:43Z", nullptr, kExpired},
      {"0001-01-01T00:00:00Z", nullptr, kExpired},
      {"0001-01-01T23:59:00+23:59", nullptr, kExpired},  // the first second of year 1 in UTC
      {"0001-01-01 00:00:00", nullptr, kExpired},
      {"1600-01-01T00:00:00", nullptr, kExpired},
      {"0000-01-01T00:00:00Z", nullptr, kInvalid},
      {"0000-01-01T00:00:00+05:31", nullptr, kInvalid},  // before year 1 in UTC
      {"0000-01-01 00:00:00", nullptr, kInvalid},
      {"2262-04-12T00:00:00Z", nullptr, ""},
      {"2262-04-11T23:47:16.854775808Z", nullptr, ""},
      {"9999-12-31T23:59:59.999999999Z", nullptr, ""},
      {"9999-12-31T23:59:59+23:59", nullptr, ""},
      {"9999-12-31 23:59:59", nullptr, ""},
      {"9999-12-31T23:59:59-00:01", nullptr, kInvalid},  // after year 9999 in UTC
      {"2030-06-01T13:00:00Z", "1600-01-01T00:00:00Z", kLeaseBound},
      {"2030-06-01T13:00:00Z", "0000-01-01T00:00:00+23:59", kLeaseBound},
      {"2030-06-01T13:00:00Z", "2262-04-12T00:00:00Z", kLeaseBound},
      {"2030-06-01T13:00:00Z", "9999-12-31T23:59:59-23:59", kLeaseBound},
      {"1600-01-01T00:00:00Z", "2030-06-01T12:01:00Z", ""},
  };
  // Each plan expiry is checked against the fixed Now(). Times before year 1 or after year 9999 in
  // UTC are format errors, earlier valid years are expired, and later ones stay valid.
  for (const auto& tc : cases) {
    SignOptions o;
    // A lease, when present, takes over from the plan expiry: the last case pairs a year-1600 plan
    // with a lease 60 s out and passes.
    if (tc.lease) o.lease_expires = tc.lease;
    EXPECT_EQ(Check(Signed(MakePlan(kDevice, tc.plan_expiry), o), K().service.PublicKeyBase64()), tc.want)
        << tc.plan_expiry << " lease " << (tc.lease ? tc.lease : "none");
  }
}

TEST(ValidateConfiguration, SameChecksForTheSimulatorsKey) {
  // Configurations from the helpers verify with the key that signed them.
  TestSigningKey key;
  // The plan holds a fraction, a negative zero and a large exponent. The record must still verify,
  // so the helpers' hash and the validator's hash have to agree on these numbers.
  auto plan = MakePlan(kDevice, At(60), Value::parse(R"({"n":[1.5,-0.0,1e21]})"));
  // A 30 s lease lies inside the 180 s bound.
  auto record = SignConfiguration(SignerOf(key), kDevice, plan, Lease(At(30)));
  EXPECT_EQ(Check(record, key.PublicKeyBase64()), "");
  // The same record checked against the shared service key fails at the signature step.
  EXPECT_EQ(Check(record, K().service.PublicKeyBase64()), "configuration signature is invalid");
}

TEST(ParseConfigurationExpiry, ThreeFormatsReadAsUTC) {
  struct {
    const char* text;
    const char* want;  // RFC 3339 with nanoseconds in UTC, "" for failure
  } cases[] = {
      {"2030-01-02T03:04:05Z", "2030-01-02T03:04:05Z"},
      {"2030-01-02T03:04:05.25Z", "2030-01-02T03:04:05.25Z"},
      {"2030-01-02T05:34:05.12345+02:30", "2030-01-02T03:04:05.12345Z"},
      {"2030-01-01T23:04:05-04:00", "2030-01-02T03:04:05Z"},
      {"2030-01-02T03:04:05", "2030-01-02T03:04:05Z"},
      {"2030-01-02T03:04:05.123456789", "2030-01-02T03:04:05.123456789Z"},
      {"2030-01-02 03:04:05", "2030-01-02T03:04:05Z"},
      {"2030-01-02 03:04:05.5", "2030-01-02T03:04:05.5Z"},
      // Digits past nanoseconds are valid and dropped, not rounded.
      {"2030-01-02T03:04:05.1234567899Z", "2030-01-02T03:04:05.123456789Z"},
      {"2030-01-02T03:04:05.1234567899", "2030-01-02T03:04:05.123456789Z"},
      {"2030-01-02 03:04:05.0000000001", "2030-01-02T03:04:05Z"},
      // Years 0001-9999 in UTC, in each format.
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-12-31T23:00:00-01:00", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59+00:01", "9999-12-31T23:58:59Z"},
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59", "9999-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00+05:31", ""},
      {"9999-12-31T23:59:59-00:01", ""},
      {"0000-12-31T23:59:59Z", ""},
      {"0000-12-31T23:59:59", ""},
      {"0000-12-31 23:59:59", ""},
      {"2030-01-02 03:04:05Z", ""},
      {"2030-01-02 03:04:05+02:00", ""},
      {"2030-01-02", ""},
      {"2030-01-02T03:04", ""},
      {"2030-01-02T03:04:05.", ""},
      {"2030-02-30T03:04:05Z", ""},
      {"2030-01-02T03:04:05 ", ""},
      {"", ""},
  };
  // Every failure reports the same message. Successes are compared in RFC 3339 form without
  // trailing zero digits. In the +02:30 case, 05:34:05.12345 minus 2 h 30 min gives
  // 03:04:05.12345Z.
  for (const auto& tc : cases) {
    auto t = agent::parseConfigurationExpiry(tc.text);
    // An empty want marks a case that must fail.
    if (*tc.want == '\0') {
      ASSERT_FALSE(t.ok()) << tc.text;
      EXPECT_EQ(t.error()->Message(), "unsupported expiry format");
    } else {
      ASSERT_TRUE(t.ok()) << tc.text;
      EXPECT_EQ(base::FormatRFC3339Nano(*t), tc.want) << tc.text;
    }
  }
}

TEST(DecodeConfiguration, ReadsOneValueWithTheDecodingRules) {
  // Unknown fields, extra lease fields and text after the first value are all ignored.
  auto c = agent::DecodeConfiguration(
      R"({"installation_state":"pending","device_id":"d","plan":{"x":-0,"y":0,"z":1},"plan_hash":"h","signature":"s",)"
      R"("execution_lease":{"expires_at":"e","signature":"ls","other":1},"unknown":[1]} trailing text)");
  ASSERT_TRUE(c.ok()) << base::Text(c.error());
  EXPECT_EQ(c->InstallationState, "pending");
  EXPECT_EQ(c->DeviceID, "d");
  EXPECT_EQ(c->PlanHash, "h");
  EXPECT_EQ(c->Signature, "s");
  ASSERT_TRUE(c->Lease.has_value());
  EXPECT_EQ(c->Lease->ExpiresAt, "e");
  EXPECT_EQ(c->Lease->Signature, "ls");
  // Canonical output keeps -0 apart from 0, so the plan's numbers survive as written.
  EXPECT_EQ(base::json::Canonical(c->Plan).value(), R"({"x":-0,"y":0,"z":1})");

  // A null reads as absent, giving an empty device id, no lease and a null plan, and leaves
  // validation to reject them.
  auto nulls = agent::DecodeConfiguration(R"({"device_id":null,"plan":null,"execution_lease":null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->DeviceID, "");
  EXPECT_FALSE(nulls->Lease.has_value());
  EXPECT_TRUE(nulls->Plan.is_null());

  // Each must fail to decode: an empty or truncated body, a top level that is not an object, a
  // wrong JSON type for a known field, and a number outside double range.
  for (const char* bad : {"", "[1]", "\"text\"", R"({"device_id":5})", R"({"plan":"p"})", R"({"plan":[1]})",
                          R"({"execution_lease":"l"})", R"({"execution_lease":{"expires_at":1}})",
                          R"({"signature":true})", R"({"plan":{"n":1e400}})", R"({"plan":{"a":)"}) {
    EXPECT_FALSE(agent::DecodeConfiguration(bad).ok()) << bad;
  }
}

TEST(DecodeConfiguration, RefusesHostileNestingWithoutCrashing) {
  // 20000 levels of nesting are refused by the decoder.
  std::string deep = "{\"plan\":{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}}";
  EXPECT_FALSE(agent::DecodeConfiguration(deep).ok());
  // 9990 levels decode, and the canonical hash then walks the same depth.
  std::string fine = "{\"plan\":{\"a\":" + std::string(9990, '[') + std::string(9990, ']') + "}}";
  auto c = agent::DecodeConfiguration(fine);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(agent::CanonicalPlanHash(c->Plan).ok());
}

}  // namespace
