/*
 * Tests the credential store helpers against an in-memory Keychain and against the session's real
 * one. They cover how each Keychain status becomes a storage failure on write, read and delete,
 * and the update-then-add write order. They also cover the date parser and printer, the device and
 * team decoders and encoders, the shared token rule, and the checks storeTeamCredential makes
 * before writing. MemoryStore records each call and can fail the next call of a chosen kind, so a
 * case sees both the failure and whether a later step ran. Fails turns a thrown failure into a
 * message-and-code pair for comparison.
 */
#include "setup-app/clients/credentials/credential_store.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "platform/keychain/memory_store.h"
#include "setup-app/core/uuid.h"
#include "setup-app/clients/tests/client_test_support.h"

namespace setupapp {
namespace {

using keychain::MemoryStore;
using Op = MemoryStore::Op;

const std::string kDeviceUnavailable = "Client credential is unavailable. Reconnect from the Device Agent.";

using setupapp_test::Failure;
using setupapp_test::Fails;

// A storage failure carries its code twice: in parentheses inside the message, and as the code
// itself.
Failure Storage(const std::string& code) {
  return {"Olvenray credential storage is unavailable (" + code + ").", code};
}

// 2030-01-01T00:00:00Z in seconds since 2001-01-01T00:00:00Z.
constexpr double k2030 = 1893456000.0 - 978307200.0;

TEST(CredentialStore, KeychainStatusesMapToFailures) {
  struct Case {
    keychain::Status status;
    std::string saving, reading;
  } cases[] = {
      {keychain::kAuthFailed, "keychain_denied", "keychain_denied"},
      {keychain::kUserCanceled, "keychain_denied", "keychain_denied"},
      {keychain::kInteractionNotAllowed, "keychain_interaction_required", "keychain_interaction_required"},
      {keychain::kItemNotFound, "keychain_missing", "keychain_missing"},
      {keychain::kNotAvailable, "keychain_save_failed", "keychain_read_failed"},
      {keychain::kDuplicateItem, "keychain_save_failed", "keychain_read_failed"},
      {-1, "keychain_save_failed", "keychain_read_failed"},
  };
  const keychain::Query q = deviceQuery(newUUID());
  // Each status runs through four fresh stores, so one operation's failure cannot affect the next.
  for (const Case& c : cases) {
    // Writing: the update's status, or the add's after "not found".
    MemoryStore update_fails;
    update_fails.FailNext(Op::kUpdate, c.status);
    auto got = Fails([&] { saveClaudeCredential(update_fails, q, "v"); });
    // Not found on update is the normal first-write case, so the save goes on to add and succeeds.
    if (c.status == keychain::kItemNotFound) {
      EXPECT_FALSE(got) << c.status;  // not found: the item is added
      EXPECT_EQ(update_fails.Get(q), "v");
    } else {
      EXPECT_EQ(got, Storage(c.saving)) << c.status;
      // Any other update failure stops the write without trying add.
      EXPECT_EQ(update_fails.Calls(), std::vector<Op>{Op::kUpdate}) << c.status;
    }
    MemoryStore add_fails;
    add_fails.FailNext(Op::kAdd, c.status);
    EXPECT_EQ(Fails([&] { saveClaudeCredential(add_fails, q, "v"); }), Storage(c.saving)) << c.status;
    // A failed add leaves the store empty, so no partial item remains.
    EXPECT_EQ(add_fails.Size(), 0u);

    // Reading.
    MemoryStore read_fails;
    read_fails.Put(q, "v");
    read_fails.FailNext(Op::kCopy, c.status);
    // Reads use their own failed-read code for statuses with no specific mapping, where writes use
    // the failed-save code.
    EXPECT_EQ(Fails([&] { readClientCredential(read_fails, q); }), Storage(c.reading)) << c.status;

    // Deleting: a missing item is deleted already; anything else is
    // reported, never passed off as success.
    MemoryStore delete_fails;
    delete_fails.Put(q, "v");
    delete_fails.FailNext(Op::kDelete, c.status);
    got = Fails([&] { deleteClientCredential(delete_fails, q); });
    if (c.status == keychain::kItemNotFound) {
      EXPECT_FALSE(got) << c.status;
    } else {
      // Delete failures report the saving codes, and the item stays in place.
      EXPECT_EQ(got, Storage(c.saving)) << c.status;
      EXPECT_EQ(delete_fails.Get(q), "v") << c.status;
    }
  }
  // Success without data reads as a failed read.
  MemoryStore no_data;
  no_data.Put(q, "v");
  no_data.FailNext(Op::kCopy, keychain::kSuccess);
  EXPECT_EQ(Fails([&] { readClientCredential(no_data, q); }), Storage("keychain_read_failed"));
}

TEST(CredentialStore, FirstWriteAddsLaterWritesUpdate) {
  MemoryStore store;
  const keychain::Query q = teamQuery(newUUID());
  EXPECT_EQ(q.service, "com.olvenray.team-client");
  saveClaudeCredential(store, q, "one");
  saveClaudeCredential(store, q, "two");
  // The first save tries update, finds nothing and adds; the second only updates. Deleting a
  // missing item twice does not throw.
  EXPECT_EQ(store.Calls(), (std::vector<Op>{Op::kUpdate, Op::kAdd, Op::kUpdate}));
  EXPECT_EQ(readClientCredential(store, q), "two");
  deleteClientCredential(store, q);
  deleteClientCredential(store, q);
  EXPECT_EQ(Fails([&] { readClientCredential(store, q); }), Storage("keychain_missing"));
}

TEST(CredentialStore, CredentialDate) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"2030-01-01T00:00:00Z", k2030},
      {"2030-01-01T00:00:00.250Z", k2030 + 0.25},
      {"2030-01-01T02:00:00+02:00", k2030},
      {"2029-12-31T19:00:00-05:00", k2030},
      {"2030-01-01T00:00:00", k2030},
      {"2030-01-01T00:00:00.5", k2030 + 0.5},
      {"2001-01-01T00:00:00Z", 0.0},
      {"1970-01-01T00:00:00Z", -978307200.0},
      {"9999-12-31T23:59:59Z", 253402300799.0 - 978307200.0},
      {"0001-01-01T00:00:00Z", -62135596800.0 - 978307200.0},
      {"0000-01-01T00:00:00+05:31", std::nullopt},
      {"9999-12-31T23:59:59-00:01", std::nullopt},
      {"2030-01-01", std::nullopt},
      {"2030-01-01T00:00Z", std::nullopt},
      {"2030-01-01 00:00:00Z", std::nullopt},
      {"2030-02-30T00:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T00:00:00+0200", std::nullopt},
      {"2030-01-01T00:00:00.Z", std::nullopt},
      {"2030-01-01T00:00:00ZZ", std::nullopt},
      {"2030-01-01T00:00:00z", std::nullopt},
      {" 2030-01-01T00:00:00Z", std::nullopt},
      {"1893456000", std::nullopt},
      {"", std::nullopt},
      {"Z", std::nullopt},
      {"tomorrow", std::nullopt},
      {std::string("2030-01-01T00:00:00\0Z", 21), std::nullopt},
  };
  // Offsets shift the time to UTC and a missing zone reads as UTC. Only years 0001 to 9999 are
  // kept after that shift, so an offset that carries a date outside them is refused.
  for (const Case& c : cases) {
    auto got = credentialDate(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
    }
  }
  // The writer cuts the fraction, 0.75 here, to whole seconds, and gives an empty string for
  // values it cannot write, such as 1e300 or NaN.
  EXPECT_EQ(credentialDateText(k2030 + 0.75), "2030-01-01T00:00:00Z");
  EXPECT_EQ(credentialDateText(1e300), "");
  EXPECT_EQ(credentialDateText(NAN), "");
  // -1e6 is a whole second in late 2000, before the reference date, and reads back unchanged.
  EXPECT_EQ(credentialDate(credentialDateText(-1e6)), -1e6);
  // Every time it writes reads back: years 0001 to 9999 and no others.
  const double first = -62135596800.0 - 978307200.0, end = 253402300800.0 - 978307200.0;
  EXPECT_EQ(credentialDateText(first), "0001-01-01T00:00:00Z");
  // Half a second before the first instant of year 0001 would print in year 0000 and is refused,
  // while half a second before end still prints as 9999-12-31T23:59:59.
  EXPECT_EQ(credentialDateText(first - 0.5), "");
  EXPECT_EQ(credentialDateText(end - 0.5), "9999-12-31T23:59:59Z");
  EXPECT_EQ(credentialDateText(end), "");
  for (double t : {first, end - 1}) EXPECT_EQ(credentialDate(credentialDateText(t)), t);
}

TEST(CredentialStore, DecodesDeviceValues) {
  // 100 letters, four mixed characters and six digits make 110 after the ten-character prefix; the
  // case list shows 111 is refused.
  const std::string allowed = "ol_client_" + std::string(100, 'a') + "Z9_-" + "012345";  // 110 after the prefix
  ASSERT_EQ(allowed.size(), 120u);
  struct Case {
    std::string name, value;
    std::string kind;  // "json", "legacy" or "fail"
  } cases[] = {
      {"complete", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":1.5,"renewalID":"id"})", "json"},
      {"no renewal id", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":100})", "json"},
      {"renewal id null", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":100,"renewalID":null})", "json"},
      {"unknown keys", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":100,"x":[1]})", "json"},
      {"legacy, 110 characters", allowed, "legacy"},
      {"legacy, 1 character", "ol_client_x", "legacy"},
      {"legacy, 111 characters", allowed + "a", "fail"},
      {"legacy, a dot", "ol_client_abc.def", "fail"},
      {"legacy, a newline", "ol_client_abc\n", "fail"},
      {"legacy, bare prefix", "ol_client_", "fail"},
      {"legacy, other prefix", "ol_team_abc", "fail"},
      {"no refresh token", R"({"accessToken":"a","accessExpiresAt":100})", "fail"},
      {"expiry a string", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":"2030-01-01T00:00:00Z"})", "fail"},
      {"expiry a Boolean", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":true})", "fail"},
      {"expiry out of range", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":1e999})", "fail"},
      {"token a number", R"({"accessToken":1,"refreshToken":"r","accessExpiresAt":100})", "fail"},
      {"renewal id a number", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":100,"renewalID":7})", "fail"},
      {"token with a line break", R"({"accessToken":"a","refreshToken":"r\r\nX-Evil: 1","accessExpiresAt":100})", "fail"},
      {"array", R"([{"accessToken":"a","refreshToken":"r","accessExpiresAt":100}])", "fail"},
      {"garbage", std::string("\x00\xff\xfe garbage", 12), "fail"},
      {"empty", "", "fail"},
      {"huge", std::string(2 << 20, 'x'), "fail"},
  };
  for (const Case& c : cases) {
    std::string kind = "fail";
    try {
      auto v = decodeDeviceCredential(c.value);
      kind = std::holds_alternative<LegacyClientToken>(v) ? "legacy" : "json";
      // A legacy value decodes to its whole raw string as the token.
      if (auto* legacy = std::get_if<LegacyClientToken>(&v)) {
        EXPECT_EQ(legacy->token, c.value) << c.name;
      }
    } catch (const ClaudeSetupFailure& f) {
      // Every refusal uses the one device message with no code, whatever was wrong with the value.
      EXPECT_EQ(Failure({f.message, f.code}), Failure({kDeviceUnavailable, std::nullopt})) << c.name;
    }
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  auto c = std::get<ClaudeCredential>(decodeDeviceCredential(
      R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":1.5,"renewalID":"id"})"));
  EXPECT_EQ(c.accessToken, "a");
  EXPECT_EQ(c.refreshToken, "r");
  EXPECT_EQ(c.accessExpiresAt, 1.5);
  EXPECT_EQ(c.renewalID, "id");
  // Round trip; no renewal id is written when there is none.
  std::string encoded = encodeClaudeCredential({"a", "r", 12.25, std::nullopt});
  EXPECT_EQ(encoded.find("renewalID"), std::string::npos);
  auto back = std::get<ClaudeCredential>(decodeDeviceCredential(encoded));
  EXPECT_EQ(back.accessExpiresAt, 12.25);
  EXPECT_FALSE(back.renewalID);
}

TEST(CredentialStore, DecodesTeamValues) {
  // Unknown keys are ignored, and a missing renewal id reads as none.
  auto t = decodeTeamCredential(R"({"access":"ol_team_a","refresh":"ol_team_refresh_r","expires":5,"other":1})");
  EXPECT_EQ(t.access, "ol_team_a");
  EXPECT_EQ(t.expires, 5);
  EXPECT_FALSE(t.renewalID);
  const Failure invalid{"Stored team access is invalid.", "credential_invalid"};
  // A missing or string expiry, the device item's field names, a bare token and an empty value are
  // all refused with the same team failure.
  for (std::string bad : {std::string(R"({"access":"a","refresh":"r"})"),
                          std::string(R"({"access":"a","refresh":"r","expires":"5"})"),
                          std::string(R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":5})"),
                          std::string("ol_team_legacy"), std::string("")}) {
    EXPECT_EQ(Fails([&] { decodeTeamCredential(bad); }), invalid) << bad;
  }
}

// One rule for a token in an item: the writers keep nothing the reader
// would refuse.
TEST(CredentialStore, StorableTokens) {
  // A space, a tilde and a non-ASCII character are all storable, so this rule is looser than the
  // token form the renewal reply must meet; an embedded NUL is refused.
  for (std::string_view token : {"ol_client_a", " ", "~", "ol_client_\u00e9"}) {
    EXPECT_TRUE(storableToken(token)) << token;
  }
  EXPECT_FALSE(storableToken(std::string_view("ol_client_a\0b", 13)));
  const Failure teamInvalid{"Stored team access is invalid.", "credential_invalid"};
  // For each pair the helper yields, both encoders refuse to write and both decoders refuse to
  // read, each with its own item kind's failure.
  for (const auto& p : setupapp_test::UnstorableTokenPairs("ol_client_a", "ol_refresh_r")) {
    SCOPED_TRACE(p.name);
    EXPECT_FALSE(storableToken(p.access) && storableToken(p.refresh));
    EXPECT_EQ(Fails([&] { encodeClaudeCredential({p.access, p.refresh, k2030, std::nullopt}); }),
              Failure({kDeviceUnavailable, std::nullopt}));
    EXPECT_EQ(Fails([&] { encodeTeamCredential({p.access, p.refresh, k2030, std::nullopt}); }), teamInvalid);
    const base::json::Value device = {
        {"accessToken", p.access}, {"refreshToken", p.refresh}, {"accessExpiresAt", k2030}};
    EXPECT_EQ(Fails([&] { decodeDeviceCredential(base::json::Write(device).value()); }),
              Failure({kDeviceUnavailable, std::nullopt}));
    const base::json::Value team = {{"access", p.access}, {"refresh", p.refresh}, {"expires", k2030}};
    EXPECT_EQ(Fails([&] { decodeTeamCredential(base::json::Write(team).value()); }), teamInvalid);
  }
}

TEST(CredentialStore, StoreTeamCredentialChecksFirst) {
  const std::string grant = newUUID(true);
  struct Case {
    std::string grant, access, refresh, expiry;
    std::optional<Failure> want;
  };
  // The first case shows an expiry with no zone is accepted. The second shows an access token with
  // the refresh prefix is accepted here, although the renewal reply check refuses it.
  std::vector<Case> cases = {
      {grant, "ol_team_a", "ol_team_refresh_r", "2030-01-01T00:00:00", std::nullopt},
      {grant, "ol_team_refresh_a", "ol_team_refresh_r", "2030-01-01T00:00:00Z", std::nullopt},
      {"not-a-uuid", "ol_team_a", "ol_team_refresh_r", "2030-01-01T00:00:00Z", Failure{"Invalid team access.", {}}},
      {grant, "ol_client_a", "ol_team_refresh_r", "2030-01-01T00:00:00Z", Failure{"Invalid team access.", {}}},
      {grant, "ol_team_a", "ol_team_r", "2030-01-01T00:00:00Z", Failure{"Invalid team access.", {}}},
      {grant, "ol_team_a", "ol_team_refresh_r", "soon", Failure{"Invalid team access expiry.", {}}},
  };
  for (const auto& p : setupapp_test::UnstorableTokenPairs("ol_team_a", "ol_team_refresh_r")) {
    // Every unstorable pair gets the generic team message.
    cases.push_back({grant, p.access, p.refresh, "2030-01-01T00:00:00Z", Failure{"Invalid team access.", {}}});
  }
  for (const Case& c : cases) {
    MemoryStore store;
    EXPECT_EQ(Fails([&] { storeTeamCredential(store, c.grant, c.access, c.refresh, c.expiry, "rid"); }), c.want)
        << c.access << " " << c.expiry;
    if (c.want) {
      // A refused store makes no Keychain call at all, so every check runs before any write.
      EXPECT_TRUE(store.Calls().empty());
      continue;
    }
    auto stored = decodeTeamCredential(*store.Get(teamQuery(c.grant)));
    EXPECT_EQ(stored.access, c.access);
    EXPECT_EQ(stored.refresh, c.refresh);
    // Both expiry texts, with and without Z, store the same k2030.
    EXPECT_EQ(stored.expires, k2030);
    EXPECT_EQ(stored.renewalID, "rid");
  }
}

// The Secret Service of the test session, as the helper modes use it.
TEST(CredentialStore, UserKeychainRoundTrip) {
  // This runs against the session's real Secret Service, so each query uses a fresh grant to stay
  // clear of other items.
  auto store = keychain::UserKeychain();
  const keychain::Query device = deviceQuery(newUUID());
  EXPECT_EQ(device.service, "com.olvenray.claude-client");
  EXPECT_EQ(Fails([&] { readClientCredential(*store, device); }), Storage("keychain_missing"));
  saveClaudeCredential(*store, device, encodeClaudeCredential({"ol_client_a", "ol_refresh_r", k2030, "rid"}));
  auto c = std::get<ClaudeCredential>(decodeDeviceCredential(readClientCredential(*store, device)));
  EXPECT_EQ(c.accessToken, "ol_client_a");
  EXPECT_EQ(c.accessExpiresAt, k2030);
  EXPECT_EQ(c.renewalID, "rid");

  // The legacy form, as an older app stored it.
  ASSERT_EQ(store->Update(device, "ol_client_legacy-Token_1"), keychain::kSuccess);
  auto legacy = std::get<LegacyClientToken>(decodeDeviceCredential(readClientCredential(*store, device)));
  EXPECT_EQ(legacy.token, "ol_client_legacy-Token_1");

  deleteClientCredential(*store, device);
  EXPECT_EQ(Fails([&] { readClientCredential(*store, device); }), Storage("keychain_missing"));
  // A second delete of a missing item does not throw.
  deleteClientCredential(*store, device);

  const std::string team = newUUID();
  storeTeamCredential(*store, team, "ol_team_a", "ol_team_refresh_r", "2030-01-01T00:00:00Z", std::nullopt);
  EXPECT_EQ(decodeTeamCredential(readClientCredential(*store, teamQuery(team))).access, "ol_team_a");
  // Device and team items of one grant are separate.
  EXPECT_EQ(Fails([&] { readClientCredential(*store, deviceQuery(team)); }), Storage("keychain_missing"));
  // Removes the test's team item from the session Keychain.
  deleteClientCredential(*store, teamQuery(team));
}

}  // namespace
}  // namespace setupapp
