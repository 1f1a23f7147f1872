/*
 * Tests the host-intent setup flow: random proofs and their digests, checks on authorization URLs,
 * the selection and install sessions that post JSON to per-intent action paths, the parsers that
 * turn host and offer lists into labelled choices, the pending-setup item kept in a keychain
 * store, and full exchanges against a simulated service. Most tests are table-driven, pairing each
 * input with the exact failure text expected. The Fails helper turns a thrown HostSetupFailure
 * into that text, so one comparison covers both success ("") and failure. Recorder stands in for
 * the transport by capturing each path and body and answering with one fixed reply. SimHarness
 * instead sends through a real HostTransport to ServiceSim, where scripted replies are served in
 * call order.
 */
#include "setup-app/hosts/host_intent.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/service.h"
#include "platform/keychain/memory_store.h"
#include "setup-app/core/failures.h"
#include "setup-app/core/transport.h"
#include "testing/host_setup.h"
#include "testing/service_sim.h"

namespace setupapp {
namespace {

using base::json::Value;
using testing_support::HostSetupService;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;

// kIntent and kOther are two UUID-shaped ids, used as this intent and as some other intent; the
// remaining ids are UUID-shaped so that the parsers accept them.
const std::string kIntent = "3f2a9c1e-7b4d-4e8a-9c2f-0d1e2f3a4b5c";
const std::string kOther = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kDevice = "11111111-2222-4333-8444-555555555555";
const std::string kDemand = "66666666-7777-4888-9999-aaaaaaaaaaaa";
const std::string kOffer = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
// kDigest must be 64 lowercase characters: the "uppercase digest" and "short digest" cases below
// are refused. kVerifier and kInstance only need the right length for a session to accept them,
// since one extra or one missing character is refused.
const std::string kDigest(64, 'c');
const std::string kVerifier(64, 'v');
const std::string kInstance(64, 'i');
// Every refused authorization or review URL fails with this single text, whatever the reason, so
// cases cannot tell the reasons apart.
const std::string kDestination = "Olvenray returned an invalid approval destination.";

// The failure's text, or "" when fn succeeded.
std::string Fails(const std::function<void()>& fn) {
  // Only HostSetupFailure is caught; any other exception escapes and fails the test as an error
  // instead of producing text.
  try {
    fn();
  } catch (const HostSetupFailure& f) {
    return f.message;
  }
  // An empty result means fn returned normally, so every expected failure text compared against it
  // must be non-empty.
  return "";
}

// A session whose requests are recorded and answered by `reply`.
struct Recorder {
  // Every path and body the session posted, in order; tests check that it stays empty to show a
  // refusal happened before anything was sent.
  std::vector<std::pair<std::string, Value>> sent;
  // Returned unchanged for every request, so tests assign it before calling Session.
  Value reply = Value::object();
  HostSelectionSession Session(const std::string& intent = kIntent) {
    // The lambda captures this, so the Recorder must outlive the returned session; in these tests
    // both live in the same scope.
    return HostSelectionSession(intent, kVerifier, kInstance, [this](const std::string& path, const Value& body) {
      sent.push_back({path, body});
      return reply;
    });
  }
};

// hostRandomProof must give 64 lowercase hex digits, and hostProofDigest must hash exactly the
// bytes of the text it is given.
TEST(HostProofs, AreIndependentLowercaseHexAndDigestTheirText) {
  const std::string a = hostRandomProof(), b = hostRandomProof();
  for (const std::string& p : {a, b}) {
    ASSERT_EQ(p.size(), 64u);
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef"), std::string::npos) << p;
  }
  // Inequality of two draws is the only check on randomness; with 64 hex digits, two draws
  // colliding by chance is negligible.
  EXPECT_NE(a, b);
  // The published SHA-256 vectors: the digest is over the text's own bytes.
  EXPECT_EQ(hostProofDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hostProofDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Only the exact page form built from base::ServiceHost() is accepted, for the three stages
// authorize, review and capacity, and only when the page matches the stage asked for. Any
// variation fails: an explicit port (even 443), userinfo, an empty or full query or fragment, a
// trailing slash or dot, another scheme or letter case, a dot segment, percent-encoding, a
// look-alike host or another intent.
TEST(HostAuthorizationURL, AcceptsOnlyThisIntentsPageAtTheStageAsked) {
  const std::string host = base::ServiceHost();
  const std::string page = "https://" + host + "/agent-setup/host-intents/" + kIntent + "/";
  struct Case {
    std::string url, stage;
    bool ok;
  };
  const std::vector<Case> cases = {
      {page + "authorize", "authorize", true},
      {page + "review", "review", true},
      {page + "capacity", "capacity", true},
      {page + "review", "authorize", false},  // another stage's page
      {page + "authorize", "review", false},
      {page + "approve", "approve", false},  // not a stage
      {"https://" + host + ":443/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"https://" + host + ":8443/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {page + "authorize?next=1", "authorize", false},
      {page + "authorize?", "authorize", false},
      {page + "authorize#top", "authorize", false},
      {page + "authorize#", "authorize", false},
      {"https://owner@" + host + "/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"https://owner:pw@" + host + "/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"https://@" + host + "/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"http://" + host + "/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"HTTPS://" + host + "/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"javascript:alert(1)", "authorize", false},
      {"https://evil.example/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"https://evil." + host + "/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"https://" + host + ".evil.example/agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"https://" + host + "./agent-setup/host-intents/" + kIntent + "/authorize", "authorize", false},
      {"https://" + host + "/agent-setup/host-intents/" + kOther + "/authorize", "authorize", false},
      {page + "authorize/", "authorize", false},
      {"https://" + host + "/agent-setup/host-intents/x/../" + kIntent + "/authorize", "authorize", false},
      {"https://" + host + "/agent-setup/host-intents/" + kIntent + "/%61uthorize", "authorize", false},
      {"https://" + host, "authorize", false},
      {"", "authorize", false},
      {"not a url", "authorize", false},
  };
  for (const Case& c : cases) {
    std::string got;
    // got is written only on success, so on failure it keeps its empty value and is left
    // unchecked.
    const std::string failure = Fails([&] { got = hostAuthorizationURL(c.url, kIntent, c.stage); });
    if (c.ok) {
      EXPECT_EQ(failure, "") << c.url;
      // On success the function hands back the URL exactly as given, not a rebuilt or normalised
      // copy.
      EXPECT_EQ(got, c.url);
    } else {
      EXPECT_EQ(failure, kDestination) << c.url << " as " << c.stage;
    }
  }
}

// The constructor checks the intent id's UUID layout, including where the hyphens fall and that
// every digit is hex, and checks the lengths of the verifier and instance. It throws before the
// send function is ever called.
TEST(HostSelectionSession, RefusesIdsAndProofsOfTheWrongFormBeforeAnyRequest) {
  int sent = 0;
  // send only counts calls, so the final check that sent is still 0 shows that neither refused nor
  // accepted construction posts anything.
  HostSend send = [&](const std::string&, const Value&) {
    ++sent;
    return Value::object();
  };
  struct Case {
    std::string intent, verifier, instance;
  };
  for (const Case& c : std::vector<Case>{{"../../x", kVerifier, kInstance},
                                         {kIntent.substr(1), kVerifier, kInstance},
                                         {kIntent + "/status", kVerifier, kInstance},
                                         {"3f2a9c1e-7b4d-4e8a-9c2f-0d1e2f3a4b5g", kVerifier, kInstance},
                                         {"3f2a9c1e7b4d-4e8a-9c2f-0d1e2f3a4b5c-", kVerifier, kInstance},
                                         {kIntent, kVerifier + "0", kInstance},
                                         {kIntent, kVerifier, kInstance.substr(1)},
                                         {kIntent, "", kInstance}}) {
    EXPECT_EQ(Fails([&] { HostSelectionSession(c.intent, c.verifier, c.instance, send); }),
              "Invalid host selection session.")
        << c.intent;
  }
  // Either case of hexadecimal digits is an id as the service gave it.
  std::string upper = kIntent;
  // Uppercasing every character of the id, hyphens included, yields the same id in upper-case hex.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The uppercase id is accepted and kept as given, not lowercased.
  EXPECT_EQ(HostSelectionSession(upper, kVerifier, kInstance, send).intent(), upper);
  EXPECT_EQ(sent, 0);
}

// A selection session's request allows only the previewing actions (status and demand appear
// elsewhere); the others are refused before sending, and the session's own proofs replace any the
// caller supplies.
TEST(HostSelectionSession, PreviewsOnlyAndPutsItsProofsLast) {
  Recorder r;
  HostSelectionSession s = r.Session();
  // status/../consume is refused too, so text that merely begins with an allowed action does not
  // pass.
  for (const std::string action : {"select", "consume", "resume", "offer", "cloud-return", "status/../consume"}) {
    EXPECT_EQ(Fails([&] { s.request(action); }), "This selection only previews available capacity.") << action;
  }
  EXPECT_TRUE(r.sent.empty());
  (void)s.request("demand", Value{{"verifier", "forged"}, {"demand", {{"developers", 1}}}, {"client_instance", "x"}});
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].first, "/agent-setup/host-intents/" + kIntent + "/demand");
  EXPECT_EQ(base::json::Write(r.sent[0].second).value(),
            R"({"demand":{"developers":1},"verifier":")" + kVerifier + R"(","client_instance":")" + kInstance +
                R"("})");
}

// ---- Parsers ---------------------------------------------------------------------

Value Host(Value options, bool ready = true, bool fresh = true, const std::string& id = kDevice,
           const std::string& name = "Studio") {
  // A ready, freshly assessed host named Studio with id kDevice unless told otherwise;
  // HostSetupService builds the JSON shape.
  return HostSetupService::Host(id, name, std::move(options), ready, fresh);
}
Value Option(int64_t concurrent = 2, int64_t queue = 4) {
  // An eligible option for kDigest, kDemand and model devstral, with the given concurrency and
  // queue limits.
  return HostSetupService::Option(kDigest, kDemand, "devstral", concurrent, queue);
}
// Takes v by value, so variants can be built from a shared fixture without altering it.
Value With(Value v, const std::string& key, Value value) {
  v[key] = std::move(value);
  return v;
}
Value Without(Value v, const std::string& key) {
  v.erase(key);
  return v;
}
// An array of n copies of v, used to probe the count limits.
Value Repeat(const Value& v, size_t n) {
  Value a = Value::array();
  for (size_t i = 0; i < n; ++i) a.push_back(v);
  return a;
}

// Labels read name · device id · model · "N simultaneous / M waiting", in host order and then
// option order. Hosts that are not ready, not fresh, or whose ready or assessment_fresh flag is
// missing or not Boolean are skipped. Options that are ineligible or lack eligible are skipped as
// well. Their other contents are not validated.
TEST(HostSelectionTargets, ValidListsGiveTargetsInOrder) {
  const std::string second = "22222222-3333-4444-8555-666666666666";
  struct Case {
    std::string name;
    Value hosts;
    std::vector<std::string> labels;
  };
  // For Option(), the label is this prefix plus "2 simultaneous / 4 waiting".
  const std::string studio = "Studio \u00b7 " + kDevice + " \u00b7 devstral \u00b7 ";
  const std::vector<Case> cases = {
      {"empty", Value::array(), {}},
      {"one option", Value::array({Host(Value::array({Option()}))}), {studio + "2 simultaneous / 4 waiting"}},
      {"queue 0 accepted", Value::array({Host(Value::array({Option(1, 0)}))}), {studio + "1 simultaneous / 0 waiting"}},
      {"not ready: skipped unchecked",
       Value::array({Host(Value::array({With(Option(), "configuration_digest", "X")}), false)}),
       {}},
      {"not fresh", Value::array({Host(Value::array({Option()}), true, false)}), {}},
      {"ready missing", Value::array({Without(Host(Value::array({Option()})), "ready")}), {}},
      {"fresh not Boolean", Value::array({With(Host(Value::array({Option()})), "assessment_fresh", 1)}), {}},
      {"ineligible option skipped unchecked",
       Value::array({Host(Value::array({With(Value{{"model", 5}}, "eligible", false), Option(3, 1)}))}),
       {studio + "3 simultaneous / 1 waiting"}},
      {"eligible missing", Value::array({Host(Value::array({Without(Option(), "eligible")}))}), {}},
      {"hosts then options",
       Value::array({Host(Value::array({Option(1, 1), Option(2, 2)})),
                     Host(Value::array({Option(5, 6)}), true, true, second, "Mini")}),
       {studio + "1 simultaneous / 1 waiting", studio + "2 simultaneous / 2 waiting",
        "Mini \u00b7 " + second + " \u00b7 devstral \u00b7 5 simultaneous / 6 waiting"}},
      {"200 hosts", Repeat(Host(Value::array(), false), 200), {}},
      {"100 options", Value::array({Host(Repeat(Option(), 100))}), std::vector<std::string>(100, studio + "2 simultaneous / 4 waiting")},
      {"hostile name kept as text",
       Value::array({Host(Value::array({Option()}), true, true, kDevice, "<b>\n../\u202e")}),
       {"<b>\n../\u202e \u00b7 " + kDevice + " \u00b7 devstral \u00b7 2 simultaneous / 4 waiting"}},
  };
  for (const Case& c : cases) {
    std::vector<HostSelectionTarget> targets;
    // ASSERT ends the test at the first unexpected failure, because labels from a failed parse
    // would be meaningless.
    ASSERT_EQ(Fails([&] { targets = hostSelectionTargets(c.hosts); }), "") << c.name;
    std::vector<std::string> labels;
    for (const auto& t : targets) labels.push_back(t.label);
    EXPECT_EQ(labels, c.labels) << c.name;
  }
  // Besides the label, each target carries the host's id and the option's configuration digest,
  // demand id and model.
  auto t = hostSelectionTargets(Value::array({Host(Value::array({Option()}))}));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].deviceID, kDevice);
  EXPECT_EQ(t[0].configuration, kDigest);
  EXPECT_EQ(t[0].demandID, kDemand);
  EXPECT_EQ(t[0].model, "devstral");
}

// Problems with a host's own fields give the host text, and problems inside an option give the
// qualification text. More than 200 hosts gets its own text. Concurrency must be a whole number of
// at least 1, and the queue limit a whole number of at least 0.
TEST(HostSelectionTargets, InvalidListsFailWithTheirText) {
  const std::string hosts = "Olvenray returned incomplete host information.";
  const std::string quals = "Olvenray returned incomplete qualification information.";
  const Value good = Host(Value::array({Option()}));
  struct Case {
    std::string name;
    Value list;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"201 hosts", Repeat(Host(Value::array(), false), 201), "Too many hosts were returned. Refresh your selection."},
      {"thousands", Repeat(good, 5000), "Too many hosts were returned. Refresh your selection."},
      {"not an array", Value::object(), hosts},
      {"entry not an object", Value::array({good, "host"}), hosts},
      {"id missing", Value::array({Without(good, "id")}), hosts},
      {"id with path characters", Value::array({With(good, "id", "../../consume")}), hosts},
      {"id not text", Value::array({With(good, "id", 7)}), hosts},
      {"name missing", Value::array({Without(good, "display_name")}), hosts},
      {"options missing", Value::array({Without(good, "options")}), hosts},
      {"options of non-objects", Value::array({With(good, "options", Value::array({1}))}), hosts},
      // Checked before readiness: a malformed host fails even when skipped.
      {"101 options on a host not ready", Value::array({good, Host(Repeat(Option(), 101), false)}), hosts},
      {"uppercase digest", Value::array({Host(Value::array({With(Option(), "configuration_digest", std::string(64, 'C'))}))}), quals},
      {"short digest", Value::array({Host(Value::array({With(Option(), "configuration_digest", std::string(63, 'c'))}))}), quals},
      {"demand id with path characters", Value::array({Host(Value::array({With(Option(), "demand_id", "a/b")}))}), quals},
      {"model missing", Value::array({Host(Value::array({Without(Option(), "model")}))}), quals},
      {"concurrency 0", Value::array({Host(Value::array({Option(0, 4)}))}), quals},
      {"negative queue", Value::array({Host(Value::array({Option(1, -1)}))}), quals},
      {"queue missing", Value::array({Host(Value::array({Without(Option(), "queue_limit")}))}), quals},
      {"concurrency as text", Value::array({Host(Value::array({With(Option(), "concurrent_requests", "2")}))}), quals},
      {"concurrency fractional", Value::array({Host(Value::array({With(Option(), "concurrent_requests", 1.5)}))}), quals},
  };
  // Each case parses an otherwise valid list, so only the one altered field can account for the
  // failure.
  for (const Case& c : cases) EXPECT_EQ(Fails([&] { hostSelectionTargets(c.list); }), c.failure) << c.name;
}

// Unlike host lists, a missing, non-array, partly non-object or over-200 offers list yields no
// offers and no failure. Only opencode and claude_code entries are kept; other, missing or
// non-text clients are dropped silently. A kept entry lacking a name or model, or with a malformed
// id, fails. Labels read name · model · client.
TEST(HostAssignedOffers, KeepsThisAppsClientsAndChecksThem) {
  const Value offer = {{"offer_id", kOffer}, {"client_id", "opencode"}, {"name", "Team Mac"}, {"model", "devstral"}};
  struct Case {
    std::string name;
    Value status;
    std::vector<std::string> labels;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"none", Value::object(), {}, ""},
      {"not an array", Value{{"offers", "x"}}, {}, ""},
      {"array of non-objects", Value{{"offers", Value::array({offer, 1})}}, {}, ""},
      {"201 entries", Value{{"offers", Repeat(offer, 201)}}, {}, ""},
      {"200 entries", Value{{"offers", Repeat(offer, 200)}},
       std::vector<std::string>(200, "Team Mac \u00b7 devstral \u00b7 opencode"), ""},
      {"both clients, others dropped",
       Value{{"offers", Value::array({With(offer, "client_id", "pi"), offer, Without(offer, "client_id"),
                                      With(offer, "client_id", "claude_code"), With(Value{{"x", 1}}, "client_id", 3)})}},
       {"Team Mac \u00b7 devstral \u00b7 opencode", "Team Mac \u00b7 devstral \u00b7 claude_code"},
       ""},
      {"kept without name", Value{{"offers", Value::array({Without(offer, "name")})}}, {}, "Assigned connection information is incomplete."},
      {"kept with path characters in its id", Value{{"offers", Value::array({With(offer, "offer_id", "../x")})}}, {},
       "Assigned connection information is incomplete."},
      {"kept without model", Value{{"offers", Value::array({With(offer, "model", Value())})}}, {},
       "Assigned connection information is incomplete."},
  };
  for (const Case& c : cases) {
    std::vector<HostAssignedOffer> offers;
    // offers is assigned only on success, so after a failure labels stays empty, matching the {}
    // in the failing cases.
    EXPECT_EQ(Fails([&] { offers = hostAssignedOffers(c.status); }), c.failure) << c.name;
    std::vector<std::string> labels;
    for (const auto& o : offers) labels.push_back(o.label);
    EXPECT_EQ(labels, c.labels) << c.name;
  }
  auto offers = hostAssignedOffers(Value{{"offers", Value::array({offer})}});
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].id, kOffer);
  EXPECT_EQ(offers[0].client, "opencode");
}

// ---- Checks of the install session's answers -------------------------------------

// n characters of two bytes each.
std::string TwoByteCharacters(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\u00e9";
  return out;
}

// consume accepts a reply only if its client matches the one asked for, grant_id is UUID-shaped,
// and code is text with the team-setup prefix, no control characters and fewer than 180
// characters. With the 14-character prefix, 165 more characters pass and 166 fail, even when 165
// two-byte characters make 344 bytes. Every refusal shares one text.
TEST(HostInstallSession, ConsumeChecksTheCode) {
  const std::string grant = "99999999-8888-4777-8666-555555555555";
  auto reply = [&](const std::string& client, const std::string& code) {
    return Value{{"client_id", client}, {"code", code}, {"grant_id", grant}};
  };
  const std::string prefix = "ol_team_setup_";
  struct Case {
    std::string name;
    Value reply;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"179 characters", reply("opencode", prefix + std::string(179 - prefix.size(), 'x')), true},
      {"180 characters", reply("opencode", prefix + std::string(180 - prefix.size(), 'x')), false},
      // Characters are counted, not bytes.
      {"179 characters in 344 bytes", reply("opencode", prefix + TwoByteCharacters(179 - prefix.size())), true},
      {"180 characters in 346 bytes", reply("opencode", prefix + TwoByteCharacters(180 - prefix.size())), false},
      {"prefix alone", reply("opencode", prefix), true},
      {"other prefix", reply("opencode", "ol_setup_abc"), false},
      // It goes on to team setup, which takes no control characters.
      {"a control character", reply("opencode", prefix + "ab\x01" "cd"), false},
      {"a line break", reply("opencode", prefix + "ab\ncd"), false},
      {"the other client", reply("claude_code", prefix + "abc"), false},
      {"grant missing", Without(reply("opencode", prefix + "abc"), "grant_id"), false},
      {"grant not a UUID", With(reply("opencode", prefix + "abc"), "grant_id", "g"), false},
      {"code not text", With(reply("opencode", prefix + "abc"), "code", 5), false},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.reply = c.reply;
    HostInstallSession s(r.Session());
    std::string code;
    const std::string failure = Fails([&] { code = s.consume("opencode"); });
    if (c.ok) {
      EXPECT_EQ(failure, "") << c.name;
      EXPECT_EQ(code, c.reply["code"]);
    } else {
      EXPECT_EQ(failure, "Olvenray returned incomplete personal client access.") << c.name;
    }
  }
  Recorder r;
  HostInstallSession s(r.Session());
  // pi is not a client consume supports, and it is refused before anything is sent.
  EXPECT_EQ(Fails([&] { s.consume("pi"); }), "Choose a supported coding client.");
  EXPECT_TRUE(r.sent.empty());
}

// Argument checks for install actions, all made before sending. resume refuses this intent's own
// id and any id that is not UUID-shaped. returnCloud needs UUID-shaped handoff and offer ids and a
// supported client. select needs a known sharing policy; assigned_members and owner_only are the
// ones used elsewhere.
TEST(HostInstallSession, RefusesIdsOfTheWrongFormBeforeSending) {
  Recorder r;
  HostInstallSession s(r.Session());
  EXPECT_EQ(Fails([&] { s.resume(kIntent); }), "Previous installation approval is unavailable.");
  EXPECT_EQ(Fails([&] { s.resume("../" + kOther); }), "Previous installation approval is unavailable.");
  EXPECT_EQ(Fails([&] { s.returnCloud("../x", kOffer, "opencode"); }), "Cloud continuation is unavailable.");
  EXPECT_EQ(Fails([&] { s.returnCloud(kOther, "x", "opencode"); }), "Cloud continuation is unavailable.");
  EXPECT_EQ(Fails([&] { s.returnCloud(kOther, kOffer, "pi"); }), "Cloud continuation is unavailable.");
  HostSelectionTarget t{kDevice, kDigest, kDemand, "m", "l"};
  EXPECT_EQ(Fails([&] { s.select(t, "everyone"); }), "Choose who may use this model connection.");
  EXPECT_TRUE(r.sent.empty());
}

// preview's reply must be marked read_only and carry host and option objects, or it cannot be
// rechecked. The host must still be ready with the same id, and the option must still be eligible
// with the same digest and demand id, or access has changed. A malformed option gives the
// qualification text. On success the reply is returned unchanged.
TEST(HostSelectionSession, PreviewMustStillYieldTheChosenTarget) {
  const HostSelectionTarget target{kDevice, kDigest, kDemand, "devstral", "label"};
  // The host entry has no options key, because a preview reply carries its single option
  // separately.
  const Value host = Without(Host(Value::array()), "options");
  const Value good = {{"read_only", true}, {"host", host}, {"option", Option()}};
  const std::string recheck = "Selection could not be rechecked. Refresh the available hosts.";
  const std::string changed = "Host access or qualification changed. Refresh the available hosts.";
  struct Case {
    std::string name;
    Value reply;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"unchanged", good, ""},
      {"another model is fine", With(good, "option", With(Option(), "model", "other")), ""},
      {"not read-only", With(good, "read_only", false), recheck},
      {"read-only missing", Without(good, "read_only"), recheck},
      {"host missing", Without(good, "host"), recheck},
      {"option not an object", With(good, "option", Value::array()), recheck},
      {"host no longer ready", With(good, "host", With(host, "ready", false)), changed},
      {"option no longer eligible", With(good, "option", With(Option(), "eligible", false)), changed},
      {"another host", With(good, "host", With(host, "id", kOther)), changed},
      {"another configuration", With(good, "option", With(Option(), "configuration_digest", std::string(64, 'd'))), changed},
      {"another demand", With(good, "option", With(Option(), "demand_id", kOther)), changed},
      {"broken option", With(good, "option", With(Option(), "concurrent_requests", 0)),
       "Olvenray returned incomplete qualification information."},
  };
  for (const Case& c : cases) {
    Recorder r;
    r.reply = c.reply;
    Value got;
    // Each case calls preview on a fresh session, so no reply left over from an earlier case can
    // be seen.
    EXPECT_EQ(Fails([&] { got = r.Session().preview(target); }), c.failure) << c.name;
    if (c.failure.empty()) {
      EXPECT_EQ(got, c.reply) << c.name;
    }
  }
}

// ---- The pending-setup item --------------------------------------------------------

TEST(PendingHostSetup, StoresReadsAndClearsOneItem) {
  // With clear true, pendingHostSetup deletes the item and returns nullopt, ignoring any intent.
  // With an intent, it stores that intent in place of any earlier one and returns it. With
  // neither, it returns what is stored, or nullopt.
  keychain::MemoryStore store;
  EXPECT_EQ(pendingHostSetup(store, std::nullopt, true), std::nullopt);  // nothing to clear
  EXPECT_EQ(pendingHostSetup(store, std::nullopt, false), std::nullopt);
  EXPECT_EQ(pendingHostSetup(store, kIntent, false), kIntent);
  EXPECT_EQ(pendingHostSetup(store, kOther, false), kOther);
  // The second store replaced the first instead of adding beside it, leaving one item under the
  // fixed query.
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.Get({"com.olvenray.host-setup", "pending"}), kOther);
  EXPECT_EQ(pendingHostSetup(store, std::nullopt, false), kOther);
  EXPECT_EQ(pendingHostSetup(store, kIntent, true), std::nullopt);  // the intent is ignored
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_EQ(pendingHostSetup(store, std::nullopt, false), std::nullopt);
}

// Read failures cover a refused copy, a copy that succeeds with no data, and a stored value that
// is not a UUID or not UTF-8. A refused update or add gives the save text. A malformed intent is
// refused with its own text before the store is touched.
TEST(PendingHostSetup, FailuresHaveTheirText) {
  using Op = keychain::MemoryStore::Op;
  const std::string read = "Pending setup could not be read from Keychain.";
  const std::string save = "Could not save setup progress in Keychain.";
  const std::string clear = "Could not clear the completed setup reminder in Keychain.";
  struct Case {
    std::string name;
    std::function<void(keychain::MemoryStore&)> arrange;
    std::optional<std::string> intent;
    bool clear;
    std::string failure;
  };
  const keychain::Query q = pendingHostSetupQuery();
  const std::vector<Case> cases = {
      {"locked on read", [](auto& s) { s.FailNext(Op::kCopy, keychain::kInteractionNotAllowed); }, std::nullopt, false, read},
      {"no data", [](auto& s) { s.FailNext(Op::kCopy, keychain::kSuccess); }, std::nullopt, false, read},
      {"not a UUID", [&](auto& s) { s.Put(q, "../" + kIntent); }, std::nullopt, false, read},
      {"not UTF-8", [&](auto& s) { s.Put(q, "\xff\xfe"); }, std::nullopt, false, read},
      {"update denied", [](auto& s) { s.FailNext(Op::kUpdate, keychain::kAuthFailed); }, kIntent, false, save},
      {"add denied", [](auto& s) { s.FailNext(Op::kAdd, keychain::kUserCanceled); }, kIntent, false, save},
      {"store a bad intent", [](auto&) {}, "a/b", false, "Invalid pending setup."},
      {"delete denied", [](auto& s) { s.FailNext(Op::kDelete, keychain::kInteractionNotAllowed); }, std::nullopt, true, clear},
  };
  for (const Case& c : cases) {
    keychain::MemoryStore store;
    c.arrange(store);
    EXPECT_EQ(Fails([&] { pendingHostSetup(store, c.intent, c.clear); }), c.failure) << c.name;
  }
  keychain::MemoryStore untouched;
  (void)Fails([&] { pendingHostSetup(untouched, "a/b", false); });
  // No recorded calls shows that the malformed intent was refused before any keychain operation.
  EXPECT_TRUE(untouched.Calls().empty());
}

// The same sequence in the real user keychain. It begins by clearing, so an item left by an
// earlier run cannot change the results, and it ends cleared.
TEST(PendingHostSetup, RoundTripInTheUserKeychain) {
  auto store = keychain::UserKeychain();
  ASSERT_EQ(pendingHostSetup(*store, std::nullopt, true), std::nullopt);
  EXPECT_EQ(pendingHostSetup(*store, kIntent, false), kIntent);
  EXPECT_EQ(pendingHostSetup(*store, kOther, false), kOther);
  EXPECT_EQ(pendingHostSetup(*store, std::nullopt, false), kOther);
  EXPECT_EQ(pendingHostSetup(*store, std::nullopt, true), std::nullopt);
  EXPECT_EQ(pendingHostSetup(*store, std::nullopt, false), std::nullopt);
}

// ---- Against the service simulator -------------------------------------------------

struct SimHarness {
  // sim records every request; service scripts the replies that requests get.
  ServiceSim sim;
  HostSetupService service{sim};
  HostIntent Create() {
    // The queued id is what the next creation returns, so the created intent is kIntent.
    service.QueueIntent(kIntent);
    return createHostIntent(std::make_shared<HostTransport>());
  }
  // The proofs as they appear at the end of each action body, used to build the expected bytes.
  std::string Proofs(const HostSelectionSession& s) const {
    return R"("verifier":")" + s.verifier() + R"(","client_instance":")" + s.instance() + R"(")";
  }
};

// Creation posts only the digest of the verifier together with the client instance, with no
// Authorization header. Its reply must contain a UUID-shaped id and an authorization URL for that
// same intent on the service host.
TEST(HostIntentService, CreationSendsTheVerifiersDigestAndChecksTheReply) {
  SimHarness h;
  HostIntent intent = h.Create();
  EXPECT_EQ(intent.session.intent(), kIntent);
  EXPECT_EQ(intent.authorizationURL, HostSetupService::Page(kIntent, "authorize"));
  auto created = h.service.Creations();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].path, "/agent-setup/host-intents");
  EXPECT_EQ(created[0].body, R"({"verifier_hash":")" + hostProofDigest(intent.session.verifier()) +
                                 R"(","client_instance":")" + intent.session.instance() + R"("})");
  EXPECT_EQ(created[0].Header("Authorization"), "");
  // The verifier and the instance are separate random values, not one value reused.
  EXPECT_NE(intent.session.verifier(), intent.session.instance());

  struct Case {
    std::string name;
    Value reply;
    std::string failure;
  };
  // A bad id fails with the session text even though its URL is also wrong, so the id is checked
  // before the URL.
  const std::vector<Case> cases = {
      {"no id", Value{{"authorization_url", HostSetupService::Page(kIntent, "authorize")}},
       "Olvenray returned an incomplete setup session."},
      {"no url", Value{{"id", kIntent}}, "Olvenray returned an incomplete setup session."},
      {"id with path characters", Value{{"id", "../x"}, {"authorization_url", "https://x"}},
       "Invalid host selection session."},
      {"url of another intent", Value{{"id", kIntent}, {"authorization_url", HostSetupService::Page(kOther, "authorize")}},
       kDestination},
      {"url to another host", Value{{"id", kIntent}, {"authorization_url", "https://evil.example/agent-setup/host-intents/" + kIntent + "/authorize"}},
       kDestination},
  };
  for (const Case& c : cases) {
    // Each case scripts one 201 reply for the next creation, and each creation uses a new
    // transport.
    h.service.ScriptCreation(HostSetupService::Reply(c.reply, 201));
    EXPECT_EQ(Fails([&] { createHostIntent(std::make_shared<HostTransport>()); }), c.failure) << c.name;
  }
  // A 409 refusal coded setup_not_ready becomes this user-facing text instead of a generic
  // failure.
  h.service.ScriptCreation(HostSetupService::Refusal(409, "setup_not_ready"));
  EXPECT_EQ(Fails([&] { createHostIntent(std::make_shared<HostTransport>()); }),
            "Personal access is not ready. Check the approved host\u2019s readiness, connection billing and your "
            "assigned client access in Olvenray.");
}

// Checks the exact bytes of each action's request and how each reply is read. All actions go as
// JSON POSTs to this intent's path, with action fields first and the proofs last.
TEST(HostIntentService, EachActionsRequestBytesAndReply) {
  SimHarness h;
  HostIntent intent = h.Create();
  const HostSelectionSession& s = intent.session;
  // The install session is built from the selection session, so it posts to kIntent's paths with
  // the same proofs.
  HostInstallSession install(s);
  const std::string proofs = h.Proofs(s);
  const HostSelectionTarget target{kDevice, kDigest, kDemand, "devstral", "label"};
  const HostAssignedOffer offer{kOffer, "claude_code", "label"};
  const std::string grant = "99999999-8888-4777-8666-555555555555";

  h.service.Script("status", {HostSetupService::Reply({{"state", "authenticated"}, {"can_set_demand", true}})});
  EXPECT_EQ(s.request("status")["state"], "authenticated");
  h.service.Script("demand", {HostSetupService::Reply({{"cloud_url", "x"}, {"hosts", Value::array()}})});
  EXPECT_EQ(s.request("demand", {{"demand", {{"developers", 2}}}})["cloud_url"], "x");
  h.service.Script("preview", {HostSetupService::Reply(
                                  {{"read_only", true}, {"host", Without(Host(Value::array()), "options")}, {"option", Option()}})});
  (void)s.preview(target);
  h.service.Script("select", [](const std::string& id, const Value&) {
    return HostSetupService::Reply({{"review_url", HostSetupService::Page(id, "review")}});
  });
  EXPECT_EQ(install.select(target, "assigned_members"), HostSetupService::Page(kIntent, "review"));
  // resume has no scripted reply here; only its request bytes are checked below.
  install.resume(kOther);
  // The two replies are served in order; a code that is not text is reported as "unknown".
  h.service.Script("connection-status", {HostSetupService::Reply({{"code", "capacity_full"}}),
                                         HostSetupService::Reply({{"code", 3}})});
  EXPECT_EQ(install.status(offer), "capacity_full");
  EXPECT_EQ(install.status(offer), "unknown");
  // choose posts to the offer action; its request appears in the expected list below.
  install.choose(offer);
  // An approved state lets returnCloud finish; a pending one makes the second identical call fail
  // with the not-ready text.
  h.service.Script("cloud-return", {HostSetupService::Reply({{"state", "approved"}}),
                                    HostSetupService::Reply({{"state", "pending"}})});
  install.returnCloud(kOther, kOffer, "opencode");
  EXPECT_EQ(Fails([&] { install.returnCloud(kOther, kOffer, "opencode"); }),
            "Cloud deployment or capacity qualification is not ready.");
  h.service.Script("consume", {HostSetupService::Reply(
                                  {{"client_id", "claude_code"}, {"code", "ol_team_setup_abc"}, {"grant_id", grant}})});
  EXPECT_EQ(install.consume("claude_code"), "ol_team_setup_abc");

  struct Expected {
    std::string action, body;
  };
  // select sends no demand_id, while preview does; status and consume send one each, and two each
  // go to connection-status and cloud-return.
  const std::vector<Expected> expected = {
      {"status", "{" + proofs + "}"},
      {"demand", R"({"demand":{"developers":2},)" + proofs + "}"},
      {"preview", R"({"device_id":")" + kDevice + R"(","configuration_digest":")" + kDigest + R"(","demand_id":")" +
                      kDemand + R"(",)" + proofs + "}"},
      {"select", R"({"device_id":")" + kDevice + R"(","configuration_digest":")" + kDigest +
                     R"(","sharing_policy":"assigned_members",)" + proofs + "}"},
      {"resume", R"({"previous_intent_id":")" + kOther + R"(",)" + proofs + "}"},
      {"connection-status", R"({"offer_id":")" + kOffer + R"(","client_id":"claude_code",)" + proofs + "}"},
      {"connection-status", R"({"offer_id":")" + kOffer + R"(","client_id":"claude_code",)" + proofs + "}"},
      {"offer", R"({"offer_id":")" + kOffer + R"(","client_id":"claude_code",)" + proofs + "}"},
      {"cloud-return", R"({"handoff_id":")" + kOther + R"(","offer_id":")" + kOffer + R"(","client_id":"opencode",)" +
                           proofs + "}"},
      {"cloud-return", R"({"handoff_id":")" + kOther + R"(","offer_id":")" + kOffer + R"(","client_id":"opencode",)" +
                           proofs + "}"},
      {"consume", R"({"client_id":"claude_code",)" + proofs + "}"},
  };
  // The pattern needs a segment after host-intents/, so the creation post is left out and only
  // action posts are counted.
  std::vector<RecordedRequest> all = h.sim.RequestsTo("/agent-setup/host-intents/.*");
  // Eleven requests, including the refused second cloud-return, since a request is recorded even
  // when its reply is a failure.
  ASSERT_EQ(all.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(all[i].method, "POST");
    EXPECT_EQ(all[i].path, "/agent-setup/host-intents/" + kIntent + "/" + expected[i].action);
    EXPECT_EQ(all[i].body, expected[i].body) << expected[i].action;
    EXPECT_EQ(all[i].Header("Content-Type"), "application/json");
  }
}

TEST(HostIntentService, RefusalsAndBadDestinationsPassThrough) {
  SimHarness h;
  HostIntent intent = h.Create();
  HostInstallSession install(intent.session);
  const HostSelectionTarget target{kDevice, kDigest, kDemand, "devstral", "label"};
  struct Case {
    std::string name;
    Value review;
  };
  // The review_url must be this intent's review page on the service host; a missing URL, the
  // authorize stage, another intent's review or a file URL all give kDestination.
  for (const Case& c : std::vector<Case>{
           {"missing", Value::object()},
           {"the authorize page", Value{{"review_url", HostSetupService::Page(kIntent, "authorize")}}},
           {"another intent's review", Value{{"review_url", HostSetupService::Page(kOther, "review")}}},
           {"another scheme", Value{{"review_url", "file:///agent-setup/host-intents/" + kIntent + "/review"}}}}) {
    h.service.Script("select", {HostSetupService::Reply(c.review)});
    EXPECT_EQ(Fails([&] { install.select(target, "owner_only"); }), kDestination) << c.name;
  }
  // A 409 resume_unavailable refusal becomes advice to reopen setup.
  h.service.Script("resume", {HostSetupService::Refusal(409, "resume_unavailable")});
  EXPECT_EQ(Fails([&] { install.resume(kOther); }),
            "The previous approval cannot be resumed. Reopen setup and choose a new selection or your assigned "
            "connection.");
  // Another run's proofs are not this intent's: the service refuses them.
  HostSelectionSession forged(kIntent, std::string(64, '0'), intent.session.instance(),
                              [](const std::string& path, const Value& body) { return HostTransport().post(path, body); });
  EXPECT_EQ(Fails([&] { forged.request("status"); }),
            "This setup session expired or its access changed. Reopen model host setup and approve a fresh browser "
            "session to return to your installation.");
}

}  // namespace
}  // namespace setupapp
