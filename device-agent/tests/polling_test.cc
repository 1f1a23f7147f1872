/*
 * Tests devicePollContext, the single poll that fetches a device's next request, forwards it to a
 * runtime adapter and posts the completion, along with approvedRequestTimeout and the cancel
 * watcher watchRequest. PollBench adds two fenced runtimes to the RequestBench's sim service and
 * fake runtime: one reporting no instance id, as the managed llama.cpp runtime does, and one
 * reporting kInstance. Tests queue envelopes or raw answers on the sim, run one poll, then inspect
 * the recorded polls, completions, control calls, runtime requests and the in-flight calls a
 * Flight collects. Watcher tests call watchRequest directly, with short check intervals and long
 * call limits so a loaded machine does not change the outcome.
 */
#include "device-agent/polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/time.h"
#include "device-agent/tests/request_fixture.h"
#include "device-agent/tests/service_fixture.h"
#include "testing/gate.h"
#include "testing/signed_config.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using deviceagent_test::ChatRequest;
using deviceagent_test::kContext;
using deviceagent_test::kGeneration;
using deviceagent_test::kInstance;
using deviceagent_test::kModel;
using deviceagent_test::kToken;
using deviceagent_test::RequestBench;
using deviceagent_test::WaitUntil;
using testing_support::DeviceRequests;
using testing_support::ExpiresIn;
using testing_support::FakeReply;
using testing_support::FencedBudgetedRuntime;
using testing_support::RecordedRequest;
using testing_support::SimResponse;

// The poll path for the bench's device dev-1; a poll carries no query unless the runtime reports
// an instance.
constexpr const char* kNextPath = "/device-agent/v1/devices/dev-1/requests/next";

// An envelope with an id and a chat request but no generation or deadline, so the poll treats it
// as unfenced.
DeviceRequests::Envelope Plain(const std::string& id = "req_1") { return {id, ChatRequest(10), "adapt"}; }
// Adds the bench's generation and the given deadline text, which the cases also set to malformed
// or empty values.
DeviceRequests::Envelope Fenced(const std::string& deadline, const std::string& id = "req_1") {
  DeviceRequests::Envelope e = Plain(id);
  e.generation = kGeneration;
  e.deadline = deadline;
  return e;
}

// Records the in-flight calls of one poll.
struct Flight {
  // The callback may run on a thread other than the test's, so pushes and the later reads of calls
  // go through this lock.
  std::mutex mu;
  std::vector<bool> calls;
  // The callback captures this, so the Flight must outlive the poll; a request handled past its
  // checks records true then false.
  inFlightFunc fn() {
    return [this](bool on) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(on);
    };
  }
};

struct PollBench : RequestBench {
  // The managed llama.cpp runtime's way: the instance operation, no id.
  FencedBudgetedRuntime managed{runtime.URL(), kModel, kContext, ""};
  // Reports kInstance, so polls carry runtime_instance and fenced requests need a well-formed
  // generation.
  FencedBudgetedRuntime qualified{runtime.URL(), kModel, kContext, kInstance};

  // An empty api_url selects the sim's URL, a null flight passes no in-flight callback, and watch
  // and control_limit default to the product's interval and control call limit.
  pollResult Poll(adapters::RuntimeAdapter* a, std::optional<std::chrono::nanoseconds> timeout = 55s,
                  Flight* flight = nullptr, const std::string& api_url = "",
                  std::chrono::nanoseconds watch = kCancelWatchInterval,
                  std::chrono::nanoseconds control_limit = kControlCallTimeout) {
    return devicePollContext(base::Context::Background(), client, api_url.empty() ? sim.DeviceAgentURL() : api_url,
                             state, a, flight ? flight->fn() : nullptr, timeout, watch, control_limit);
  }
};

// Only whole seconds from 1 to 600 are accepted, with 55.0 read as 55; fractions, 0, 601,
// negatives, text, null, a missing member and a non-object all give the same message.
TEST(ApprovedRequestTimeout, Table) {
  struct Case {
    const char* plan;
    std::optional<int64_t> seconds;
  } cases[] = {
      {R"({"timeout_seconds":600})", 600},  {R"({"timeout_seconds":1})", 1},
      {R"({"timeout_seconds":55.0})", 55},  {R"({"timeout_seconds":30.5})", std::nullopt},
      {R"({"timeout_seconds":0})", std::nullopt},   {R"({"timeout_seconds":601})", std::nullopt},
      {R"({"timeout_seconds":-1})", std::nullopt},  {R"({"timeout_seconds":"30"})", std::nullopt},
      {R"({"timeout_seconds":null})", std::nullopt}, {R"({})", std::nullopt},
      {R"([30])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    auto plan = base::json::ParseExact(c.plan);
    ASSERT_TRUE(plan.ok());
    auto got = approvedRequestTimeout(*plan);
    if (c.seconds) {
      ASSERT_TRUE(got.ok()) << base::Text(got.error());
      EXPECT_EQ(got->count(), *c.seconds);
    } else {
      EXPECT_EQ(base::Text(got.error()), "unsupported approved request timeout");
    }
  }
}

// A first poll with no work queued returns neither work nor error and is a GET with no query and
// the bearer token.
TEST(DevicePoll, NoWorkAndFailedPolls) {
  PollBench bench;
  Flight flight;
  pollResult r = bench.Poll(&bench.managed, 55s, &flight);
  EXPECT_FALSE(r.Work);
  EXPECT_FALSE(r.Err);
  auto polls = bench.requests.Polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].method, "GET");
  EXPECT_EQ(polls[0].query, "");
  EXPECT_EQ(polls[0].Header("Authorization"), std::string("Bearer ") + kToken);

  struct Case {
    std::string name;
    SimResponse answer;
    std::string want;  // "" : any error
  };
  // Non-2xx and 202 answers report their status line; malformed bodies, including 20000 open
  // brackets and a 5 MiB string past the 4 MiB limit, only need to fail; a JSON null has no id.
  const std::vector<Case> cases = {
      {"500", SimResponse::Status(500), "request poll returned 500 Internal Server Error"},
      {"401", SimResponse::Status(401), "request poll returned 401 Unauthorized"},
      {"202", SimResponse::Json(202, "{}"), "request poll returned 202 Accepted"},
      {"not JSON", SimResponse::Json(200, "<html>"), ""},
      {"an array", SimResponse::Json(200, "[]"), ""},
      {"id a number", SimResponse::Json(200, R"({"id":7})"), ""},
      {"payload text", SimResponse::Json(200, R"({"id":"r","payload":"x"})"), ""},
      {"deeply nested", SimResponse::Json(200, R"({"id":"r","x":)" + std::string(20000, '[')), ""},
      {"past 4 MiB", SimResponse::Json(200, R"({"id":"r","payload":{"payload":")" + std::string(5u << 20, 'a') + "\"}}"),
       ""},
      {"empty 200", SimResponse::Status(200), ""},
      {"null", SimResponse::Json(200, "null"), "invalid request identity"},
  };
  // Each answer serves one poll; none of them may reach the runtime.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bench.requests.QueueAnswer(c.answer);
    r = bench.Poll(&bench.managed, 55s, &flight);
    EXPECT_FALSE(r.Work);
    ASSERT_TRUE(r.Err);
    if (!c.want.empty()) {
      EXPECT_EQ(base::Text(r.Err), c.want);
    }
  }
  // No failing poll set the in-flight flag, posted a completion or reached the runtime.
  EXPECT_TRUE(flight.calls.empty());
  EXPECT_TRUE(bench.requests.Completions().empty());
  EXPECT_TRUE(bench.runtime.Requests().empty());
}

// Dots, spaces, an empty id, 129 characters, path segments, an encoded slash, query and fragment
// marks, non-ASCII and a backslash are each refused before any request URL is built from the id.
TEST(DevicePoll, UncheckedIdsBuildNoURL) {
  const std::vector<std::string> ids = {"a.b", "a b", "", std::string(129, 'x'), "../../../x", "a/response",
                                        "a%2F..", "a?x=1", "a#b", "\xc3\xa9t\xc3\xa9", "a\\b"};
  PollBench bench;
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    bench.requests.Queue(Plain(id));
    Flight flight;
    pollResult r = bench.Poll(&bench.managed, 55s, &flight);
    EXPECT_FALSE(r.Work);
    EXPECT_EQ(base::Text(r.Err), "invalid request identity");
    EXPECT_TRUE(flight.calls.empty());
  }
  // Only the polls reached the service; nothing reached the runtime.
  EXPECT_EQ(bench.sim.Requests().size(), ids.size());
  EXPECT_EQ(bench.requests.Polls().size(), ids.size());
  EXPECT_TRUE(bench.runtime.Requests().empty());
}

TEST(DevicePoll, UnfencedRequestIsForwardedAndCompleted) {
  // With or without a trailing slash on the API URL, the poll and completion paths come out the
  // same.
  for (const std::string suffix : {"", "/"}) {
    SCOPED_TRACE("API URL suffix '" + suffix + "'");
    PollBench bench;
    bench.requests.Queue(Plain("req-A_9"));
    Flight flight;
    pollResult r = bench.Poll(&bench.managed, 55s, &flight, bench.sim.DeviceAgentURL() + suffix);
    EXPECT_TRUE(r.Work);
    EXPECT_FALSE(r.Err) << base::Text(r.Err);
    // The in-flight flag is set before the request is handled and cleared after.
    EXPECT_EQ(flight.calls, (std::vector<bool>{true, false}));
    auto polls = bench.requests.Polls();
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].path, kNextPath);
    EXPECT_EQ(polls[0].query, "");  // the managed runtime reports no instance
    auto completions = bench.requests.Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].path, "/device-agent/v1/devices/dev-1/requests/req-A_9/response");
    Value completion = bench.OnlyCompletion();
    EXPECT_EQ(completion["status_code"], 200);
    // An unfenced completion carries neither generation nor terminated, and no control call is
    // made for it.
    EXPECT_FALSE(completion.contains("generation"));
    EXPECT_FALSE(completion.contains("terminated"));
    EXPECT_EQ(completion["payload"]["id"], "chatcmpl-fake");
    EXPECT_TRUE(bench.requests.ControlCalls().empty());
  }
}

// Even a 200 answer to the completion post is returned as the poll's error, while Work stays true
// because the request was taken and handled.
TEST(DevicePoll, TheCompletionCallsErrorIsThePolls) {
  PollBench bench;
  bench.requests.SetCompletionAnswer(SimResponse::Json(200, "{}"));
  bench.requests.Queue(Plain());
  pollResult r = bench.Poll(&bench.managed);
  EXPECT_TRUE(r.Work);
  EXPECT_EQ(base::Text(r.Err), "response callback returned 200 OK");
}

TEST(DevicePoll, RequestTimeOuts) {
  PollBench bench;
  // Zero, negative and 601 s time-outs are refused after the request is taken: the in-flight pair
  // is still recorded but no completion is posted.
  for (auto bad : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s), std::chrono::nanoseconds(601s)}) {
    bench.requests.Queue(Plain());
    Flight flight;
    pollResult r = bench.Poll(&bench.managed, bad, &flight);
    EXPECT_FALSE(r.Work);
    EXPECT_EQ(base::Text(r.Err), "unsupported approved request timeout");
    EXPECT_EQ(flight.calls, (std::vector<bool>{true, false}));
  }
  EXPECT_TRUE(bench.requests.Completions().empty());

  // The approved time-out bounds a runtime that never answers.
  bench.runtime.SetCompletion(FakeReply::Hang());
  bench.requests.Queue(Plain());
  auto start = std::chrono::steady_clock::now();
  // With a runtime that never answers, the 1 s time-out ends the call: at least 900 ms pass, far
  // under the 55 s default, and the service gets a 422 completion.
  pollResult r = bench.Poll(&bench.managed, 1s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.Work);
  EXPECT_FALSE(r.Err) << base::Text(r.Err);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 30s);  // not the 55 s default
  Value completion = bench.OnlyCompletion();
  EXPECT_EQ(completion["status_code"], 422);
  EXPECT_EQ(completion["payload"]["error"]["code"], "runtime_response_unavailable");
}

TEST(DevicePoll, GenerationsAndDeadlines) {
  // A future deadline written with a fraction and an offset.
  auto in = [](std::chrono::seconds d, bool offset) {
    std::string s = base::FormatRFC3339Nano(std::chrono::system_clock::now() + d + 1ms);
    if (offset) {
      s = base::FormatRFC3339Nano(std::chrono::system_clock::now() + d + 2h + 1ms);
      s = s.substr(0, s.size() - 1) + "+02:00";
    }
    return s;
  };
  struct Case {
    std::string name;
    bool qualified;  // the runtime reports an instance id
    DeviceRequests::Envelope envelope;
    std::string want;  // "" : forwarded
  };
  // Managed cases accept any generation text; a passed, zone-less, empty or unparsable deadline is
  // expired; the qualified runtime refuses a missing generation, 64 upper-case characters and 63
  // lower-case ones.
  const std::vector<Case> cases = {
      {"managed: generation of any form is fenced", false,
       [&] {
         auto e = Fenced(ExpiresIn(60s));
         e.generation = "not-hex but text & more";
         return e;
       }(),
       ""},
      {"managed: fraction and offset", false, Fenced(in(60s, true)), ""},
      {"deadline passed", false, Fenced(ExpiresIn(-1s)), "qualified request expired"},
      {"deadline without zone", false, Fenced("2099-01-01T00:00:00"), "qualified request expired"},
      {"deadline missing", false, Fenced(""), "qualified request expired"},
      {"deadline garbage", false, Fenced("tomorrow"), "qualified request expired"},
      {"qualified: no generation", true, Plain(), "qualified request generation is required"},
      {"qualified: upper-case generation", true,
       [&] {
         auto e = Fenced(ExpiresIn(60s));
         e.generation = std::string(64, 'A');
         return e;
       }(),
       "qualified request generation is required"},
      {"qualified: 63 digits", true,
       [&] {
         auto e = Fenced(ExpiresIn(60s));
         e.generation = std::string(63, 'a');
         return e;
       }(),
       "qualified request generation is required"},
      {"qualified: fenced request", true, Fenced(in(60s, false)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollBench bench;
    bench.requests.Queue(c.envelope);
    adapters::RuntimeAdapter* a = c.qualified ? static_cast<adapters::RuntimeAdapter*>(&bench.qualified)
                                              : static_cast<adapters::RuntimeAdapter*>(&bench.managed);
    pollResult r = bench.Poll(a);
    auto polls = bench.requests.Polls();
    ASSERT_EQ(polls.size(), 1u);
    // Only the qualified runtime's poll names its instance.
    EXPECT_EQ(polls[0].query, c.qualified ? "runtime_instance=" + kInstance : "");
    if (!c.want.empty()) {
      EXPECT_FALSE(r.Work);
      EXPECT_EQ(base::Text(r.Err), c.want);
      EXPECT_TRUE(bench.requests.Completions().empty());
      continue;
    }
    EXPECT_TRUE(r.Work);
    EXPECT_FALSE(r.Err) << base::Text(r.Err);
    Value completion = bench.OnlyCompletion();
    // A fenced completion echoes the generation and reports terminated as true when the runtime
    // answered.
    EXPECT_EQ(completion["generation"], c.envelope.generation);
    EXPECT_EQ(completion["terminated"], true);
    EXPECT_EQ(completion["status_code"], 200);
  }
}

TEST(DevicePoll, AGenerationNeedsTheInstanceOperation) {
  PollBench bench;
  bench.requests.Queue(Fenced(ExpiresIn(60s)));
  // bench.adapter offers no instance operation, so a fenced request with a valid deadline is
  // refused before forwarding.
  pollResult r = bench.Poll(&bench.adapter);  // no instance operation, as Ollama
  EXPECT_FALSE(r.Work);
  EXPECT_EQ(base::Text(r.Err), "runtime instance unavailable");
  // An expired deadline is found first.
  bench.requests.Queue(Fenced(ExpiresIn(-5s)));
  // The deadline is checked before the instance, so an expired request reports expiry on this
  // adapter too.
  r = bench.Poll(&bench.adapter);
  EXPECT_EQ(base::Text(r.Err), "qualified request expired");
  EXPECT_TRUE(bench.requests.Completions().empty());
  EXPECT_TRUE(bench.runtime.Requests().empty());
}

TEST(DevicePoll, TheDeadlineBoundsTheRequest) {
  PollBench bench;
  bench.runtime.SetCompletion(FakeReply::Hang());
  // Counted from the poll's answer, far enough ahead that the agent reads
  // it before the deadline on a busy machine; the request then ends at the
  // deadline, long before its 55 s.
  std::atomic<std::chrono::system_clock::time_point> fetched{};
  // The deadline is set 5 s after the poll is answered, so it is known only once the sim has
  // stamped fetched.
  const auto deadline = [&] { return fetched.load() + 5s; };
  bench.requests.QueueAnswer([&](const RecordedRequest&) {
    fetched = std::chrono::system_clock::now();
    return SimResponse::Json(200, DeviceRequests::EnvelopeJSON(Fenced(base::FormatRFC3339Nano(deadline()))));
  });
  pollResult r = bench.Poll(&bench.managed, 55s);
  const auto ended = std::chrono::system_clock::now();
  EXPECT_TRUE(r.Work);
  EXPECT_FALSE(r.Err) << base::Text(r.Err);
  ASSERT_EQ(bench.requests.Polls().size(), 1u);
  // The hanging request ends no earlier than 300 ms before the deadline and well before 55 s; the
  // cut request reports terminated as false.
  EXPECT_GE(ended, deadline() - 300ms);
  EXPECT_LT(ended, deadline() + 30s);
  Value completion = bench.OnlyCompletion();
  EXPECT_EQ(completion["status_code"], 422);
  EXPECT_EQ(completion["payload"]["error"]["code"], "runtime_response_unavailable");
  EXPECT_EQ(completion["terminated"], false);
}

TEST(DevicePoll, TheCancelWatcherOfAFencedRequest) {
  struct Case {
    std::string name;
    SimResponse control;
    bool served;
  };
  const std::vector<Case> cases = {
      {"cancel false lets it go on", SimResponse::Json(200, R"({"cancel":false})"), true},
      {"cancel true", SimResponse::Json(200, R"({"cancel":true})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime answers once the control call was answered, or (a
    // cancelled request) never.
    testing_support::Gate controlled;
    PollBench bench;
    testing_support::OpenOnExit open{controlled};
    bench.runtime.SetCompletion([&](const testing_support::FakeRequest&) {
      controlled.Wait();
      return FakeReply::Json(200, R"({"id":"c"})");
    });
    bench.requests.SetControlAnswer([&, control = c.control, served = c.served](const RecordedRequest&) {
      if (served) controlled.Open();
      return control;
    });
    auto e = Fenced(ExpiresIn(600s));
    // Contains a space and an ampersand to show the control query encodes it, as
    // generation=g+e%26n.
    e.generation = "g e&n";  // the managed runtime leaves it unchecked: it is encoded
    bench.requests.Queue(e);
    auto start = std::chrono::steady_clock::now();
    // Checked at once and often; a control call counts as a cancel only
    // after far longer than a loaded machine takes to answer it.
    pollResult r = bench.Poll(&bench.managed, 55s, nullptr, "", 50ms, 60s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.Work);
    EXPECT_FALSE(r.Err) << base::Text(r.Err);
    auto calls = bench.requests.ControlCalls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/device-agent/v1/devices/dev-1/requests/req_1/control");
    // The managed runtime sends an empty runtime_instance on control calls.
    EXPECT_EQ(calls[0].query, "generation=g+e%26n&runtime_instance=");
    EXPECT_EQ(calls[0].Header("Authorization"), std::string("Bearer ") + kToken);
    Value completion = bench.OnlyCompletion();
    if (c.served) {
      EXPECT_EQ(completion["status_code"], 200);
    } else {
      EXPECT_EQ(completion["payload"]["error"]["code"], "runtime_response_unavailable");
      EXPECT_EQ(completion["terminated"], false);
      // Cut by the cancel, not by the 55 s time-out.
      EXPECT_LT(took, 30s);
    }
  }
}

// Only a 200 JSON object of at most 1024 bytes whose cancel is boolean false lets the request go
// on; every other case here, including a call slower than its limit, cancels it.
TEST(CancelWatcher, AnswersThatCancel) {
  struct Case {
    std::string name;
    SimResponse control;
    bool cancels;
    // The control call's limit: far beyond what a loaded machine takes to
    // answer, but for the case about the product's own limit.
    std::chrono::nanoseconds limit = 60s;
  };
  SimResponse slow = SimResponse::Json(200, R"({"cancel":false})");
  // Counted from the call's arrival, so it ends after the call's limit
  // however late the call arrives; the limit never ends a call early.
  slow.delay = kControlCallTimeout + 500ms;
  const std::vector<Case> cases = {
      {"false", SimResponse::Json(200, R"({"cancel":false})"), false},
      {"false among other members", SimResponse::Json(200, R"({"reason":"x","cancel":false})"), false},
      {"true", SimResponse::Json(200, R"({"cancel":true})"), true},
      {"empty object", SimResponse::Json(200, "{}"), true},
      {"null cancel", SimResponse::Json(200, R"({"cancel":null})"), true},
      {"text false", SimResponse::Json(200, R"({"cancel":"false"})"), true},
      {"null", SimResponse::Json(200, "null"), true},
      {"not JSON", SimResponse::Json(200, "ok"), true},
      {"past 1024 bytes", SimResponse::Json(200, R"({"pad":")" + std::string(1100, 'p') + R"(","cancel":false})"), true},
      {"204", SimResponse::Status(204), true},
      {"500 with cancel false", SimResponse::Json(500, R"({"cancel":false})"), true},
      {"slower than 3 s", slow, true, kControlCallTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBench bench;
    bench.requests.SetControlAnswer(c.control);
    requestEnvelope e;
    e.ID = "req_1";
    e.Generation = kGeneration;
    // The 60 s time-out bounds a watcher that never cancels; a cancel shows as the context ending
    // well before it.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 60s);
    auto stop =
        watchRequest(ctx, cancel, bench.client, bench.sim.DeviceAgentURL(), kInstance, 100ms, bench.state, e, c.limit);
    bool ended = false;
    if (c.cancels) {
      ended = ctx->WaitFor(50s);
      // On a loaded machine the watcher's own call time-out may end the wait
      // before the service has recorded the call; it still arrives.
      EXPECT_TRUE(WaitUntil([&] { return !bench.requests.ControlCalls().empty(); }, 50s)) << "the control call";
    } else {
      // Checked again and again, however slow the machine: wait for the
      // third check, then the request must still be running.
      EXPECT_TRUE(WaitUntil([&] { return bench.requests.ControlCalls().size() >= 3 || ctx->Done(); }, 50s))
          << "three control calls";
      ended = ctx->Done();
    }
    EXPECT_EQ(ended, c.cancels);
    if (!c.cancels) {
      EXPECT_GE(bench.requests.ControlCalls().size(), 3u);
    } else {
      // A cancelling answer stops the watcher after that first call.
      EXPECT_EQ(bench.requests.ControlCalls().size(), 1u);  // the first answer decided
    }
    auto calls = bench.requests.ControlCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].query, "generation=" + kGeneration + "&runtime_instance=" + kInstance);
    auto start = std::chrono::steady_clock::now();
    // stop returns quickly and leaves the context done, whether or not the watcher cancelled it.
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the 60 s of a call
    EXPECT_TRUE(ctx->Done());
  }
}

TEST(CancelWatcher, StopsAtOnceAndNeverOutlivesItsRequest) {
  // The held control call's handler outlives the watcher that made it: the
  // gate it waits on outlives the sim, and is open before the sim stops.
  testing_support::Gate held;
  RequestBench bench;
  testing_support::OpenOnExit open{held};
  requestEnvelope e;
  e.ID = "req_1";
  e.Generation = kGeneration;
  // The first two watchers would wait an hour for their first check.
  {
    // Stopped while waiting for its first check: no control call at all.
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // An hour-long interval means no control call is made before stop.
    auto stop = watchRequest(ctx, cancel, bench.client, bench.sim.DeviceAgentURL(), "", 1h, bench.state, e);
    auto start = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(ctx->Done());
  }
  {
    // The request's own end ends the watcher.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 100ms);
    // The request's 100 ms time-out ends the context; stop afterwards still returns quickly.
    auto stop = watchRequest(ctx, cancel, bench.client, bench.sim.DeviceAgentURL(), "", 1h, bench.state, e);
    ASSERT_TRUE(ctx->WaitFor(30s)) << "the request's end";
    auto start = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
  {
    // Stopped during a control call that is not answered until then.
    bench.requests.SetControlAnswer([&](const RecordedRequest&) {
      held.Wait();
      return SimResponse::Json(200, R"({"cancel":false})");
    });
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // Checks after 50 ms with a 60 s limit; the held answer keeps the call open until stop is
    // called.
    auto stop = watchRequest(ctx, cancel, bench.client, bench.sim.DeviceAgentURL(), "", 50ms, bench.state, e, 60s);
    ASSERT_TRUE(WaitUntil([&] { return !bench.requests.ControlCalls().empty(); }, 60s)) << "the control call";
    auto start = std::chrono::steady_clock::now();
    stop();
    // At once, not after the call's own 60 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Released after stop so the held handler can finish before the sim shuts down.
    held.Open();
  }
  // Across the three watchers only the held call reached the service.
  EXPECT_EQ(bench.requests.ControlCalls().size(), 1u);
}

}  // namespace
}  // namespace deviceagent
