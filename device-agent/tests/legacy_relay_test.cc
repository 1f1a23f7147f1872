// The legacy relay against the simulator's relay control plane and a fake
// private runtime: settings, registration, polling and forwarding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "device-agent/legacy_relay.h"
#include "request_fixture.h"
#include "testing/fake_runtime.h"
#include "testing/service_sim.h"

namespace {

using deviceagent::relaySettings;
using testing_support::DeviceRequests;
using testing_support::FakeReply;
using testing_support::SimResponse;
using ::testing::HasSubstr;

constexpr const char* kRequired = "control-plane, runtime, model, and OLVENRAY_RELAY_TOKEN are required";
constexpr const char* kHttps = "control-plane URL must use https unless its host is a loopback address";
constexpr const char* kFailure = R"({"error":{"message":"local runtime request failed"}})";
// max_tokens is 1e17 + 1, beyond exact double precision, so any numeric re-encoding would change
// these bytes and break the unchanged-payload check.
constexpr const char* kPayload = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":100000000000000001})";

TEST(RelaySettings, Table) {
  struct Case {
    std::string control_plane, runtime, model, token;
    std::string error;  // "" when accepted
    std::string want_control_plane, want_runtime;
  };
  // A single trailing slash is trimmed, and only one is. A bare "/" counts as missing. Plain http
  // is accepted only for loopback hosts such as 127.x.x.x, localhost and [::1]; 127.0.0.1.example
  // is not loopback. The runtime URL is not checked for https.
  const std::vector<Case> cases = {
      {"", "", "", "", kRequired},
      {"https://cp.example", "http://127.0.0.1:1", "m", "", kRequired},
      {"https://cp.example", "http://127.0.0.1:1", "", "t", kRequired},
      {"https://cp.example", "", "m", "t", kRequired},
      {"/", "http://127.0.0.1:1", "m", "t", kRequired},
      {"https://cp.example", "/", "m", "t", kRequired},
      {"https://cp.example/", "http://127.0.0.1:1/", "m", "t", "", "https://cp.example", "http://127.0.0.1:1"},
      {"https://cp.example//", "http://127.0.0.1:1//", "m", "t", "", "https://cp.example/", "http://127.0.0.1:1/"},
      {"http://cp.example", "http://127.0.0.1:1", "m", "t", kHttps},
      {"http://10.0.0.1:8080", "http://127.0.0.1:1", "m", "t", kHttps},
      {"ftp://cp.example", "http://127.0.0.1:1", "m", "t", kHttps},
      {"http://127.0.0.1:9", "http://127.0.0.1:1", "m", "t", "", "http://127.0.0.1:9", "http://127.0.0.1:1"},
      {"http://127.8.9.10", "http://127.0.0.1:1", "m", "t", "", "http://127.8.9.10", "http://127.0.0.1:1"},
      {"http://localhost:9/relay", "http://h:1", "m", "t", "", "http://localhost:9/relay", "http://h:1"},
      {"http://[::1]:9", "http://127.0.0.1:1", "m", "t", "", "http://[::1]:9", "http://127.0.0.1:1"},
      {"http://127.0.0.1.example", "http://127.0.0.1:1", "m", "t", kHttps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control_plane + " " + c.runtime);
    auto got = deviceagent::checkRelaySettings(c.control_plane, c.runtime, c.model, c.token);
    if (!c.error.empty()) {
      EXPECT_EQ(base::Text(got.error()), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << base::Text(got.error());
    EXPECT_EQ(got->ControlPlane, c.want_control_plane);
    EXPECT_EQ(got->Runtime, c.want_runtime);
    EXPECT_EQ(got->Model, c.model);
    EXPECT_EQ(got->Token, c.token);
  }
  // A value no request can be made of is refused with its own cause.
  auto bad = deviceagent::checkRelaySettings("https://cp example", "http://h", "m", "t");
  EXPECT_THAT(base::Text(bad.error()), ::testing::StartsWith("invalid control-plane URL"));
}

struct RelayBench {
  // Also a subdomain of the relay's host and a host of another party, for
  // the redirects.
  testing_support::ServiceSim sim{{"moved." + testing_support::ServiceHost(), "elsewhere.example"}};
  // Relay endpoints served by the simulator; each test scripts them and reads their records.
  testing_support::RelayControlPlane relay{sim};
  // Serves the model list a, m, m, with the duplicate kept so registration is shown to list models
  // as served.
  testing_support::FakeOpenAIServer runtime{{"a", "m", "m"}};
  base::HttpClient client = deviceagent::relayClient();
  // Both schedule durations are 1 ms, so polls in these tests do not wait.
  deviceagent::relaySchedule schedule{std::chrono::milliseconds(1), std::chrono::milliseconds(1)};

  relaySettings Settings(const std::string& model = "m") const {
    // The token is "relay-token", which the redirect tests look for in Authorization headers.
    return {relay.URL(), runtime.URL(), model, "relay-token"};
  }
  base::Error Register(const std::string& model = "m") {
    return deviceagent::registerRuntime(base::Context::Background(), client, Settings(model));
  }
  base::Error Poll() { return deviceagent::relayPollOnce(base::Context::Background(), client, Settings(), schedule); }
};

TEST(RelayRegistration, RegistersEveryServedModel) {
  RelayBench b;
  b.runtime.On("GET", "/health", FakeReply::Status(204));
  ASSERT_EQ(b.Register(), nullptr);
  auto regs = b.relay.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  // Model IDs are sent as listed, duplicates included, with the health result.
  EXPECT_EQ(regs[0].body, R"({"health":{"healthy":true},"model_ids":["a","m","m"]})");
  EXPECT_EQ(regs[0].Header("Authorization"), "Bearer relay-token");
  EXPECT_EQ(regs[0].Header("Content-Type"), "application/json");
  // The relay token never goes to the runtime.
  for (const auto& r : b.runtime.Requests()) EXPECT_EQ(r.Header("Authorization"), "") << r.path;
}

TEST(RelayRegistration, FailuresTable) {
  struct Case {
    const char* name;
    std::function<void(RelayBench&)> script;
    std::string model;
    std::string error;
  };
  // Any non-2xx health status fails, 300 included. Model names must match in letter case. An empty
  // or missing data list means the model is not served. Registration fails on 201, while the
  // redirect test shows 200 accepted.
  const std::vector<Case> cases = {
      {"health 500", [](RelayBench& b) { b.runtime.On("GET", "/health", FakeReply::Status(500)); }, "m",
       "health check failed"},
      {"health 300", [](RelayBench& b) { b.runtime.On("GET", "/health", FakeReply::Status(300)); }, "m",
       "health check failed"},
      {"models 503", [](RelayBench& b) { b.runtime.On("GET", "/v1/models", FakeReply::Status(503)); }, "m",
       "model list failed"},
      {"models another letter case", [](RelayBench&) {}, "M", "approved model \"M\" is not served"},
      {"empty list", [](RelayBench& b) { b.runtime.On("GET", "/v1/models", FakeReply::Json(200, R"({"data":[]})")); },
       "m", "approved model \"m\" is not served"},
      {"no data", [](RelayBench& b) { b.runtime.On("GET", "/v1/models", FakeReply::Json(200, "{}")); }, "m",
       "approved model \"m\" is not served"},
      {"data not a list",
       [](RelayBench& b) { b.runtime.On("GET", "/v1/models", FakeReply::Json(200, R"({"data":{"id":"m"}})")); }, "m",
       "invalid model list: unexpected JSON type"},
      {"register 201", [](RelayBench& b) { b.relay.Register().SetStanding(SimResponse::Status(201)); }, "m",
       "register returned 201 Created"},
      {"register 403", [](RelayBench& b) { b.relay.Register().SetStanding(SimResponse::Status(403)); }, "m",
       "register returned 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    c.script(b);
    EXPECT_EQ(base::Text(b.Register(c.model)), c.error);
  }
  // Undecodable lists fail with the decoder's own message; an unreachable
  // runtime is unhealthy.
  RelayBench b;
  // An undecodable list fails and nothing is registered.
  b.runtime.On("GET", "/v1/models", FakeReply::Text(200, "<html>"));
  EXPECT_NE(b.Register(), nullptr);
  EXPECT_TRUE(b.relay.Registrations().empty());
  relaySettings dead = b.Settings();
  // Port 1 on loopback is meant to refuse the connection, which counts as an unhealthy runtime.
  dead.Runtime = "http://127.0.0.1:1";
  EXPECT_EQ(base::Text(deviceagent::registerRuntime(base::Context::Background(), b.client, dead)),
            "health check failed");
}

TEST(RelayRegistration, RuntimeRedirectIsFollowedAndTheFinalStatusCounts) {
  RelayBench b;
  // The runtime's redirect is followed, and only the final status decides health.
  FakeReply moved = FakeReply::Status(302);
  moved.headers = {{"Location", "/healthz"}};
  b.runtime.On("GET", "/health", moved);
  b.runtime.On("GET", "/healthz", FakeReply::Status(500));
  EXPECT_EQ(base::Text(b.Register()), "health check failed");
  b.runtime.On("GET", "/healthz", FakeReply::Status(200));
  EXPECT_EQ(b.Register(), nullptr);
}

// The completion the relay received for one request, decoded.
base::json::Value Completion(const testing_support::RecordedRequest& r) {
  // Records a test failure and returns a null Value when the body is not exact JSON, so callers
  // can index it without crashing.
  auto v = base::json::ParseExact(r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? *v : base::json::Value();
}

TEST(RelayPoll, ForwardsThePayloadUnchangedWhateverThePath) {
  RelayBench b;
  b.runtime.On("POST", "/v1/chat/completions", FakeReply::Json(200, R"({"id":"c1","z":1,"a":{"y":2,"b":3}})"));
  // The envelope's path and policy do not change where the relay posts: the runtime still gets the
  // chat-completions request.
  b.relay.Queue({.id = "req_1-A", .payload = kPayload, .policy = "adapt", .path = "/v1/embeddings"});
  ASSERT_EQ(b.Poll(), nullptr);

  auto calls = b.runtime.Requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().path, "/v1/chat/completions");
  // Forwarded byte for byte, so the oversized max_tokens survives.
  EXPECT_EQ(calls.back().body, kPayload);
  EXPECT_EQ(calls.back().Header("Content-Type"), "application/json");
  auto done = b.relay.Completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].path, "/relay/requests/req_1-A/response");
  EXPECT_EQ(done[0].Header("Authorization"), "Bearer relay-token");
  // Re-encoded: sorted keys at every level.
  EXPECT_EQ(done[0].body, R"({"payload":{"a":{"b":3,"y":2},"id":"c1","z":1},"status_code":200})");
  EXPECT_EQ(b.relay.Polls()[0].Header("Authorization"), "Bearer relay-token");
}

TEST(RelayPoll, RuntimeAnswersTable) {
  struct Case {
    const char* name;
    FakeReply reply;
    int status;
    std::string payload;
  };
  // Objects keep their status, errors included, and text after an object is dropped. Anything that
  // is not an object, or is longer than 4 MiB, is answered as 502 with kFailure.
  const std::vector<Case> cases = {
      {"400 with an object", FakeReply::Json(400, R"({"error":{"message":"bad"}})"), 400,
       R"({"error":{"message":"bad"}})"},
      {"500 with an object", FakeReply::Json(500, R"({"e":1})"), 500, R"({"e":1})"},
      {"an array", FakeReply::Json(200, "[1]"), 502, kFailure},
      {"plain text", FakeReply::Text(200, "hello"), 502, kFailure},
      {"null", FakeReply::Json(200, "null"), 502, kFailure},
      {"empty", FakeReply::Json(200, ""), 502, kFailure},
      {"an object followed by more", FakeReply::Json(200, R"({"a":1} trailing)"), 200, R"({"a":1})"},
      {"longer than 4 MiB", FakeReply::Endless(200, R"({"a":")", "x"), 502, kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    b.runtime.On("POST", "/v1/chat/completions", c.reply);
    b.relay.Queue({.id = "r1", .payload = kPayload});
    ASSERT_EQ(b.Poll(), nullptr);
    auto done = b.relay.Completions();
    ASSERT_EQ(done.size(), 1u);
    auto body = Completion(done[0]);
    EXPECT_EQ(body["status_code"], c.status);
    EXPECT_EQ(base::json::Write(body["payload"]).value(), c.payload);
  }
  // An unreachable runtime is answered too.
  RelayBench b;
  b.relay.Queue({.id = "r1", .payload = kPayload});
  relaySettings dead = b.Settings();
  dead.Runtime = "http://127.0.0.1:1";
  // An unreachable runtime still gets a 502 completion, and the poll itself succeeds.
  ASSERT_EQ(deviceagent::relayPollOnce(base::Context::Background(), b.client, dead, b.schedule), nullptr);
  ASSERT_EQ(b.relay.Completions().size(), 1u);
  EXPECT_EQ(Completion(b.relay.Completions()[0])["status_code"], 502);
}

TEST(RelayPoll, FailuresTable) {
  struct Case {
    const char* name;
    SimResponse poll;
    SimResponse completion;
    std::string error;
  };
  const std::string envelope = DeviceRequests::EnvelopeJSON({.id = "r1", .payload = kPayload});
  // 204 from the poll means no work. Any completion answer other than 204 is an error naming its
  // status.
  const std::vector<Case> cases = {
      {"no work", SimResponse::Status(204), SimResponse::Status(204), ""},
      {"poll 500", SimResponse::Status(500), SimResponse::Status(204), "poll returned 500 Internal Server Error"},
      {"poll 401", SimResponse::Status(401), SimResponse::Status(204), "poll returned 401 Unauthorized"},
      {"completion 200", SimResponse::Json(200, envelope), SimResponse::Status(200),
       "response callback returned 200 OK"},
      {"completion 404", SimResponse::Json(200, envelope), SimResponse::Status(404),
       "response callback returned 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    b.relay.Poll().Queue(c.poll);
    b.relay.Completion().SetStanding(c.completion);
    EXPECT_EQ(base::Text(b.Poll()), c.error);
  }
  RelayBench b;
  // A cut envelope fails the poll with the decoder's cause.
  b.relay.Poll().Queue(SimResponse::Json(200, "{\"id\":"));
  EXPECT_THAT(base::Text(b.Poll()), HasSubstr("invalid request envelope"));
}

TEST(RelayPoll, UnsafeRequestIdsAreDroppedUnanswered) {
  // Path-changing or malformed IDs, and one past 128 characters, are rejected before the runtime
  // or the relay sees anything.
  const std::vector<std::string> ids = {"", "../x", "a/b", "a?b=c", "a b", "%2e%2e", "r#1", std::string(129, 'a')};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    RelayBench b;
    b.relay.Queue({.id = id, .payload = kPayload});
    EXPECT_EQ(base::Text(b.Poll()), "invalid request identity");
    EXPECT_TRUE(b.relay.Completions().empty());
    EXPECT_EQ(b.runtime.Count("/v1/chat/completions"), 0u);
  }
}

// Redirects of the relay's calls are followed, at most 10; the token goes
// along only to the relay's host and its subdomains, and never over plain
// http off a loopback address.
TEST(RelayRedirects, PollTable) {
  const std::string host = testing_support::ServiceHost();
  struct Case {
    std::string name;
    // Replaced with the simulator's actual plain-http port before the redirect is queued.
    std::string location;  // "PLAIN" stands for the simulator's plain-http port
    std::string landed;    // the host the poll ended at; "" when refused
    // Checked on every recorded hop, so a token dropped midway or leaked to another host both
    // fail.
    bool token;            // the token went along to every hop
    std::string error;
  };
  // /moved/hops/9 takes 9 more hops after the first 307, 10 redirects in all; hops/10 needs 11 and
  // is stopped.
  const std::vector<Case> cases = {
      {"the same host", "/moved/poll", host, true, ""},
      {"a subdomain", "https://moved." + host + "/moved/poll", "moved." + host, true, ""},
      {"another host", "https://elsewhere.example/moved/poll", "elsewhere.example", false, ""},
      {"plain http on loopback", "http://127.0.0.1:PLAIN/moved/poll", "127.0.0.1", false, ""},
      {"plain http off loopback", "http://" + host + "/moved/poll", "", false,
       "Get \"http://" + host + "/moved/poll\": redirect must use https unless its host is a loopback address"},
      {"ten redirects", "/moved/hops/9", host, true, ""},
      {"eleven redirects", "/moved/hops/10", "", true,
       "Get \"https://" + host + "/moved/hops/0\": stopped after 10 redirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    std::string location = c.location;
    if (auto at = location.find("PLAIN"); at != std::string::npos) {
      location.replace(at, 5, std::to_string(b.sim.plain_port()));
    }
    SimResponse moved = SimResponse::Status(307);
    moved.headers = {{"Location", location}};
    b.relay.Poll().Queue(moved);
    // /moved/hops/N redirects to N-1; every other /moved/ path is an empty poll.
    b.sim.On("GET", "/moved/.*", [](const testing_support::RecordedRequest& r) {
      const std::string hops = "/moved/hops/";
      if (r.path.rfind(hops, 0) == 0 && r.path != hops + "0") {
        SimResponse next = SimResponse::Status(302);
        next.headers = {{"Location", hops + std::to_string(std::stoi(r.path.substr(hops.size())) - 1)}};
        return next;
      }
      return SimResponse::Status(204);
    });
    EXPECT_EQ(base::Text(b.Poll()), c.error);
    auto hops = b.sim.RequestsTo("/moved/.*");
    if (c.landed.empty()) {
      // Refused before the request: ten hops at the limit, none for plain http.
      EXPECT_EQ(hops.size(), c.error.find("stopped after") != std::string::npos ? 10u : 0u);
    } else {
      ASSERT_FALSE(hops.empty());
      EXPECT_EQ(hops.back().host, c.landed);
    }
    for (const auto& r : hops) {
      EXPECT_EQ(r.Header("Authorization"), c.token ? "Bearer relay-token" : "") << r.host << r.path;
    }
  }
}

TEST(RelayRedirects, RegistrationAndCompletionFollowToo) {
  RelayBench b;
  SimResponse to_register = SimResponse::Status(307);
  to_register.headers = {{"Location", "/moved/register"}};
  // 307 and 308 keep the method and body, so the moved endpoints get the same POST with the token.
  b.relay.Register().SetStanding(to_register);
  b.sim.On("POST", "/moved/register", [](const testing_support::RecordedRequest&) { return SimResponse::Status(200); });
  ASSERT_EQ(b.Register(), nullptr);
  auto registered = b.sim.RequestsTo("/moved/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].Header("Authorization"), "Bearer relay-token");
  EXPECT_EQ(registered[0].body, R"({"health":{"healthy":true},"model_ids":["a","m","m"]})");

  b.runtime.On("POST", "/v1/chat/completions", FakeReply::Json(200, R"({"id":"c1"})"));
  b.relay.Queue({.id = "r1", .payload = kPayload});
  SimResponse to_completion = SimResponse::Status(308);
  to_completion.headers = {{"Location", "/moved/requests/r1/response"}};
  b.relay.Completion().SetStanding(to_completion);
  b.sim.On("POST", "/moved/requests/r1/response",
           [](const testing_support::RecordedRequest&) { return SimResponse::Status(204); });
  ASSERT_EQ(b.Poll(), nullptr);
  auto completed = b.sim.RequestsTo("/moved/requests/r1/response");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].Header("Authorization"), "Bearer relay-token");
  EXPECT_EQ(Completion(completed[0])["status_code"], 200);
}

TEST(RelayLoop, LogsFailuresAndGoesOn) {
  RelayBench b;
  deviceagent_test::ScopedLogCapture log;
  // The first poll answers 503; the loop must log it and poll again to reach queued request r2.
  b.relay.Poll().Queue(SimResponse::Status(503));
  b.relay.Queue({.id = "r2", .payload = kPayload});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread loop([&, ctx = ctx] { deviceagent::relayLoop(ctx, b.client, b.Settings(), b.schedule); });
  // Waits up to 12000 × 10 ms = 120 s for the completion, and stops as soon as it appears.
  for (int i = 0; i < 12000 && b.relay.Completions().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cancelling the context is what ends relayLoop, so join returns.
  cancel();
  loop.join();
  EXPECT_EQ(b.relay.Completions().size(), 1u);
  EXPECT_THAT(log.sink->Text(), HasSubstr(" relay poll failed: poll returned 503 Service Unavailable\n"));
}

}  // namespace
