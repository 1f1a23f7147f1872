/*
 * Tests the serving loop in two modes. The plain llama.cpp path polls for requests only while its
 * last heartbeat found the runtime ready. The qualified vLLM pool polls with a runtime instance
 * fence and is ended by its supervisor. Each test approves a plan on a simulated device service,
 * hands a prepared runtime to LoopRun, which runs the loop on its own thread, and then checks the
 * service's recorded heartbeats, polls and completions. The start checks, the causes that end each
 * mode, the poll rearm, lingering requests and the health client's time-out cap are all checked
 * against the exact text the loop returns.
 */
#include "device-agent/serving.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/capability.h"
#include "base/json.h"
#include "base/log.h"
#include "device-agent/tests/files_fixture.h"
#include "device-agent/tests/plan_fixture.h"
#include "device-agent/tests/request_fixture.h"
#include "device-agent/tests/service_fixture.h"
#include "testing/gate.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using deviceagent_test::DeviceService;
using deviceagent_test::ScopedEnv;
using deviceagent_test::ServedRuntime;
using deviceagent_test::TempDir;
using deviceagent_test::WaitUntil;
using testing_support::DeviceRequests;
using testing_support::FakeLlamaServer;
using ::testing::HasSubstr;

// Model name for every vLLM plan and fenced runtime; the qualified pool compares it with what the
// runtime was prepared for.
const std::string kVLLMModel = "qwen3:4b-instruct-2507";
// A well-formed sha256 digest, also used where the llama.cpp case needs a digest other than its
// plan's.
const std::string kVLLMDigest = "sha256:" + std::string(64, '7');
// Instance id carried by fenced runtimes; every poll of the qualified pool must send it as the
// runtime_instance query.
const std::string kInstance = std::string(32, '0') + std::string(32, 'f');
// Passed as the first of the loop's three durations; being short, it lets several heartbeats
// happen within one WaitUntil.
constexpr auto kBeat = 150ms;

// A chat-completions request for model with n words of prompt.
std::string Chat(const std::string& model, int words) {
  // The model and the words are pasted in unescaped, so neither may contain quotes or backslashes.
  return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" + FakeLlamaServer::Words(words) +
         "\"}]}";
}

// A serving loop on its own thread, cancelled and joined at the end of the
// scope unless it returned first.
class LoopRun {
 public:
  // The prepared runtime and options are copied into the task, but svc is captured by reference,
  // so the DeviceService must outlive the LoopRun; declaring svc before the loop ensures it is
  // destroyed after it.
  LoopRun(DeviceService& svc, const preparedRuntime& prepared, servingOptions options = {})
      : ctx_(base::Context::WithCancel(base::Context::Background())) {
    // Only the default rearm of 5 s becomes 40 ms, so a rearm after a failed poll fits within a
    // test; any other value a caller sets, such as 120 ms, is kept.
    if (options.PollRearm == std::chrono::seconds(5)) options.PollRearm = 40ms;
    result_ = std::async(std::launch::async, [&svc, prepared, options, ctx = ctx_.first] {
      // The task copies the context, not the pair, so cancelling through ctx_.second reaches the
      // running loop.
      return runDedicatedAgentContext(ctx, svc.device(), svc.key(), prepared, {kBeat, 10s, 60s}, options);
    });
  }
  // Cancels first so a loop that is still running returns; without this the wait would block until
  // the loop ended by itself.
  ~LoopRun() {
    ctx_.second();
    // After Ended has read a ready result the future is no longer valid, so there is nothing left
    // to wait for.
    if (result_.valid()) result_.wait();
  }
  // The loop's error text once it returned by itself ("<still running>"
  // after the limit).
  std::string Ended(std::chrono::milliseconds limit = 120s) {
    // Leaves the future untouched on time-out, so the destructor can still cancel and join the
    // loop.
    if (result_.wait_for(limit) != std::future_status::ready) return "<still running>";
    // An empty string means the loop returned without error, as it does after cancellation.
    return base::Text(result_.get());
  }
  // Only signals the loop; its result is still collected by Ended or by the destructor.
  void Cancel() { ctx_.second(); }

 private:
  // The first member is the context handed to the loop; the second cancels it and is called by
  // both Cancel and the destructor.
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  std::future<base::Error> result_;
};

// The llama.cpp plan this Mac serves, and a runtime prepared for it.
struct LlamaServing {
  // Declared before env, so HOME is restored before the temporary directory is removed, since
  // members are destroyed in reverse order.
  TempDir home;
  ScopedEnv env{"HOME", home.path().c_str()};
  Value plan = deviceagent_test::NativePlan();
  // Read from the plan itself so the prepared runtime matches the approved plan; replacing either
  // value makes the start check end with "approved configuration changed".
  std::string model = plan["model_identity"]["runtime_model"];
  std::string digest = plan["model_identity"]["digest"];
  // Shared with the loop, so the test can change health and digest on the very runtime being
  // served.
  std::shared_ptr<ServedRuntime> runtime = std::make_shared<ServedRuntime>("llamacpp", model, digest);
  preparedRuntime Prepared() const { return {runtime, model, digest}; }
};

// The qualified plan the pool accepts, with worker protocol version 1 and three workers. Each edit
// replaces a whole top-level key, so editing qualified_profile replaces the profile object rather
// than merging into it.
Value VLLMPlan(const Value& edits = Value::object()) {
  Value plan = {{"runtime", "vllm"},
                {"runtime_version", "0.11.0"},
                {"model_identity", {{"runtime_model", kVLLMModel}, {"digest", kVLLMDigest}}},
                {"timeout_seconds", 30},
                {"max_concurrency", 3},
                {"qualified_profile", {{"version", 1}}}};
  for (auto& [k, v] : edits.items()) plan[k] = v;
  return plan;
}

// A deadline 600 s ahead, the largest request time-out the start checks accept (601 is refused).
std::string GenerationDeadline() { return testing_support::ExpiresIn(600s); }

// Each case breaks one start condition. Of the worker limits, 0, 65 and 1.5 are refused while the
// default 3 is served.
TEST(ServingLoop, StartChecksEndTheLoopBeforeAnyHeartbeat) {
  LlamaServing llama;
  // Takes the plan by value, so each case edits its own copy and llama.plan stays intact for the
  // later cases.
  auto without = [](Value plan, const char* key) {
    plan.erase(key);
    return plan;
  };
  auto with = [](Value plan, const char* key, Value value) {
    plan[key] = std::move(value);
    return plan;
  };
  // Same model and digest, but only the first carries an instance id; the qualified path refuses a
  // runtime whose id is empty.
  auto fenced = std::make_shared<ServedRuntime>("vllm", kVLLMModel, kVLLMDigest, kInstance);
  auto unfenced = std::make_shared<ServedRuntime>("vllm", kVLLMModel, kVLLMDigest, "");
  struct Case {
    std::string name;
    Value plan;
    preparedRuntime prepared;
    std::string want;
  } cases[] = {
      {"no request time-out", without(llama.plan, "timeout_seconds"), llama.Prepared(),
       "unsupported approved request timeout"},
      {"request time-out above 600 s", with(llama.plan, "timeout_seconds", 601), llama.Prepared(),
       "unsupported approved request timeout"},
      {"prepared for another model", llama.plan, {llama.runtime, "other-model", llama.digest},
       "approved configuration changed; restart the Device Agent to prepare the new runtime"},
      {"prepared for another digest", llama.plan, {llama.runtime, llama.model, kVLLMDigest},
       "approved configuration changed; restart the Device Agent to prepare the new runtime"},
      {"plan the mapping refuses", with(llama.plan, "qualified_profile", Value::object()), llama.Prepared(),
       "unqualified llama.cpp runtime envelope"},
      {"qualified plan, runtime without a fence", VLLMPlan(), {unfenced, kVLLMModel, kVLLMDigest},
       "runtime instance fence unavailable"},
      {"worker protocol 2", VLLMPlan({{"qualified_profile", {{"version", 2}}}}), {fenced, kVLLMModel, kVLLMDigest},
       "unsupported worker protocol"},
      {"profile not an object", VLLMPlan({{"qualified_profile", 1}}), {fenced, kVLLMModel, kVLLMDigest},
       "unsupported worker protocol"},
      {"no workers", VLLMPlan({{"max_concurrency", 0}}), {fenced, kVLLMModel, kVLLMDigest}, "invalid worker limit"},
      {"65 workers", VLLMPlan({{"max_concurrency", 65}}), {fenced, kVLLMModel, kVLLMDigest}, "invalid worker limit"},
      {"fractional workers", VLLMPlan({{"max_concurrency", 1.5}}), {fenced, kVLLMModel, kVLLMDigest},
       "invalid worker limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case, so the counts of heartbeats and polls start at zero.
    DeviceService svc;
    svc.Approve(c.plan);
    LoopRun loop(svc, c.prepared);
    EXPECT_EQ(loop.Ended(), c.want);
    EXPECT_EQ(svc.Heartbeats().size(), 0u);
    EXPECT_EQ(svc.requests.Polls().size(), 0u);
  }

  // A configuration that cannot be fetched ends it with the fetch's error.
  DeviceService svc;
  // The fetch's error is passed through, so the status code shows in the loop's text.
  svc.SetConfigurationStatus(503);
  LoopRun loop(svc, llama.Prepared());
  EXPECT_THAT(loop.Ended(), HasSubstr("503"));
  EXPECT_EQ(svc.Heartbeats().size(), 0u);
}

TEST(ServingLoop, PlainPathPollsOnlyWhileTheLastHeartbeatFoundTheRuntimeReady) {
  LlamaServing llama;
  DeviceService svc;
  svc.Approve(llama.plan);
  // Healthy, but serving other files: not ready.
  const std::string wrong = "sha256:" + std::string(64, '0');
  // A healthy runtime that reports a digest other than the plan's gives runtime_ok true but
  // model_ready false.
  llama.runtime->SetDigest(wrong);
  svc.requests.Queue({.id = "req-1", .payload = Chat(llama.model, 3)});
  TempDir dir;
  servingOptions options;
  const serviceStatusWriter status(dir / "state.json");
  options.Status = &status;
  LoopRun loop(svc, llama.Prepared(), options);

  // Three heartbeats with no poll show that polling waits for readiness, not just for a first
  // beat.
  ASSERT_TRUE(WaitUntil([&] { return svc.Heartbeats().size() >= 3; }));
  EXPECT_EQ(svc.requests.Polls().size(), 0u);
  // Once the digest matches, a later heartbeat reports ready and the queued request is polled and
  // answered.
  llama.runtime->SetDigest(llama.digest);
  ASSERT_TRUE(WaitUntil([&] { return svc.requests.Completions().size() == 1; }));
  auto answer = base::json::ParseExact(svc.requests.Completions()[0].body);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["status_code"], 200) << answer->dump();
  EXPECT_TRUE((*answer)["payload"].contains("choices"));

  auto beats = svc.Heartbeats();
  auto first = base::json::ParseExact(beats[0].body);
  ASSERT_TRUE(first.ok());
  // Even a mismatched digest is reported as found, and with nothing polled both request counts are
  // zero.
  EXPECT_EQ(*first, (Value{{"connector_ok", true},
                           {"runtime_ok", true},
                           {"model_ready", false},
                           {"actual_model_digest", wrong},
                           {"active_requests", 0},
                           {"queue_depth", 0},
                           {"agent_version", agent::Version}}));
  auto last = base::json::ParseExact(svc.Heartbeats().back().body);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)["model_ready"], true);
  // No instance id: no memory figure.
  EXPECT_FALSE(last->contains("memory_used"));
  // The health checks use the 5 s health client, not the 25 s service client.
  EXPECT_EQ(llama.runtime->health_timeout.load(), 5s);

  // "serving" is written again after heartbeats, so it never goes stale.
  ASSERT_TRUE(deviceagent_test::Exists(dir / "state.json.status"));
  ::unlink((dir / "state.json.status").c_str());
  ASSERT_TRUE(WaitUntil([&] { return deviceagent_test::Exists(dir / "state.json.status"); }));
  EXPECT_THAT(deviceagent_test::ReadAll(dir / "state.json.status"), HasSubstr(R"({"status":"serving",)"));
  // A runtime that has gone is not reported as serving.
  llama.runtime->healthy = false;
  // The same file switches to runtime_unavailable once a heartbeat finds the runtime unhealthy.
  ASSERT_TRUE(WaitUntil([&] {
    return deviceagent_test::ReadAll(dir / "state.json.status").find(R"("status":"runtime_unavailable")") !=
           std::string::npos;
  }));
}

TEST(ServingLoop, UnhealthyRuntimeReportsNoDigestAndIsNotPolled) {
  LlamaServing llama;
  DeviceService svc;
  svc.Approve(llama.plan);
  llama.runtime->healthy = false;
  LoopRun loop(svc, llama.Prepared());
  ASSERT_TRUE(WaitUntil([&] { return svc.Heartbeats().size() >= 3; }));
  // A heartbeat after the first, so the result does not depend only on the loop's opening beat.
  auto beat = base::json::ParseExact(svc.Heartbeats()[1].body);
  ASSERT_TRUE(beat.ok());
  EXPECT_EQ((*beat)["runtime_ok"], false);
  EXPECT_EQ((*beat)["model_ready"], false);
  EXPECT_FALSE(beat->contains("actual_model_digest"));
  EXPECT_EQ(svc.requests.Polls().size(), 0u);
}

// The first poll fails. Its body and status must stay out of the log, and the queued request is
// still served by a later poll.
TEST(ServingLoop, FailedPollIsLoggedWithoutItsTextAndPollingGoesOnAfterTheRearm) {
  LlamaServing llama;
  DeviceService svc;
  svc.Approve(llama.plan);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> poll_times;
  // Records when each poll reaches the simulated service, so the spacing between polls can be
  // measured.
  svc.sim.SetRequestObserver([&](const testing_support::RecordedRequest& r, int) {
    if (r.path.find("/requests/next") == std::string::npos) return;
    std::lock_guard<std::mutex> l(mu);
    poll_times.push_back(std::chrono::steady_clock::now());
  });
  // The first poll gets a 500 whose body is a marker the log must never contain; the queue answers
  // later polls.
  svc.requests.QueueAnswer(testing_support::SimResponse::Json(500, R"({"secret":"do-not-log"})"));
  svc.requests.Queue({.id = "req-2", .payload = Chat(llama.model, 2)});
  deviceagent_test::ScopedLogCapture log;
  servingOptions options;
  options.PollRearm = 120ms;
  LoopRun loop(svc, llama.Prepared(), options);
  ASSERT_TRUE(WaitUntil([&] { return svc.requests.Completions().size() == 1; }));
  // At least four polls give three intervals to measure.
  ASSERT_TRUE(WaitUntil([&] { return svc.requests.Polls().size() >= 4; }));
  loop.Cancel();
  EXPECT_THAT(log.sink->Text(), HasSubstr("device request poll failed\n"));
  EXPECT_THAT(log.sink->Text(), ::testing::Not(HasSubstr("do-not-log")));
  EXPECT_THAT(log.sink->Text(), ::testing::Not(HasSubstr("500")));
  // One poll at a time, each at least the rearm after the previous began.
  std::lock_guard<std::mutex> l(mu);
  // The gaps are measured at the service, so any gap below 120 ms would mean a poll began before
  // the rearm had passed.
  for (size_t i = 1; i < poll_times.size(); ++i) EXPECT_GE(poll_times[i] - poll_times[i - 1], 120ms) << i;
}

// The plan changing, being withdrawn or failing to fetch all give the same text. Only a refused
// heartbeat names its status, and cancellation returns an empty error.
TEST(ServingLoop, PlainPathEndsOnPlanChangeWithdrawalOrFailedHeartbeat) {
  struct Case {
    std::string name;
    std::function<void(DeviceService&, const Value&)> change;
    std::string want;
  } cases[] = {
      {"plan changed",
       [](DeviceService& s, const Value& plan) {
         Value other = plan;
         // 90 s is within the accepted range, so the loop ends on the change itself and not on an
         // invalid plan.
         other["timeout_seconds"] = 90;
         s.Approve(other);
       },
       "approved configuration is unavailable or changed"},
      {"plan withdrawn", [](DeviceService& s, const Value&) { s.Withdraw(); },
       "approved configuration is unavailable or changed"},
      {"configuration fails", [](DeviceService& s, const Value&) { s.SetConfigurationStatus(502); },
       "approved configuration is unavailable or changed"},
      {"heartbeat refused", [](DeviceService& s, const Value&) { s.heartbeat_status = 500; },
       "heartbeat returned 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LlamaServing llama;
    DeviceService svc;
    svc.Approve(llama.plan);
    LoopRun loop(svc, llama.Prepared());
    // Two heartbeats first, so the change is seen by the running loop rather than by its start
    // checks.
    ASSERT_TRUE(WaitUntil([&] { return svc.Heartbeats().size() >= 2; }));
    c.change(svc, llama.plan);
    EXPECT_EQ(loop.Ended(), c.want);
  }
  // The context's end returns without error.
  LlamaServing llama;
  DeviceService svc;
  svc.Approve(llama.plan);
  LoopRun loop(svc, llama.Prepared());
  ASSERT_TRUE(WaitUntil([&] { return svc.Heartbeats().size() >= 1; }));
  loop.Cancel();
  EXPECT_EQ(loop.Ended(), "");
}

// A request handed to the lingering task group outlives the loop; its completion is posted only
// after the loop has returned.
TEST(ServingLoop, APollStillRunningWhenTheLoopEndsRunsToItsCompletion) {
  LlamaServing llama;
  DeviceService svc;
  svc.Approve(llama.plan);
  // The runtime answers only once the loop has ended, however long the
  // loop takes on a busy machine to see the withdrawal.
  testing_support::Gate loop_ended;
  // The fake runtime holds each completion until the gate opens, which happens only as the inner
  // scope closes.
  llama.runtime->server().SetCompletion([&](const testing_support::FakeRequest&) {
    loop_ended.Wait();
    return testing_support::FakeReply::Json(200, FakeLlamaServer::CompletionJSON("chatcmpl-slow", "late"));
  });
  svc.requests.Queue({.id = "req-slow", .payload = Chat(llama.model, 2)});
  // Outlives the inner scope, so the held request keeps running after LoopRun is destroyed.
  base::TaskGroup lingering(base::Context::Background());
  servingOptions options;
  options.Lingering = &lingering;
  {
    LoopRun loop(svc, llama.Prepared(), options);
    // Declared after the loop, so it is destroyed first and opens the gate even if an assertion
    // leaves the scope early.
    testing_support::OpenOnExit open{loop_ended};
    ASSERT_TRUE(WaitUntil([&] { return !llama.runtime->server().CompletionBodies().empty(); }));
    svc.Withdraw();
    // The loop did not wait for the request, which is still unanswered.
    EXPECT_EQ(loop.Ended(), "approved configuration is unavailable or changed");
    EXPECT_EQ(svc.requests.Completions().size(), 0u);
  }
  (void)lingering.Wait();
  ASSERT_EQ(svc.requests.Completions().size(), 1u);
  EXPECT_THAT(svc.requests.Completions()[0].body, HasSubstr("chatcmpl-slow"));
}

// Three fenced requests are held until a heartbeat reports them active, then released. Every poll
// must carry the instance fence, and every completion carries its generation and reports
// termination.
TEST(QualifiedPool, ServesFencedRequestsAndReportsWhatIsInFlight) {
  DeviceService svc;
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  // The longest request time-out: the answers are held until a heartbeat has
  // shown them in flight, which on a loaded machine may take a while.
  svc.Approve(VLLMPlan({{"timeout_seconds", 600}}));
  testing_support::Gate answer;
  auto runtime = std::make_shared<ServedRuntime>("vllm", kVLLMModel, kVLLMDigest, kInstance);
  runtime->server().SetCompletion([&answer](const testing_support::FakeRequest&) {
    answer.Wait();
    return testing_support::FakeReply::Json(200, FakeLlamaServer::CompletionJSON("chatcmpl-q", "hi"));
  });
  for (int i = 0; i < 3; ++i) {
    // Each request gets its own 64-character generation, built from a different letter.
    svc.requests.Queue({.id = "q-" + std::to_string(i),
                        .payload = Chat(kVLLMModel, 2),
                        .generation = std::string(64, 'a' + i),
                        .deadline = GenerationDeadline()});
  }
  servingOptions options;
  options.ProbeInterval = 300ms;
  // Held past the watcher's interval, each request would live only as long
  // as every control check answered within its 3 s, which a loaded machine
  // does not promise; the checks are the polling tests' subject, not this.
  options.CancelWatch = 1h;
  LoopRun loop(svc, {runtime, kVLLMModel, kVLLMDigest}, options);
  // Declared after the loop, so held answers go before the loop is joined.
  testing_support::OpenOnExit release{answer};
  // Scans every heartbeat recorded so far, because the beat that saw the requests may not be the
  // latest.
  const auto shown_in_flight = [&svc] {
    for (const auto& hb : svc.Heartbeats()) {
      auto body = base::json::ParseExact(hb.body);
      if (body.ok() && body->is_object() && body->value("active_requests", int64_t{0}) > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(shown_in_flight, 300s)) << "a heartbeat showing a request in flight";
  answer.Open();
  ASSERT_TRUE(WaitUntil([&] { return svc.requests.Completions().size() == 3; }, 180s)) << "three completions";
  // Every poll of the pool carries the fence, with no unfenced poll in between.
  for (const auto& poll : svc.requests.Polls()) EXPECT_EQ(poll.query, "runtime_instance=" + kInstance);
  for (const auto& done : svc.requests.Completions()) {
    auto body = base::json::ParseExact(done.body);
    ASSERT_TRUE(body.ok());
    EXPECT_TRUE(body->contains("generation"));
    EXPECT_EQ((*body)["status_code"], 200) << body->dump();
    EXPECT_EQ((*body)["terminated"], true);
  }
  // The loop keeps running until at least two capability reports have been posted.
  ASSERT_TRUE(WaitUntil([&] { return svc.Count("POST", "/capability-reports") >= 2; }, 120s));
  loop.Cancel();
  EXPECT_EQ(loop.Ended(), "");

  // memory_used is checked only where the machine's capacity facts show memory in use; elsewhere
  // no figure is required.
  const auto facts = agent::CapacityFacts("");
  for (const auto& hb : svc.Heartbeats()) {
    auto body = base::json::ParseExact(hb.body);
    ASSERT_TRUE(body.ok());
    // A fenced runtime reports the memory in use, when it can be measured.
    if (facts && facts->AvailableMemoryBytes < facts->InstalledMemoryBytes) {
      EXPECT_GT((*body)["memory_used"].get<int64_t>(), 0);
    }
  }
}

// Reconciliation, an unhealthy runtime, a changed plan and a failed configuration fetch each end
// the pool with their own text. A failed heartbeat only pauses polling.
TEST(QualifiedPool, SupervisorEndsThePool) {
  struct Case {
    std::string name;
    std::function<void(DeviceService&, ServedRuntime&)> change;
    std::string want;
  } cases[] = {
      {"the service asks for reconciliation", [](DeviceService& s, ServedRuntime&) { s.reconciliation_required = true; },
       "runtime requires confirmed termination"},
      {"runtime not ready", [](DeviceService&, ServedRuntime& r) { r.healthy = false; }, "runtime unavailable"},
      {"plan changed", [](DeviceService& s, ServedRuntime&) { s.Approve(VLLMPlan({{"max_concurrency", 2}})); },
       "approved configuration changed"},
      {"configuration unavailable", [](DeviceService& s, ServedRuntime&) { s.SetConfigurationStatus(503); },
       "approved configuration changed"},
  };
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceService svc;
    svc.Approve(VLLMPlan());
    auto runtime = std::make_shared<ServedRuntime>("vllm", kVLLMModel, kVLLMDigest, kInstance);
    LoopRun loop(svc, {runtime, kVLLMModel, kVLLMDigest});
    // Three polls confirm the pool is serving before the change is made.
    ASSERT_TRUE(WaitUntil([&] { return svc.requests.Polls().size() >= 3; }));
    c.change(svc, *runtime);
    EXPECT_EQ(loop.Ended(), c.want);
  }

  // A failed heartbeat only stops the polls until one succeeds again.
  DeviceService svc;
  svc.Approve(VLLMPlan());
  auto runtime = std::make_shared<ServedRuntime>("vllm", kVLLMModel, kVLLMDigest, kInstance);
  // With heartbeats refused and the runtime down, no poll is made however many beats pass.
  svc.heartbeat_status = 503;
  runtime->healthy = false;
  LoopRun loop(svc, {runtime, kVLLMModel, kVLLMDigest});
  ASSERT_TRUE(WaitUntil([&] { return svc.Heartbeats().size() >= 3; }));
  EXPECT_EQ(svc.requests.Polls().size(), 0u);
  // The runtime recovers first, and the service takes heartbeats again only
  // once one of the healthy runtime has come: a heartbeat whose health check
  // ran before the recovery but that arrives after it would be accepted
  // showing a runtime that is not ready, which rightly ends the pool.
  runtime->healthy = true;
  const auto healthy_heartbeat = [&svc] {
    for (const auto& hb : svc.Heartbeats()) {
      auto body = base::json::ParseExact(hb.body);
      if (body.ok() && body->is_object() && body->value("runtime_ok", false)) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(healthy_heartbeat)) << "a heartbeat of the recovered runtime";
  // A healthy runtime is not enough while heartbeats are still refused: polling stays off.
  EXPECT_EQ(svc.requests.Polls().size(), 0u);
  // 202 is accepted, so the next heartbeat of the healthy runtime resumes polling and the queued
  // request is served.
  svc.heartbeat_status = 202;
  svc.requests.Queue({.id = "q-late", .payload = Chat(kVLLMModel, 1), .generation = std::string(64, 'b'),
                      .deadline = GenerationDeadline()});
  ASSERT_TRUE(WaitUntil([&] { return svc.requests.Completions().size() == 1; }));
  // After all this the pool is still running, since a failed heartbeat alone never ended it.
  EXPECT_EQ(loop.Ended(100ms), "<still running>");
}

// The health client takes the service client's time-out but never more than 5 s; a zero time-out
// also becomes 5 s, and shorter ones are kept.
TEST(ServingLoop, HealthClientIsAtMostFiveSeconds) {
  auto with = [](std::chrono::milliseconds t) {
    base::HttpClientOptions o;
    o.timeout = t;
    return base::HttpClient(o);
  };
  EXPECT_EQ(healthClient(with(25s)).options().timeout, 5s);
  EXPECT_EQ(healthClient(with(0ms)).options().timeout, 5s);
  EXPECT_EQ(healthClient(with(3s)).options().timeout, 3s);
  EXPECT_EQ(healthClient(with(5s)).options().timeout, 5s);
}

}  // namespace
}  // namespace deviceagent
