/*
 * Tests the device and team key helpers against an in-memory keychain and a simulated credential
 * service. Each test gets a fresh lock folder and a CredentialServices whose keychain is the
 * shared memory store, so whatever the helpers write can be read back with deviceQuery or
 * teamQuery and decoded. The cases cover saving, reading and removing through claudeKey, refusal
 * of bad expiries and unstorable tokens, and renewal once the stored token is near expiry. They
 * also check that the renewal ID written before a request survives each kind of failure, so the
 * next call repeats it. Keychain failures are injected one at a time with FailNext on the store.
 */
#include "setup-app/clients/credentials/key_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/time.h"
#include "platform/keychain/memory_store.h"
#include "setup-app/core/uuid.h"
#include "testing/client_credentials.h"
#include "setup-app/clients/tests/client_test_support.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using keychain::MemoryStore;
using testing_support::ClientCredentialService;
using testing_support::ServiceSim;
using testing_support::SimResponse;

using setupapp_test::Failure;
using setupapp_test::Fails;

// Formats the current time shifted by the given seconds as an RFC 3339 string, so In(3600) is an
// hour ahead and a negative count gives a time already past.
std::string In(int seconds) {
  return base::FormatRFC3339(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

// A memory keychain, the simulated service and a lock folder of the test.
class KeyHelpersTest : public ::testing::Test {
 protected:
  // Members are initialised before SetUp runs, so store_ already exists when it replaces the
  // default keychain; the lock folder sits inside a fresh test folder so that TearDown can remove
  // the whole parent.
  void SetUp() override {
    lock_dir_ = setupapp_test::FreshTestDir("keys") / "locks";
    services_ = defaultCredentialServices();
    services_.keychain = store_;
    services_.lockDirectory = lock_dir_.string();
  }
  // Removes the parent of the lock folder, which is the whole fresh test folder.
  void TearDown() override { fs::remove_all(lock_dir_.parent_path()); }

  // Read mode: no access, refresh or expiry and remove false, so claudeKey returns the stored
  // token or a renewed one.
  std::string Key(const std::string& grant) { return claudeKey(grant, {}, {}, {}, false, services_); }
  // Save mode: passes the issued pair with its expiry string; the key claudeKey returns is
  // ignored.
  void SaveDevice(const std::string& grant, const ClientCredentialService::Pair& p) {
    claudeKey(grant, p.access, p.refresh, p.expiresAt, false, services_);
  }
  // Decodes the raw item for the grant; std::get throws bad_variant_access if the decoded item is
  // not a ClaudeCredential, which fails the test.
  ClaudeCredential StoredDevice(const std::string& grant) {
    return std::get<ClaudeCredential>(decodeDeviceCredential(*store_->Get(deviceQuery(grant))));
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  CredentialServices services_;
  fs::path lock_dir_;
  ServiceSim sim_;
  // Declared after sim_ because members initialise in declaration order and the service is built
  // on the simulator.
  ClientCredentialService service_{sim_};
};

TEST_F(KeyHelpersTest, SaveReadRemove) {
  const std::string grant = newUUID(true);
  auto pair = service_.Issue(grant, false);
  SaveDevice(grant, pair);
  auto stored = StoredDevice(grant);
  EXPECT_EQ(stored.accessToken, pair.access);
  EXPECT_EQ(stored.refreshToken, pair.refresh);
  // The stored expiry is the numeric form that credentialDate gives for the pair's date string,
  // not the string itself.
  EXPECT_EQ(stored.accessExpiresAt, *credentialDate(pair.expiresAt));
  EXPECT_FALSE(stored.renewalID);
  // The account is the grant exactly as given.
  EXPECT_TRUE(store_->Get({kDeviceClientService, grant}));

  // More than a minute left: the stored token, no request.
  EXPECT_EQ(Key(grant), pair.access);
  EXPECT_TRUE(sim_.Requests().empty());

  // Remove wins over everything else and writes nothing.
  EXPECT_EQ(claudeKey(grant, "ol_client_x", "ol_refresh_x", In(3600), true, services_), "");
  // Removal deleted the item, so the read that follows in save mode without an expiry finds
  // nothing and reports keychain_missing.
  EXPECT_FALSE(store_->Get(deviceQuery(grant)));
  EXPECT_EQ(claudeKey(grant, {}, {}, {}, true, services_), "");  // nothing there: still success

  // Save and refresh without an expiry: read mode.
  EXPECT_EQ(Fails([&] { claudeKey(grant, "ol_client_x", "ol_refresh_x", std::nullopt, false, services_); }),
            Failure({"Olvenray credential storage is unavailable (keychain_missing).", "keychain_missing"}));
}

// An expiry with no zone is still accepted; the stored value is a number of seconds, checked
// against a fixed difference of two constants.
TEST_F(KeyHelpersTest, SaveModeReadsTheExpiry) {
  const std::string grant = newUUID();
  claudeKey(grant, "ol_client_a", "ol_refresh_r", "2030-01-01T00:00:00", false, services_);
  EXPECT_EQ(StoredDevice(grant).accessExpiresAt, 1893456000.0 - 978307200.0);
  // Not a date: nothing written, the existing item kept.
  const std::string before = *store_->Get(deviceQuery(grant));
  // An unparseable expiry fails with no code, and the earlier item is then compared byte for byte
  // to show nothing was written.
  EXPECT_EQ(Fails([&] { claudeKey(grant, "ol_client_b", "ol_refresh_b", "next week", false, services_); }),
            Failure({"Olvenray returned an invalid credential expiry.", std::nullopt}));
  EXPECT_EQ(*store_->Get(deviceQuery(grant)), before);
}

// Each pair from UnstorableTokenPairs must be refused with the reconnect message before anything
// is written; the pair's name on each expectation tells which one failed.
TEST_F(KeyHelpersTest, SaveModeRefusesTokensTheItemCouldNotHold) {
  const std::string grant = newUUID();
  SaveDevice(grant, service_.Issue(grant, false));
  const std::string before = *store_->Get(deviceQuery(grant));
  for (const auto& p : setupapp_test::UnstorableTokenPairs("ol_client_b", "ol_refresh_b")) {
    EXPECT_EQ(Fails([&] { claudeKey(grant, p.access, p.refresh, In(3600), false, services_); }),
              Failure({"Client credential is unavailable. Reconnect from the Device Agent.", std::nullopt}))
        << p.name;
    EXPECT_EQ(*store_->Get(deviceQuery(grant)), before) << p.name;
  }
}

// A single injected delete failure makes remove report interaction_required with its code, and the
// item is still there afterwards.
TEST_F(KeyHelpersTest, RemoveReportsKeychainFailures) {
  const std::string grant = newUUID();
  store_->Put(deviceQuery(grant), "v");
  store_->FailNext(MemoryStore::Op::kDelete, keychain::kInteractionNotAllowed);
  EXPECT_EQ(Fails([&] { claudeKey(grant, {}, {}, {}, true, services_); }),
            Failure({"Olvenray credential storage is unavailable (keychain_interaction_required).",
                     "keychain_interaction_required"}));
  EXPECT_TRUE(store_->Get(deviceQuery(grant)));
}

// The item holds a bare token string rather than an encoded credential, and both the simulator and
// the post hook fail every request, so any renewal attempt would turn into a failure here.
TEST_F(KeyHelpersTest, LegacyTokenNeedsNoService) {
  const std::string grant = newUUID();
  store_->Put(deviceQuery(grant), "ol_client_legacy_token");
  sim_.On("*", ".*", [](const auto&) { return SimResponse::Status(500); });
  services_.post = [](const std::string&, const std::string&, const Value&) -> Value {
    throw ClaudeSetupFailure("Credential renewal failed (renewal_network).", "renewal_network");
  };
  EXPECT_EQ(Key(grant), "ol_client_legacy_token");
}

// A 30-second lifetime is inside the one-minute renewal window, so Key renews; the item then holds
// the new pair with no renewal ID, and a second Key uses it without another renewal.
TEST_F(KeyHelpersTest, DueTokenIsRenewedAndSettled) {
  const std::string grant = newUUID();
  SaveDevice(grant, service_.Issue(grant, false, std::chrono::seconds(30)));
  const std::string renewed = Key(grant);
  EXPECT_EQ(renewed, service_.Current(grant).access);
  auto stored = StoredDevice(grant);
  EXPECT_EQ(stored.accessToken, renewed);
  EXPECT_EQ(stored.refreshToken, service_.Current(grant).refresh);
  EXPECT_FALSE(stored.renewalID);
  ASSERT_EQ(service_.Renewals().size(), 1u);
  // Settled again: the next key is the stored one.
  EXPECT_EQ(Key(grant), renewed);
  EXPECT_EQ(service_.Renewals().size(), 1u);
}

// Each case scripts one refresh answer (HTTP statuses, malformed bodies, a reply naming another
// grant, a stream cut after five bytes) and names the failure code the helper must raise for it.
TEST_F(KeyHelpersTest, FailedRenewalsKeepTheIdAndRepeatIt) {
  struct Case {
    std::string name;
    SimResponse answer;
    std::string code;
  } cases[] = {
      {"503", SimResponse::Json(503, "{}"), "renewal_server_unavailable"},
      {"429", SimResponse::Json(429, "{}"), "renewal_server_unavailable"},
      {"401", SimResponse::Json(401, "{}"), "renewal_denied"},
      {"403", SimResponse::Json(403, "{}"), "renewal_denied"},
      {"404", SimResponse::Json(404, "{}"), "renewal_http_failed"},
      {"302", SimResponse::Status(302), "renewal_http_failed"},
      {"garbage", SimResponse::Json(200, "<html>oops</html>"), "renewal_response_invalid"},
      {"not an object", SimResponse::Json(200, "[]"), "renewal_response_invalid"},
      {"another grant",
       SimResponse::Json(200, base::json::Write(Value{{"token", "ol_client_x"},
                                                      {"refresh_token", "ol_refresh_x"},
                                                      {"access_expires_at", In(3600)},
                                                      {"grant_id", "00000000-0000-4000-8000-000000000000"}}).value()),
       "renewal_response_invalid"},
      {"cut short", [] {
         SimResponse r;
         r.stream = [](const testing_support::StreamWrite& w) { w("{\"tok", 5); return false; };
         return r;
       }(), "renewal_network"},
  };
  // A new grant for each case keeps items and recorded renewals from mixing between cases.
  for (const Case& c : cases) {
    const std::string grant = newUUID();
    auto pair = service_.Issue(grant, false, std::chrono::seconds(10));
    SaveDevice(grant, pair);
    service_.ScriptNextRefresh(c.answer);
    // Fails gives an empty optional when Key succeeds, which ASSERT_TRUE turns into a test
    // failure.
    auto f = Fails([&] { Key(grant); });
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->code, c.code) << c.name;
    // No token in what the owner or a tool could be shown.
    EXPECT_EQ(f->message.find("ol_"), std::string::npos) << c.name;
    // After the failure the item still holds the old access token but now carries the renewal ID
    // written before the request.
    auto pending = StoredDevice(grant);
    ASSERT_TRUE(pending.renewalID) << c.name;
    EXPECT_EQ(pending.accessToken, pair.access) << c.name;
    // The next call sends the same id and settles.
    const std::string token = Key(grant);
    EXPECT_EQ(token, service_.Current(grant).access) << c.name;
    auto renewals = service_.Renewals();
    ASSERT_GE(renewals.size(), 2u) << c.name;
    // The last two recorded renewals are the failed one and its repeat, and both must carry the
    // same pending ID.
    EXPECT_EQ(renewals[renewals.size() - 2].renewalID, *pending.renewalID) << c.name;
    EXPECT_EQ(renewals.back().renewalID, *pending.renewalID) << c.name;
    EXPECT_FALSE(StoredDevice(grant).renewalID) << c.name;
  }
}

// Stores a team credential with a 20-second lifetime directly and lets teamKey renew it with a
// 7200-second lifetime; then an incomplete item, a missing item and a non-UUID grant each fail
// with their own message.
TEST_F(KeyHelpersTest, TeamKey) {
  const std::string grant = newUUID();
  auto pair = service_.Issue(grant, true, std::chrono::seconds(20));
  storeTeamCredential(*store_, grant, pair.access, pair.refresh, pair.expiresAt, std::nullopt);
  service_.SetRenewedLifetime(std::chrono::seconds(7200));
  const std::string renewed = teamKey(grant, services_);
  EXPECT_EQ(renewed, service_.Current(grant).access);
  auto stored = decodeTeamCredential(*store_->Get(teamQuery(grant)));
  EXPECT_EQ(stored.access, renewed);
  EXPECT_FALSE(stored.renewalID);
  // Kept to the whole second.
  EXPECT_EQ(stored.expires, std::floor(stored.expires));
  EXPECT_EQ(stored.expires, *credentialDate(service_.Current(grant).expiresAt));
  EXPECT_EQ(teamKey(grant, services_), renewed);

  const std::string garbage = newUUID();
  // A JSON item with only an access field decodes as an invalid credential, not as a missing one.
  store_->Put(teamQuery(garbage), R"({"access":"ol_team_a"})");
  EXPECT_EQ(Fails([&] { teamKey(garbage, services_); }),
            Failure({"Stored team access is invalid.", "credential_invalid"}));
  EXPECT_EQ(Fails([&] { teamKey(newUUID(), services_); }),
            Failure({"Olvenray credential storage is unavailable (keychain_missing).", "keychain_missing"}));
  // The literal "team" gives credential_invalid, while the random UUID above with no item gives
  // keychain_missing.
  EXPECT_EQ(Fails([&] { teamKey("team", services_); }), Failure({"Invalid client identity.", "credential_invalid"}));
}

TEST_F(KeyHelpersTest, KeychainFailuresInsideTheRenewal) {
  const std::string grant = newUUID();
  // A 5-second lifetime puts the token inside the renewal window, so every Key call below attempts
  // a renewal.
  SaveDevice(grant, service_.Issue(grant, false, std::chrono::seconds(5)));
  // The id cannot be stored: nothing is sent.
  store_->FailNext(MemoryStore::Op::kUpdate, keychain::kAuthFailed);
  EXPECT_EQ(Fails([&] { Key(grant); })->code, "keychain_denied");
  EXPECT_TRUE(service_.Renewals().empty());
  // The renewed pair cannot be stored: the item keeps the old pair and the
  // id, and the repeat gets the service's answer to that id again.
  store_->FailNext(MemoryStore::Op::kUpdate, -34, 1);
  // The second injected update failure hits the save of the renewed pair, so it surfaces as
  // keychain_save_failed.
  EXPECT_EQ(Fails([&] { Key(grant); })->code, "keychain_save_failed");
  auto pending = StoredDevice(grant);
  ASSERT_TRUE(pending.renewalID);
  const std::string token = Key(grant);
  EXPECT_EQ(token, service_.Current(grant).access);
  // ExpectRepeatedOnce checks that the pending ID was sent again once and that the repeat settled
  // the item.
  setupapp_test::ExpectRepeatedOnce(service_.Renewals(), *pending.renewalID);
  EXPECT_FALSE(StoredDevice(grant).renewalID);
}

}  // namespace
}  // namespace setupapp
