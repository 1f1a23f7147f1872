/*
 * Tests ClaudeTransport and HostTransport against a simulated service (ServiceSim). They check the
 * owner-facing text and code for each status on each kind of route, the shape of the requests,
 * route checks that stop a call before anything is sent, answer size limits, dropped and hung
 * connections, and deadlines. A scripted window backend is installed for each test because the
 * transports turn its run loop while they wait. Fails turns a thrown ClaudeSetupFailure or
 * HostSetupFailure into a comparable Failure. Expected computes the failure a route should give
 * for a status, so each table row states only its inputs.
 */
#include "setup-app/core/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/window/scripted_backend.h"
#include "testing/service_sim.h"

namespace setupapp {
namespace {

using base::json::Value;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

// Begins with a space because it is appended straight after a sentence's full stop.
const std::string kNoChange = " Project settings were not changed.";
const std::string kRuntimeAdvice =
    "The code exchange succeeded, but the runtime check failed. Check device connectivity and request delivery "
    "before retrying; this does not by itself mean authentication or model compatibility failed.";
const std::string kCompatibilityText =
    "Could not refresh the approved model. Check device connectivity and this project's access in Olvenray, then "
    "retry. Project settings were not changed.";
const std::string kPreflightText =
    "Could not check setup readiness. Check your connection and that the Olvenray web update is deployed, then "
    "reopen Connect Claude Code. No setup code is needed yet. Project settings were not changed.";
const std::string kBudgetText =
    "The client request exceeds this plan's token budget. Reduce the input or review a larger model plan. Project "
    "settings were not changed.";
const std::string kHostUnavailable = "Host selection is unavailable. Check your connection and Olvenray access.";

// A JSON object of exactly n bytes.
std::string ObjectOfSize(size_t n) {
  std::string head = "{\"a\":\"", tail = "\"}";
  // n must be at least 8, the six head bytes plus the two tail bytes; for example, n = 10 gives
  // {"a":"xx"}.
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

struct Failure {
  std::string message;
  // Empty for HostSetupFailure, which carries no code.
  std::optional<std::string> code;
  bool operator==(const Failure&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Failure& f) {
  return o << "{" << f.message << " | " << f.code.value_or("<none>") << "}";
}

// Returns nothing when f returns normally; exceptions of other types pass through and fail the
// test.
template <class F>
std::optional<Failure> Fails(F&& f) {
  try {
    f();
  } catch (const ClaudeSetupFailure& e) {
    return Failure{e.message, e.code};
  } catch (const HostSetupFailure& e) {
    return Failure{e.message, std::nullopt};
  }
  return std::nullopt;
}

// The window layer of the process: a scripted backend whose run loop the
// transports turn while they wait.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend has no scripted items; Install makes it the process's window layer, and TearDown
    // removes it so that the next test does not see this one.
    backend_ = std::make_shared<window::ScriptedBackend>(std::vector<nlohmann::json>{}, "");
    window::Install(backend_);
  }
  void TearDown() override { window::Install(nullptr); }
  std::shared_ptr<window::ScriptedBackend> backend_;
  ServiceSim sim_;
};

// What the owner reads for a status on each kind of path (no answer: none).
Failure Expected(const std::string& path, std::optional<int> status) {
  // A route counts as a renewal when it ends in "/refresh" (8 characters), whatever comes before
  // it, for example "/team-client/v1/refresh".
  const bool refresh = path.size() >= 8 && path.compare(path.size() - 8, 8, "/refresh") == 0;
  if (refresh) {
    // For renewals: no answer gives renewal_network, 401 or 403 gives denied, 429 or any 5xx gives
    // server_unavailable, and 200 is an invalid answer; any other status, such as 404, gives
    // renewal_http_failed.
    std::string code = !status                                           ? "renewal_network"
                       : (*status == 401 || *status == 403)               ? "renewal_denied"
                       : (*status == 429 || (*status >= 500 && *status < 600)) ? "renewal_server_unavailable"
                       : *status == 200                                   ? "renewal_response_invalid"
                                                                          : "renewal_http_failed";
    return {"Credential renewal failed (" + code + ").", code};
  }
  if (path == "/device-client/v1/compatibility") return {kCompatibilityText, "transport_failed"};
  // Matched by substring, so ".../opencode/preflight" does not match and falls through to the
  // gateway text.
  if (path.find("/claude-code/preflight") != std::string::npos) return {kPreflightText, "transport_failed"};
  std::string detail = status ? "HTTP " + std::to_string(*status) : "network connection or timeout";
  // Only claude-code exchanges get the setup-code text; "/pi/exchange" gets the gateway text with
  // the status or the network detail.
  if (path.find("/claude-code/exchange") != std::string::npos) {
    return {"Setup code exchange failed (" + detail +
                "). Review client access in Olvenray and generate a fresh setup code." + kNoChange,
            "transport_failed"};
  }
  return {"Gateway request failed (" + detail + "). " + kRuntimeAdvice + kNoChange, "transport_failed"};
}

TEST_F(TransportTest, ClaudeStatusByPathTable) {
  const std::vector<std::string> paths = {
      "/device-client/v1/compatibility",
      "/device-agent/v1/devices/d1/claude-code/preflight",
      "/device-agent/v1/devices/d1/claude-code/exchange",
      "/device-agent/v1/devices/d1/pi/exchange",
      "/device-agent/v1/devices/d1/opencode/preflight",
      "/device-client/v1/refresh",
      "/team-client/v1/refresh",
  };
  // Every status here, including 2xx codes other than 200 and a redirect, must end in a failure.
  for (int status : {201, 204, 302, 400, 401, 403, 404, 409, 422, 429, 500, 502, 503}) {
    sim_.Reset();
    sim_.On("*", ".*", [status](const RecordedRequest&) {
      // The error code "other" is not a budget code, so the budget probe never takes over.
      SimResponse r = SimResponse::Json(status, R"({"error":{"code":"other"}})");
      // A Location header makes the redirect followable; the request count below shows that it was
      // not followed.
      if (status == 302) r.headers.push_back({"Location", "/elsewhere"});
      return r;
    });
    for (const std::string& path : paths) {
      ClaudeTransport t;
      auto got = Fails([&] { t.send(path, "tok", Value::object()); });
      ASSERT_TRUE(got.has_value()) << path << " " << status;
      EXPECT_EQ(*got, Expected(path, status)) << path << " " << status;
    }
    // Never a redirect followed: one request per call.
    EXPECT_EQ(sim_.Requests().size(), paths.size()) << status;
  }
}

TEST_F(TransportTest, ClaudeRequestShape) {
  sim_.On("*", ".*", [](const RecordedRequest&) { return SimResponse::Json(200, R"({"ok":true})"); });
  ClaudeTransport t;
  // The members are given in b, a order; the recorded body keeps that order.
  Value body = {{"b", 1}, {"a", "x"}};
  EXPECT_EQ(t.post("/device-agent/v1/devices/d1/pi/exchange", "tok", body), Value({{"ok", true}}));
  // With an empty token, compatibility still sends a GET with no body.
  EXPECT_EQ(t.compatibility(""), Value({{"ok", true}}));
  // send returns the raw answer text, while post and compatibility return parsed values.
  EXPECT_EQ(t.send("/device-client/v1/x", "tok", body, "PUT"), R"({"ok":true})");
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].host, testing_support::ServiceHost());
  EXPECT_EQ(reqs[0].path, "/device-agent/v1/devices/d1/pi/exchange");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"b":1,"a":"x"})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/device-client/v1/compatibility");
  // "Bearer " with an empty token; the server trims the header's end.
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].body, "");  // only POST carries the body
}

TEST_F(TransportTest, ClaudeAnswersThatAreNotObjects) {
  std::string answer;
  sim_.On("*", ".*", [&](const RecordedRequest&) { return SimResponse::Json(200, answer); });
  // None of these answers is a JSON object; send returns each one unchanged, but a renewal post
  // and compatibility must turn each one into their fixed failures.
  for (std::string a : {"[1,2]", "\"text\"", "not json", "", "{\"a\":1} trailing", "null"}) {
    answer = a;
    ClaudeTransport t;
    EXPECT_EQ(t.send("/p", "tok", Value::object()), a);  // send returns any 200 body
    EXPECT_EQ(Fails([&] { t.post("/device-client/v1/refresh", "tok", Value::object()); }),
              (Failure{"Olvenray returned an invalid response.", "renewal_response_invalid"}))
        << a;
    EXPECT_EQ(Fails([&] { t.compatibility("tok"); }),
              (Failure{"Olvenray returned an invalid model contract.", std::nullopt}))
        << a;
    // The owner reads the fixed text; the decoding error stays for the log.
    try {
      t.compatibility("tok");
    } catch (const ClaudeSetupFailure& f) {
      EXPECT_NE(f.cause, nullptr) << a;
    }
  }
}

TEST_F(TransportTest, ClaudeBudgetProbe) {
  // Only an error object whose code is context_budget_exceeded or request_budget_exceeded turns a
  // 422 into budget_exceeded, even on a renewal route; a string error or a text that is not JSON
  // does not.
  struct Case {
    const char* name;
    std::string body;
    std::string path;
    bool budget;
  } cases[] = {
      {"context", R"({"error":{"code":"context_budget_exceeded"}})", "/p/exchange", true},
      {"request", R"({"error":{"code":"request_budget_exceeded"},"x":1})", "/p/exchange", true},
      {"on a renewal path", R"({"error":{"code":"context_budget_exceeded"}})", "/device-client/v1/refresh", true},
      {"other code", R"({"error":{"code":"compatibility_contract_unavailable"}})", "/p/exchange", false},
      {"error is a string", R"({"error":"context_budget_exceeded"})", "/p/exchange", false},
      {"not JSON", "context_budget_exceeded", "/p/exchange", false},
  };
  std::string body;
  sim_.On("*", ".*", [&](const RecordedRequest&) { return SimResponse::Json(422, body); });
  for (const Case& c : cases) {
    body = c.body;
    ClaudeTransport t;
    auto got = Fails([&] { t.send(c.path, "tok", Value::object()); });
    // Without a budget code, the answer falls back to the plain text for 422; for "/p/exchange"
    // that is "Gateway request failed (HTTP 422)...".
    EXPECT_EQ(*got, (c.budget ? Failure{kBudgetText, "budget_exceeded"} : Expected(c.path, 422))) << c.name;
  }
  // The probe reads bodies shorter than 8192 bytes only.
  const std::string head = R"({"error":{"code":"context_budget_exceeded"},"pad":")", tail = "\"}";
  for (size_t size : {8191u, 8192u, 9000u}) {
    // Spaces pad each body to exactly size bytes, so 8191 is still probed, while 8192 and 9000 get
    // the plain 422 text.
    body = head + std::string(size - head.size() - tail.size(), ' ') + tail;
    ClaudeTransport t;
    auto got = Fails([&] { t.send("/p/exchange", "tok", Value::object()); });
    EXPECT_EQ(*got, (size < 8192 ? Failure{kBudgetText, "budget_exceeded"} : Expected("/p/exchange", 422))) << size;
  }
}

TEST_F(TransportTest, ClaudeAnswerSizeBoundary) {
  std::string body;
  sim_.On("*", ".*", [&](const RecordedRequest&) { return SimResponse::Json(200, body); });
  ClaudeTransport t;
  // 1048575 bytes is the largest answer taken on both kinds of route; the parsed object's size of
  // 1 is its single member "a".
  body = ObjectOfSize(1048575);
  EXPECT_EQ(t.post("/p/exchange", "tok", Value::object()).size(), 1u);
  EXPECT_EQ(t.post("/device-client/v1/refresh", "tok", Value::object()).size(), 1u);
  // From 1048576 bytes up, to 3 MiB, the same 200 answer fails: an exchange route reports it as
  // HTTP 200, and a renewal route reports renewal_response_invalid.
  for (size_t size : {1048576u, 1048577u, 3u << 20}) {
    body = ObjectOfSize(size);
    EXPECT_EQ(Fails([&] { t.post("/p/exchange", "tok", Value::object()); }), Expected("/p/exchange", 200)) << size;
    EXPECT_EQ(Fails([&] { t.post("/team-client/v1/refresh", "tok", Value::object()); }),
              (Failure{"Credential renewal failed (renewal_response_invalid).", "renewal_response_invalid"}))
        << size;
  }
}

TEST_F(TransportTest, RoutesAreCheckedBeforeAnythingIsSent) {
  sim_.On("*", ".*", [](const RecordedRequest&) { return SimResponse::Json(200, "{}"); });
  // These routes must all be rejected with the route text and no code: an empty route, one with no
  // leading slash, "..", a query or a fragment, including on a renewal route.
  for (std::string path : {"", "device-client/v1/x", "/a/../b", "/a..b", "/a?x=1", "/a/refresh?x", "/a#frag",
                           "/device-client/v1/refresh#x"}) {
    ClaudeTransport t;
    EXPECT_EQ(Fails([&] { t.send(path, "tok", Value::object()); }),
              (Failure{"Invalid Olvenray setup route.", std::nullopt}))
        << path;
  }
  // A host route outside /agent-setup/host-intents, or one with "..", a query or a fragment, fails
  // with the host's own route text.
  for (std::string path : {"", "/agent-setup", "/other/agent-setup/host-intents", "/agent-setup/host-intents/../x",
                           "/agent-setup/host-intents?x=1", "/agent-setup/host-intents#x"}) {
    HostTransport t;
    EXPECT_EQ(Fails([&] { t.post(path, Value::object()); }), (Failure{"Invalid setup route.", std::nullopt})) << path;
  }
  // Passing the check but not forming a URL of the service: an orderly
  // failure, still without a request.
  ClaudeTransport ct;
  // A space passes the route check but cannot form a URL; this is reported as a no-answer failure
  // with the network detail.
  EXPECT_EQ(Fails([&] { ct.send("/a b", "tok", Value::object()); }), Expected("/a b", std::nullopt));
  // The route holds a line break and ends in "/refresh", so it is judged as a renewal and fails
  // with renewal_network; only that ending matters to Expected.
  EXPECT_EQ(Fails([&] { ct.send("/x\r\nHost: evil/refresh", "tok", Value::object()); }),
            Expected("/refresh", std::nullopt));
  HostTransport ht;
  EXPECT_EQ(Fails([&] { ht.post("/agent-setup/host-intents/a b", Value::object()); }),
            (Failure{kHostUnavailable, std::nullopt}));
  // None of the calls above may reach the service.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(TransportTest, DroppedAnswersCountAsNoAnswer) {
  sim_.On("*", ".*", [](const RecordedRequest&) {
    SimResponse r;
    r.status = 200;
    // The header promises 1000 bytes, but the stream writes 5 and stops, so the answer must count
    // as no answer on every route.
    r.content_length = 1000;
    r.stream = [](const testing_support::StreamWrite& write) {
      write("{\"a\":", 5);
      return false;  // connection cut short
    };
    return r;
  });
  ClaudeTransport t;
  EXPECT_EQ(Fails([&] { t.send("/p/pi/exchange", "tok", Value::object()); }), Expected("/p/pi/exchange", std::nullopt));
  EXPECT_EQ(Fails([&] { t.send("/device-client/v1/refresh", "tok", Value::object()); }),
            Expected("/device-client/v1/refresh", std::nullopt));
  HostTransport h;
  EXPECT_EQ(Fails([&] { h.post("/agent-setup/host-intents", Value::object()); }),
            (Failure{kHostUnavailable, std::nullopt}));
}

// A service that never answers: the call ends by its deadlines with the
// no-answer text, and the main run loop keeps turning meanwhile.
TEST_F(TransportTest, HungServiceWithinDeadlinesAndTheLoopTurns) {
  sim_.On("*", ".*", [](const RecordedRequest&) {
    SimResponse r = SimResponse::Json(200, "{}");
    // The 60 s delay outlasts the shorter deadline in both cases, so one of the deadlines must end
    // the call.
    r.delay = std::chrono::seconds(60);
    return r;
  });
  struct Case {
    const char* name;
    std::chrono::milliseconds request, wait;
  } cases[] = {
      // Far apart, so that which one ended the call shows on a busy machine.
      {"request time-out first", std::chrono::milliseconds(400), std::chrono::milliseconds(60000)},
      {"wait deadline first", std::chrono::milliseconds(60000), std::chrono::milliseconds(400)},
  };
  for (const Case& c : cases) {
    std::atomic<bool> stop{false};
    std::atomic<int> ran{0};
    // Posts work to the backend every 10 ms; ran grows only if the caller's wait keeps turning the
    // run loop.
    std::thread ticker([&] {
      while (!stop) {
        backend_->Post([&] { ++ran; });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    ClaudeTransport t;
    // The first value is the request time-out and the second is the call's wait.
    t.timeouts = {c.request, c.wait};
    auto start = std::chrono::steady_clock::now();
    auto got = Fails([&] { t.send("/device-client/v1/refresh", "tok", Value::object()); });
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    ticker.join();
    EXPECT_EQ(got, (Failure{"Credential renewal failed (renewal_network).", "renewal_network"})) << c.name;
    // The call must end no sooner than the shorter deadline and within 30 s after it; for 400 ms
    // that is between 0.4 s and 30.4 s, well before the 60 s delay ends.
    EXPECT_LT(took, std::min(c.request, c.wait) + std::chrono::seconds(30)) << c.name;
    EXPECT_GE(took, std::min(c.request, c.wait)) << c.name;
    EXPECT_GT(ran.load(), 5) << c.name;  // posted work ran during the wait
  }
  ClaudeTransport defaults;
  // Without settings, the request time-out is 120 s and the wait is 125 s.
  EXPECT_EQ(defaults.timeouts.request, std::chrono::seconds(120));
  EXPECT_EQ(defaults.timeouts.wait, std::chrono::seconds(125));
}

// The request's time-out counts silence: an answer that keeps arriving for
// longer is taken whole, within the call's wait.
TEST_F(TransportTest, AnAnswerThatKeepsArrivingIsNotCutAtTheRequestTimeOut) {
  // The body is 9 + 40 + 2 = 51 bytes, sent one byte per 100 ms, so about 5.1 s in all.
  const std::string body = R"({"note":")" + std::string(40, 'x') + R"("})";
  sim_.On("*", ".*", [body](const RecordedRequest&) {
    SimResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "application/json"}};
    r.stream = [body](const testing_support::StreamWrite& write) {
      for (char c : body) {  // about 5 s in all, 100 ms apart
        // Writing stops as soon as the connection refuses a byte.
        if (!write(&c, 1)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return true;
    };
    return r;
  });
  ClaudeTransport t;
  // Silence of 3 s ends a call: far above the pauses (and a TLS handshake
  // on a busy machine), below the whole answer's time.
  t.timeouts = {std::chrono::milliseconds(3000), std::chrono::milliseconds(60000)};
  // The whole 5.1 s answer is returned although it takes longer than the 3 s time-out, since no
  // single pause comes near 3 s.
  EXPECT_EQ(t.send("/p/pi/exchange", "tok", Value::object()), body);
  HostTransport h;
  h.timeouts = {std::chrono::milliseconds(3000), std::chrono::milliseconds(60000)};
  EXPECT_EQ(h.post("/agent-setup/host-intents", Value::object())["note"], std::string(40, 'x'));
}

TEST_F(TransportTest, HostAnswersTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> failure;  // nothing: the body is the result
  } cases[] = {
      {"200 object", 200, R"({"id":"i1"})", std::nullopt},
      {"201 object", 201, R"({"id":"i1"})", std::nullopt},
      {"200 array", 200, "[1]", kHostUnavailable},
      {"200 not JSON", 200, "<html>", kHostUnavailable},
      {"204 empty", 204, "", kHostUnavailable},
      {"409 setup_unavailable", 409, R"({"error":"setup_unavailable"})",
       "This setup session expired or its access changed. Reopen model host setup and approve a fresh browser "
       "session to return to your installation."},
      {"409 setup_not_ready", 409, R"({"error":"setup_not_ready"})",
       "Personal access is not ready. Check the approved host\u2019s readiness, connection billing and your "
       "assigned client access in Olvenray."},
      {"400 resume_unavailable", 400, R"({"error":"resume_unavailable"})",
       "The previous approval cannot be resumed. Reopen setup and choose a new selection or your assigned "
       "connection."},
      {"403 assigned_access_unavailable", 403, R"({"error":"assigned_access_unavailable"})",
       "Your assigned connection is unavailable. Review its readiness and your individual access in Olvenray."},
      {"200 with an error member is a result", 200, R"({"error":"setup_not_ready"})", std::nullopt},
      {"409 unlisted", 409, R"({"error":"something_else"})", kHostUnavailable},
      {"409 error not a string", 409, R"({"error":{"code":"setup_not_ready"}})", kHostUnavailable},
      {"502 HTML", 502, "<html>Bad gateway</html>", kHostUnavailable},
      {"302", 302, R"({"error":"setup_not_ready"})",
       "Personal access is not ready. Check the approved host\u2019s readiness, connection billing and your "
       "assigned client access in Olvenray."},
      {"largest answer", 200, ObjectOfSize(262144), std::nullopt},
      {"one byte too many", 200, ObjectOfSize(262145), kHostUnavailable},
      {"too large error", 409, R"({"error":"setup_not_ready","p":")" + std::string(262144, ' ') + "\"}",
       kHostUnavailable},
  };
  // The handler reads the current case through this pointer, which the loop updates before each
  // call.
  const Case* current = nullptr;
  for (const Case& c : cases) {
    current = &c;
    // Reset clears the previous case's handler and its recorded requests, so each case must see
    // exactly one request.
    sim_.Reset();
    sim_.On("*", ".*", [&](const RecordedRequest&) {
      SimResponse r = SimResponse::Json(current->status, current->body);
      // The redirect is not followed: the 302 row's error body is mapped to its text, and only one
      // request is recorded.
      if (current->status == 302) r.headers.push_back({"Location", "/agent-setup/host-intents/elsewhere"});
      return r;
    });
    HostTransport t;
    Value result;
    auto got = Fails([&] { result = t.post("/agent-setup/host-intents/i1/approve", Value{{"k", "v"}}); });
    // Only 2xx object answers are results, even when they hold an error member; listed error codes
    // map to fixed texts, and everything else gives the unavailable text.
    if (c.failure) {
      EXPECT_EQ(got, (Failure{*c.failure, std::nullopt})) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " " << got.value_or(Failure{}).message;
      EXPECT_EQ(result, base::json::ParseExact(c.body).value()) << c.name;
    }
    auto reqs = sim_.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/agent-setup/host-intents/i1/approve");
    // Host requests carry no Authorization header.
    EXPECT_EQ(reqs[0].Header("Authorization"), "");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"k":"v"})");
  }
}

// A service that never answers: the host call gives up at its 17 s wait,
// counted on the caller's clock, with the unavailable text.
TEST_F(TransportTest, HostHungServiceEndsAtItsWait) {
  // Set when the request reaches the simulator, so the clock is only checked after the call is
  // under way.
  std::promise<void> arrived;
  sim_.SetRequestObserver([&](const RecordedRequest&, int) { arrived.set_value(); });
  sim_.On("*", ".*", [](const RecordedRequest&) {
    SimResponse r = SimResponse::Json(200, "{}");
    r.delay = std::chrono::seconds(60);
    return r;
  });
  auto clock = std::make_shared<base::ManualClock>();
  // The call gets a context on a manual clock, so its 17 s wait passes only when the test advances
  // the clock.
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  const auto start = clock->Now();
  HostTransport t;  // the real wait: 17 s
  std::optional<Failure> got;
  // Off the main thread the call's wait is a wait on the clock.
  std::thread caller(
      [&, ctx = ctx] { got = Fails([&] { t.post(ctx, "/agent-setup/host-intents", Value::object()); }); });
  arrived.get_future().wait();
  ASSERT_TRUE(clock->AwaitWaits(1)) << "the call's wait";
  // The call's only pending wake is 17 s after the start.
  EXPECT_EQ(clock->NextWake(), start + std::chrono::seconds(17));
  // At 16.999 s the call must still be waiting on the clock.
  clock->Advance(std::chrono::milliseconds(16999));
  EXPECT_TRUE(clock->AwaitWaits(1)) << "still waiting just before its end";
  // The last millisecond reaches the deadline, so the call ends and the thread can be joined.
  clock->Advance(std::chrono::milliseconds(1));
  caller.join();
  EXPECT_EQ(got, (Failure{kHostUnavailable, std::nullopt}));
}

}  // namespace
}  // namespace setupapp
