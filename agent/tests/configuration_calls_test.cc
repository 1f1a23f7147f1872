// The configuration, installation and installation-report calls against the
// service simulator.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "agent/configuration.h"
#include "base/crypto.h"
#include "testing/service_sim.h"
#include "testing/signed_config.h"

namespace {

using base::json::Value;
using testing_support::DevicePathRegex;
using testing_support::ExpiresIn;
using testing_support::MakePlan;
using testing_support::PlanHash;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SignConfiguration;
using testing_support::SignerOf;
using testing_support::SignOptions;
using testing_support::SimResponse;
using testing_support::TestSigningKey;

base::ContextPtr Background() { return base::Context::Background(); }

constexpr const char* kDevice = "dev-7";
constexpr const char* kToken = "agent-token-1";

// Turns a null error into the empty string, so one EXPECT_EQ against "" checks success, and
// comparing a message never dereferences a missing error.
std::string ErrorText(const base::Error& e) { return e ? e->Message() : ""; }

// Every test starts with its own simulator and a second key the agent is never told about. The
// loops call sim_.Reset() before each case so that earlier scripted answers and recorded requests
// cannot affect the next one.
class ConfigurationCalls : public ::testing::Test {
 public:
  // Only the time-out is set and the redirect policy stays at the options' default, so the
  // redirect test builds its own client to change it.
  base::HttpClient Client(std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
    base::HttpClientOptions o;
    o.timeout = timeout;
    return base::HttpClient(o);
  }
  // This device on the simulator, through a client with that time-out.
  agent::DeviceClient Device(std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
    // The field order is client, base URL, device id, token. Several tests build this aggregate
    // inline to vary the URL or the client.
    return {Client(timeout), sim_.DeviceAgentURL(), kDevice, kToken};
  }
  // Expiry is relative to the moment of the call: Plan(-1) is already a second past, and Plan(99)
  // differs from Plan() only in its expiry and therefore in its plan hash.
  Value Plan(int expires_in = 3600) {
    return MakePlan(kDevice, ExpiresIn(std::chrono::seconds(expires_in)),
                    Value::parse(R"({"runtime":"llamacpp","model_identity":{"runtime_model":"m"}})"));
  }
  // Signs with the simulator's key, the one sim_.PublicKeyBase64() hands to the fetch, so an
  // unmodified record verifies. SignOptions can override the device binding, plan hash, lease
  // expiry or installation state.
  Value Signed(const Value& plan, SignOptions o = {}) { return SignConfiguration(SignerOf(sim_), kDevice, plan, o); }
  // Scripts one answer for GET {leaf}.
  void Answer(const std::string& leaf, std::function<SimResponse()> make) {
    // The factory runs when the request arrives, so records and their relative expiry times are
    // built at request time rather than when the answer is scripted.
    sim_.On("GET", DevicePathRegex(kDevice, leaf), [make](const RecordedRequest&) { return make(); });
  }
  // Status 200 with the record's JSON; the configuration call treats every other status in these
  // tests as a failure.
  static SimResponse Json(const Value& v) { return SimResponse::Json(200, base::json::Write(v).value()); }

  ServiceSim sim_;
  // Signs records that must fail the signature check, since only the simulator's key is passed to
  // the fetch calls.
  TestSigningKey other_;
};

// Bad answers shared by both calls: each gives its check's message and no
// configuration.
struct BadAnswer {
  const char* name;
  // Takes the fixture so a case can reach Plan, Signed, sim_ and other_. The want field holds the
  // exact expected error message.
  std::function<SimResponse(ConfigurationCalls&)> make;
  const char* want;
};

TEST_F(ConfigurationCalls, FetchConfigurationAcceptsAVerifiedPlan) {
  auto plan = Plan();
  testing_support::ServeConfiguration(sim_, kDevice, [&] { return Signed(plan, {.installation_state = "ready"}); });
  // The base URL ends in a slash, yet the recorded path below has single slashes, so the call must
  // join URL and path without doubling the separator.
  auto c = agent::FetchConfiguration(Background(), {Client(), sim_.DeviceAgentURL() + "/", kDevice, kToken},
                                     sim_.PublicKeyBase64());
  ASSERT_TRUE(c.ok()) << base::Text(c.error());
  EXPECT_EQ(c->DeviceID, kDevice);
  EXPECT_EQ(c->PlanHash, PlanHash(plan));
  EXPECT_EQ(c->InstallationState, "ready");
  EXPECT_EQ(c->Plan["model_identity"]["runtime_model"], "m");
  auto reqs = sim_.Requests();
  // Exactly one request is made, with no retry or extra call.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/device-agent/v1/devices/dev-7/configuration");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  // A GET sends neither a body nor a Content-Type; only the bearer token goes with it.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(ConfigurationCalls, BadConfigurationAnswers) {
  // A 202 carrying a correctly signed record is still refused, so the status must be exactly 200.
  // The short hash case cuts the 64-character hash to 62, and the last case's 240 s lease is past
  // the 180 s bound.
  const BadAnswer cases[] = {
      {"server error", [](auto&) { return SimResponse::Status(500); }, "configuration returned 500 Internal Server Error"},
      {"no configuration", [](auto&) { return SimResponse::Status(404); }, "configuration returned 404 Not Found"},
      {"accepted is not ok",
       [](auto& t) { return SimResponse::Json(202, base::json::Write(t.Signed(t.Plan())).value()); },
       "configuration returned 202 Accepted"},
      {"signed by another key",
       [](auto& t) { return Json(SignConfiguration(SignerOf(t.other_), kDevice, t.Plan())); },
       "configuration signature is invalid"},
      {"bound to another device",
       [](auto& t) { SignOptions o; o.device_id = "dev-8"; return Json(t.Signed(t.Plan(), o)); },
       "configuration device binding is invalid"},
      {"plan for another device",
       [](auto& t) { return Json(t.Signed(MakePlan("dev-8", ExpiresIn(std::chrono::seconds(60))))); },
       "configuration plan binding is invalid"},
      {"expired", [](auto& t) { return Json(t.Signed(t.Plan(-1))); }, "configuration has expired"},
      {"upper-case hash",
       [](auto& t) {
         auto p = t.Plan();
         std::string h = PlanHash(p);
         for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         SignOptions o; o.plan_hash = h;
         return Json(t.Signed(p, o));
       },
       "configuration plan hash is invalid"},
      {"short hash",
       [](auto& t) { auto p = t.Plan(); SignOptions o; o.plan_hash = PlanHash(p).substr(0, 62); return Json(t.Signed(p, o)); },
       "configuration plan hash is invalid"},
      {"lease that does not cover the plan",
       [](auto& t) {
         // The lease is signed by the right key with the right expiry, but over the hash of a plan
         // expiring in 99 s rather than 3600 s. Only the plan hash inside the lease text is wrong.
         std::string at = ExpiresIn(std::chrono::seconds(60));
         SignOptions o; o.lease_expires = at;
         auto r = t.Signed(t.Plan(), o);
         r["execution_lease"]["signature"] = base::Base64Encode(
             t.sim_.Sign(testing_support::LeaseText(kDevice, PlanHash(t.Plan(99)), at)));
         return Json(r);
       },
       "execution lease signature is invalid"},
      {"lease beyond now plus 180 s",
       [](auto& t) { SignOptions o; o.lease_expires = ExpiresIn(std::chrono::seconds(240)); return Json(t.Signed(t.Plan(), o)); },
       "execution lease is expired or outside its bound"},
  };
  for (const auto& tc : cases) {
    sim_.Reset();
    // tc is captured by reference; the handler runs during the fetch below, within this iteration.
    Answer("/configuration", [&] { return tc.make(*this); });
    auto c = agent::FetchConfiguration(Background(), Device(), sim_.PublicKeyBase64());
    ASSERT_FALSE(c.ok()) << tc.name;
    EXPECT_EQ(ErrorText(c.error()), tc.want) << tc.name;
  }
}

TEST_F(ConfigurationCalls, ConfigurationIsReadWithoutSizeLimitButMustDecode) {
  auto big = Plan();
  // About 600 KB of padding, far past the installation limit, still verifies, because the
  // configuration answer is read whole.
  big["padding"] = std::string(600000, 'p');
  Answer("/configuration", [&] { return Json(Signed(big)); });
  auto c = agent::FetchConfiguration(Background(), Device(), sim_.PublicKeyBase64());
  EXPECT_TRUE(c.ok()) << base::Text(c.error());

  // Truncated JSON, HTML, an empty body, and a number where device_id needs a string must each
  // fail with a non-empty message.
  for (const char* body : {"{\"device_id\":", "<html>", "", "{\"device_id\":7}"}) {
    sim_.Reset();
    Answer("/configuration", [body] { return SimResponse::Json(200, body); });
    auto bad = agent::FetchConfiguration(Background(), Device(), sim_.PublicKeyBase64());
    ASSERT_FALSE(bad.ok()) << body;
    EXPECT_NE(ErrorText(bad.error()), "") << body;
  }
}

TEST_F(ConfigurationCalls, ConfigurationIsItsFirstValueWithinABoundOfOurOwn) {
  // The service never ends the body: white space after a verified record, or
  // a record that never closes.
  auto endless = [](std::string head, char fill) {
    SimResponse r = SimResponse::Status(200);
    // Writes the head, then 64 KiB chunks of fill with a 1 ms pause, until write returns false
    // because the client stopped reading.
    r.stream = [head = std::move(head), fill](const testing_support::StreamWrite& write) {
      if (!write(head.data(), head.size())) return false;
      const std::string chunk(64 * 1024, fill);
      while (write(chunk.data(), chunk.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return false;
    };
    return r;
  };
  const std::string record = base::json::Write(Signed(Plan())).value();
  // A complete record followed by endless spaces verifies within the 60 s time-out. The fetch
  // therefore stops after the first JSON value instead of waiting for the body to end.
  Answer("/configuration", [&] { return endless(record, ' '); });
  auto c = agent::FetchConfiguration(Background(), Device(std::chrono::seconds(60)), sim_.PublicKeyBase64());
  EXPECT_TRUE(c.ok()) << base::Text(c.error());

  sim_.Reset();
  // A string that never closes must fail before the 60 s time-out, through a byte bound the agent
  // keeps itself. The error must not echo the padding back.
  Answer("/configuration", [&] { return endless(R"({"plan":{"padding":")", 'p'); });
  c = agent::FetchConfiguration(Background(), Device(std::chrono::seconds(60)), sim_.PublicKeyBase64());
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(base::Is(c.error(), base::ErrHttpTimeout)) << ErrorText(c.error());
  EXPECT_EQ(ErrorText(c.error()).find("ppp"), std::string::npos) << ErrorText(c.error());
}

TEST_F(ConfigurationCalls, ConfigurationRedirectIsNotFollowed) {
  Answer("/configuration", [&] {
    SimResponse r = SimResponse::Status(302);
    r.headers.emplace_back("Location", sim_.DeviceAgentURL() + "/elsewhere");
    return r;
  });
  // The redirect target serves a valid signed record, so a followed redirect would make the fetch
  // succeed.
  sim_.On("GET", "/device-agent/v1/elsewhere", [&](const RecordedRequest&) { return Json(Signed(Plan())); });
  base::HttpClientOptions o;
  o.timeout = std::chrono::seconds(25);
  // Even a client that would follow redirects gets the 302 reported as an error, and the Location
  // target is never requested.
  o.redirects = base::RedirectPolicy::kStandard;
  auto c = agent::FetchConfiguration(Background(), {base::HttpClient(o), sim_.DeviceAgentURL(), kDevice, kToken},
                                     sim_.PublicKeyBase64());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(ErrorText(c.error()), "configuration returned 302 Found");
  EXPECT_TRUE(sim_.RequestsTo("/device-agent/v1/elsewhere").empty());
}

TEST_F(ConfigurationCalls, InstallationPlanPresentOrAbsent) {
  auto plan = Plan();
  // The installation state set by the signer comes back unchanged in the result.
  testing_support::ServeInstallation(sim_, kDevice, [&] { return Signed(plan, {.installation_state = "pending"}); });
  auto got = agent::FetchInstallation(Background(), Device(), sim_.PublicKeyBase64());
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->PlanHash, PlanHash(plan));
  EXPECT_EQ((*got)->InstallationState, "pending");
  auto reqs = sim_.RequestsTo(DevicePathRegex(kDevice, "/installation"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);

  // Both 204 and 404 mean there is no installation plan, even when the body holds a valid signed
  // record. The result is ok with an empty optional.
  for (int status : {204, 404}) {
    sim_.Reset();
    Answer("/installation", [status, this] {
      SimResponse r = SimResponse::Json(status, base::json::Write(Signed(Plan())).value());
      return r;
    });
    auto none = agent::FetchInstallation(Background(), Device(), sim_.PublicKeyBase64());
    ASSERT_TRUE(none.ok()) << status << ": " << base::Text(none.error());
    EXPECT_FALSE(none->has_value()) << status;
  }
}

TEST_F(ConfigurationCalls, BadInstallationAnswers) {
  // Status failures and redirects collapse into one message and decode failures into another,
  // while verification failures keep the configuration messages. No redirect target may be
  // requested.
  const BadAnswer cases[] = {
      {"server error", [](auto&) { return SimResponse::Status(500); }, "installation authority unavailable"},
      {"unauthorised", [](auto&) { return SimResponse::Status(401); }, "installation authority unavailable"},
      {"redirect",
       [](auto& t) {
         SimResponse r = SimResponse::Status(302);
         r.headers.emplace_back("Location", t.sim_.DeviceAgentURL() + "/elsewhere");
         return r;
       },
       "installation authority unavailable"},
      {"malformed", [](auto&) { return SimResponse::Json(200, "{\"plan\":"); }, "invalid installation plan"},
      {"not an object", [](auto&) { return SimResponse::Json(200, "[]"); }, "invalid installation plan"},
      {"wrong type", [](auto&) { return SimResponse::Json(200, "{\"plan_hash\":1}"); }, "invalid installation plan"},
      {"oversized",
       [](auto& t) {
         auto p = t.Plan();
         // The padding alone equals the limit, so the written record is certainly larger than
         // kInstallationAnswerLimit.
         p["padding"] = std::string(agent::kInstallationAnswerLimit, 'p');
         return Json(t.Signed(p));
       },
       "invalid installation plan"},
      {"signed by another key",
       [](auto& t) { return Json(SignConfiguration(SignerOf(t.other_), kDevice, t.Plan())); },
       "configuration signature is invalid"},
      {"bound to another device",
       [](auto& t) { SignOptions o; o.device_id = "dev-8"; return Json(t.Signed(t.Plan(), o)); },
       "configuration device binding is invalid"},
      {"expired", [](auto& t) { return Json(t.Signed(t.Plan(-60))); }, "configuration has expired"},
      {"upper-case hash",
       [](auto& t) {
         auto p = t.Plan();
         std::string h = PlanHash(p);
         for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         SignOptions o; o.plan_hash = h;
         return Json(t.Signed(p, o));
       },
       "configuration plan hash is invalid"},
      {"lease beyond now plus 180 s",
       [](auto& t) { SignOptions o; o.lease_expires = ExpiresIn(std::chrono::seconds(600)); return Json(t.Signed(t.Plan(), o)); },
       "execution lease is expired or outside its bound"},
  };
  for (const auto& tc : cases) {
    sim_.Reset();
    Answer("/installation", [&] { return tc.make(*this); });
    auto got = agent::FetchInstallation(Background(), Device(), sim_.PublicKeyBase64());
    ASSERT_FALSE(got.ok()) << tc.name;
    EXPECT_EQ(ErrorText(got.error()), tc.want) << tc.name;
    EXPECT_TRUE(sim_.RequestsTo("/device-agent/v1/elsewhere").empty()) << tc.name;
  }
}

TEST_F(ConfigurationCalls, InstallationAnswerIsReadThroughItsBound) {
  // JSON that ends within the bound is read even when the answer goes on.
  std::string text = base::json::Write(Signed(Plan())).value();
  // The record must fit under the limit so that the appended spaces are what carries the body past
  // it.
  ASSERT_LT(text.size(), agent::kInstallationAnswerLimit);
  text.append(agent::kInstallationAnswerLimit, ' ');
  Answer("/installation", [&] { return SimResponse::Json(200, text); });
  auto got = agent::FetchInstallation(Background(), Device(), sim_.PublicKeyBase64());
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_TRUE(got->has_value());

  // A plan that fills the bound exactly still verifies; one byte more does not decode.
  auto fill = [&](size_t total) {
    auto p = Plan();
    p["padding"] = "";
    // The signature and plan hash have fixed lengths and 'p' needs no escaping, so each padding
    // byte adds exactly one byte to the written record. For example, a base of 700 bytes and a
    // total L give L-700 padding bytes.
    size_t base_size = base::json::Write(Signed(p)).value().size();
    p["padding"] = std::string(total - base_size, 'p');
    return Signed(p);
  };
  for (size_t total : {agent::kInstallationAnswerLimit, agent::kInstallationAnswerLimit + 1}) {
    sim_.Reset();
    auto record = fill(total);
    // Checks the arithmetic above before the size is used as the boundary.
    ASSERT_EQ(base::json::Write(record).value().size(), total);
    Answer("/installation", [record] { return Json(record); });
    auto r = agent::FetchInstallation(Background(), Device(), sim_.PublicKeyBase64());
    // A record of exactly the limit decodes and verifies; one byte more is refused at decode time.
    if (total == agent::kInstallationAnswerLimit) {
      EXPECT_TRUE(r.ok() && r->has_value()) << base::Text(r.error());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(ErrorText(r.error()), "invalid installation plan");
    }
  }
}

TEST_F(ConfigurationCalls, InstallationUsesItsOwnTimeoutNotTheCallers) {
  // The caller's short time-out bounds the configuration call but not the
  // installation call, which has its own client copy.
  auto slow = [&] {
    SimResponse r = Json(Signed(Plan()));
    r.delay = std::chrono::milliseconds(700);
    return r;
  };
  Answer("/installation", slow);
  Answer("/configuration", slow);
  // 200 ms is well under the 700 ms delay, so only a call that sets its own time-out on a copy of
  // the client can finish.
  auto client = Client(std::chrono::milliseconds(200));
  auto got =
      agent::FetchInstallation(Background(), {client, sim_.DeviceAgentURL(), kDevice, kToken}, sim_.PublicKeyBase64());
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_TRUE(got->has_value());
  auto c =
      agent::FetchConfiguration(Background(), {client, sim_.DeviceAgentURL(), kDevice, kToken}, sim_.PublicKeyBase64());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::ErrHttpTimeout)) << base::Text(c.error());
}

TEST_F(ConfigurationCalls, TransportFailureIsPassedUp) {
  // Nothing listens on port 1.
  auto got = agent::FetchInstallation(Background(), {Client(), "https://127.0.0.1:1/device-agent/v1", kDevice, kToken},
                                      sim_.PublicKeyBase64());
  ASSERT_FALSE(got.ok());
  // A connection failure is passed up as a transport error, not folded into the message used for
  // server answers.
  EXPECT_NE(ErrorText(got.error()), "installation authority unavailable");
  EXPECT_TRUE(base::Is(got.error(), base::ErrHttpTransport)) << base::Text(got.error());
}

TEST_F(ConfigurationCalls, ReportInstallationSendsAllThreeKeys) {
  sim_.On("POST", DevicePathRegex(kDevice, "/installation"), [](const RecordedRequest&) {
    return SimResponse::Json(200, "{}");
  });
  // With a trailing slash in the URL and an empty digest, the body still carries all three keys.
  ASSERT_EQ(ErrorText(agent::ReportInstallation(Background(), {Client(), sim_.DeviceAgentURL() + "/", kDevice, kToken},
                                                std::string(64, 'a'), "failed", "")),
            "");
  ASSERT_EQ(ErrorText(agent::ReportInstallation(Background(), Device(), std::string(64, 'b'), "prepared",
                                                "sha256:" + std::string(64, 'c'))),
            "");
  auto reqs = sim_.RequestsTo(DevicePathRegex(kDevice, "/installation"));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Keys appear in sorted order with no spaces, and an empty model_digest is sent as an empty
  // string rather than dropped.
  EXPECT_EQ(reqs[0].body, R"({"model_digest":"","phase":"failed","plan_hash":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(reqs[1].body, R"({"model_digest":"sha256:)" + std::string(64, 'c') + R"(","phase":"prepared","plan_hash":")" +
                              std::string(64, 'b') + "\"}");
}

TEST_F(ConfigurationCalls, ReportInstallationNeedsExactly200) {
  // Every status other than 200, including other 2xx codes and a redirect, gives the same message,
  // and no redirect is followed.
  for (int status : {202, 204, 302, 409, 500}) {
    sim_.Reset();
    sim_.On("POST", DevicePathRegex(kDevice, "/installation"), [&](const RecordedRequest&) {
      SimResponse r = SimResponse::Status(status);
      if (status == 302) r.headers.emplace_back("Location", sim_.DeviceAgentURL() + "/elsewhere");
      return r;
    });
    EXPECT_EQ(ErrorText(agent::ReportInstallation(Background(), Device(), "h", "activate", "d")),
              "installation approval changed")
        << status;
    EXPECT_TRUE(sim_.RequestsTo("/device-agent/v1/elsewhere").empty()) << status;
  }
}

}  // namespace
