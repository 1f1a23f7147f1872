/*
 * Tests renewClientCredential on its own, with a scripted post hook (Service) and a recording save
 * hook (Item) that keep every request, bearer token and saved credential. A renewal runs when a
 * minute or less is left or a renewal ID is already pending. The ID is saved before the request
 * and the renewed pair after it, so a failed request or a failed second save leaves the ID as the
 * last thing written and the next call repeats it. A table of replies checks which are accepted,
 * by token prefix, token length, expiry form and grant match.
 */
#include "setup-app/clients/credentials/renewal.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/time.h"
#include "setup-app/core/uuid.h"
#include "setup-app/clients/tests/client_test_support.h"

namespace setupapp {
namespace {

using base::json::Value;

using setupapp_test::Failure;
using setupapp_test::Fails;

// Every refused reply in the table below is expected to map to this one failure.
const Failure kInvalidReply{"Olvenray returned invalid renewed access.", "renewal_response_invalid"};

// ---- renewClientCredential with a scripted service and item.

struct Service {
  // One entry per request; tokens holds the bearer token of the same request at the same index.
  std::vector<std::pair<std::string, Value>> requests;  // path, body
  std::vector<std::string> tokens;
  std::function<Value()> answer;
  // The hook captures this, so the Service must outlive every call made through it; answer runs
  // once per request and may throw.
  CredentialPost Post() {
    return [this](const std::string& path, const std::string& token, const Value& body) {
      requests.emplace_back(path, body);
      tokens.push_back(token);
      return answer();
    };
  }
};

struct Item {
  std::vector<ClientRenewalCredential> saves;
  std::function<void()> fail;  // thrown by the next save when set
  // fail is moved out and cleared before it runs, so it fires on one save only; when it throws,
  // that save is not recorded.
  CredentialSave Save() {
    return [this](const ClientRenewalCredential& c) {
      if (fail) {
        auto f = std::move(fail);
        fail = nullptr;
        f();
      }
      saves.push_back(c);
    };
  }
};

std::string In(int seconds) {
  return base::FormatRFC3339(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
}

// A valid reply of the given kind, with tokens carrying that kind's prefixes and an expiry the
// given seconds ahead.
Value Reply(bool team, int seconds = 3600) {
  return {{"token", team ? "ol_team_new" : "ol_client_new"},
          {"refresh_token", team ? "ol_team_refresh_new" : "ol_refresh_new"},
          {"access_expires_at", In(seconds)}};
}

// The boundary is one minute: credentialNow() + 61 returns the stored token, while + 60 below
// already counts as due and renews.
TEST(RenewClientCredential, ReturnsTheStoredTokenWithMoreThanAMinuteLeft) {
  Service service;
  Item item;
  service.answer = [] { return Reply(false); };
  ClientRenewalCredential c{"ol_client_old", "ol_refresh_old", credentialNow() + 61, std::nullopt};
  EXPECT_EQ(renewClientCredential(c, false, service.Post(), item.Save()), "ol_client_old");
  EXPECT_TRUE(service.requests.empty());
  EXPECT_TRUE(item.saves.empty());

  c.expires = credentialNow() + 60;
  EXPECT_EQ(renewClientCredential(c, false, service.Post(), item.Save()), "ol_client_new");
  ASSERT_EQ(service.requests.size(), 1u);
  EXPECT_EQ(service.requests[0].first, "/device-client/v1/refresh");
  EXPECT_EQ(service.tokens[0], "ol_refresh_old");
  // The id is stored before the request, and the renewed pair after it.
  ASSERT_EQ(item.saves.size(), 2u);
  ASSERT_TRUE(item.saves[0].pending);
  EXPECT_TRUE(isUUID(*item.saves[0].pending));
  // The ID must be a UUID already in lower case.
  EXPECT_EQ(*item.saves[0].pending, lowerUUID(*item.saves[0].pending));
  EXPECT_EQ(item.saves[0].access, "ol_client_old");
  // The body carries only renewal_id; the refresh token goes as the bearer token checked above.
  EXPECT_EQ(service.requests[0].second, Value({{"renewal_id", *item.saves[0].pending}}));
  EXPECT_EQ(item.saves[1].access, "ol_client_new");
  EXPECT_EQ(item.saves[1].refresh, "ol_refresh_new");
  EXPECT_FALSE(item.saves[1].pending);
}

// A stored ID forces a renewal even a year before expiry, uses the team path, and is reused
// instead of replaced by a new one.
TEST(RenewClientCredential, APendingRenewalIsRepeatedWithItsId) {
  Service service;
  Item item;
  service.answer = [] { return Reply(true); };
  ClientRenewalCredential c{"ol_team_old", "ol_team_refresh_old", credentialNow() + 365 * 86400.0, "stored-id"};
  EXPECT_EQ(renewClientCredential(c, true, service.Post(), item.Save()), "ol_team_new");
  EXPECT_EQ(service.requests.at(0).first, "/team-client/v1/refresh");
  EXPECT_EQ(service.requests.at(0).second["renewal_id"], "stored-id");
  EXPECT_EQ(item.saves.at(0).pending, "stored-id");
}

// A post that throws leaves exactly one save, the pending one; passing that saved credential back
// in repeats the same ID.
TEST(RenewClientCredential, AFailedRequestLeavesTheIdStoredForTheNextCall) {
  Service service;
  Item item;
  service.answer = []() -> Value { throw ClaudeSetupFailure("Credential renewal failed (renewal_network).", "renewal_network"); };
  ClientRenewalCredential c{"ol_client_old", "ol_refresh_old", credentialNow() - 5, std::nullopt};
  EXPECT_EQ(Fails([&] { renewClientCredential(c, false, service.Post(), item.Save()); }),
            Failure({"Credential renewal failed (renewal_network).", "renewal_network"}));
  ASSERT_EQ(item.saves.size(), 1u);
  const std::string id = *item.saves[0].pending;
  // The next call starts from what the item holds.
  service.answer = [] { return Reply(false); };
  EXPECT_EQ(renewClientCredential(item.saves[0], false, service.Post(), item.Save()), "ol_client_new");
  EXPECT_EQ(service.requests.at(1).second["renewal_id"], id);
}

TEST(RenewClientCredential, SaveFailuresEndTheRenewal) {
  Service service;
  service.answer = [] { return Reply(false); };
  ClientRenewalCredential c{"ol_client_old", "ol_refresh_old", credentialNow(), std::nullopt};
  const Failure denied{"Olvenray credential storage is unavailable (keychain_denied).", "keychain_denied"};
  // Before the request: nothing is sent.
  Item before;
  // Throws on the first save, the one that stores the ID, so no request may follow.
  before.fail = [denied] { throw ClaudeSetupFailure(denied.message, denied.code); };
  EXPECT_EQ(Fails([&] { renewClientCredential(c, false, service.Post(), before.Save()); }), denied);
  EXPECT_TRUE(service.requests.empty());
  // After the request: the item keeps the old pair and the id.
  Item after;
  after.saves.clear();
  auto save = after.Save();
  int calls = 0;
  // Passes the first save through to the recording hook and throws on the second, the renewed
  // pair, so only the pending save is recorded.
  auto failing_second = [&, denied](const ClientRenewalCredential& r) {
    if (++calls == 2) throw ClaudeSetupFailure(denied.message, denied.code);
    save(r);
  };
  EXPECT_EQ(Fails([&] { renewClientCredential(c, false, service.Post(), failing_second); }), denied);
  ASSERT_EQ(after.saves.size(), 1u);
  EXPECT_EQ(after.saves[0].access, "ol_client_old");
  EXPECT_TRUE(after.saves[0].pending);
}

// The grant is passed as a fifth argument, so a grant_id in the reply must match it, in either
// letter case.
TEST(RenewClientCredential, RefusesInvalidReplies) {
  const std::string grant = "5a4f2d8e-0b7c-4c1e-9a3d-2f6e8b1c7d90";
  // Builds a valid reply and replaces one key, or erases the key when given a discarded Value.
  auto with = [](bool team, const char* key, Value v) {
    Value r = Reply(team);
    if (v.is_discarded()) {
      r.erase(key);
    } else {
      r[key] = std::move(v);
    }
    return r;
  };
  // A discarded Value tells with to erase the key rather than set it.
  const Value gone = Value(Value::value_t::discarded);
  struct Case {
    std::string name;
    bool team;
    Value reply;
    bool ok;
  };
  // Length cases: "ol_client_" is 10 characters plus 118 gives 128 and is accepted, while
  // "ol_refresh_" is 11 plus 118 gives 129 and is refused.
  std::vector<Case> cases = {
      {"device", false, Reply(false), true},
      {"team", true, Reply(true), true},
      {"same grant named", false, with(false, "grant_id", "5A4F2D8E-0B7C-4C1E-9A3D-2F6E8B1C7D90"), true},
      {"device token of a team", false, with(false, "token", "ol_team_x"), false},
      {"team token a refresh token", true, with(true, "token", "ol_team_refresh_x"), false},
      {"team token of a device", true, with(true, "token", "ol_client_x"), false},
      {"device refresh of a team", false, with(false, "refresh_token", "ol_team_refresh_x"), false},
      {"team refresh of a device", true, with(true, "refresh_token", "ol_refresh_x"), false},
      {"expired", false, with(false, "access_expires_at", In(-5)), false},
      {"expiry not a date", false, with(false, "access_expires_at", "tomorrow"), false},
      {"expiry a number", false, with(false, "access_expires_at", 1893456000), false},
      {"expiry without a zone", false, with(false, "access_expires_at", In(3600).substr(0, 19)), true},
      {"token missing", false, with(false, "token", gone), false},
      {"refresh missing", false, with(false, "refresh_token", gone), false},
      {"token a number", false, with(false, "token", 5), false},
      {"token with a space", false, with(false, "token", "ol_client_a b"), false},
      {"token of 128 characters", false, with(false, "token", "ol_client_" + std::string(118, 'a')), true},
      {"refresh of 129 characters", false, with(false, "refresh_token", "ol_refresh_" + std::string(118, 'a')), false},
      {"another grant named", false, with(false, "grant_id", "00000000-0000-4000-8000-000000000000"), false},
      {"grant named not a string", false, with(false, "grant_id", 1), false},
      {"an array", false, Value::array({Reply(false)}), false},
  };
  // Tokens the credential store could not keep.
  for (bool team : {false, true}) {
    // Unstorable pairs are built from each kind's valid tokens, so only storability makes the
    // reply fail.
    const Value good = Reply(team);
    const std::string token = good["token"].get<std::string>(), refresh = good["refresh_token"].get<std::string>();
    for (const auto& p : setupapp_test::UnstorableTokenPairs(token, refresh)) {
      Value bad = good;
      bad["token"] = p.access;
      bad["refresh_token"] = p.refresh;
      cases.push_back({(team ? "team, " : "device, ") + p.name, team, bad, false});
    }
  }
  for (const Case& c : cases) {
    Service service;
    Item item;
    service.answer = [&] { return c.reply; };
    // An expiry of 0 is long past, so every case sends a request.
    ClientRenewalCredential cred{"old", c.team ? "ol_team_refresh_old" : "ol_refresh_old", 0, std::nullopt};
    auto f = Fails([&] { renewClientCredential(cred, c.team, service.Post(), item.Save(), grant); });
    EXPECT_EQ(f, c.ok ? std::nullopt : std::optional<Failure>(kInvalidReply)) << c.name;
    // Refused: the pending id stays the last thing written.
    ASSERT_FALSE(item.saves.empty()) << c.name;
    // An accepted reply ends with a save without an ID, and a refused one leaves the pending save
    // last.
    EXPECT_EQ(item.saves.back().pending.has_value(), !c.ok) << c.name;
  }
}

}  // namespace
}  // namespace setupapp
