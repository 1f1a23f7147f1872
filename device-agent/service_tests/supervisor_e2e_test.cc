// The background service's supervisor against the simulator: its passes
// with the managed runtime under the guardian, each told by the status words
// in order, the calls the service received and the files left beside the
// state path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <future>
#include <mutex>
#include <thread>

#include "adapters/ownership.h"
#include "base/files.h"
#include "device-agent/status.h"
#include "device-agent/supervisor.h"
#include "device-agent/service_tests/status_words.h"
#include "device-agent/tests/agent_bench.h"
#include "device-agent/tests/request_fixture.h"
#include "device-agent/tests/service_fixture.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using deviceagent_test::AgentBench;
using deviceagent_test::Exists;
using deviceagent_test::GiB;
using deviceagent_test::ReadAll;
using deviceagent_test::StatusWords;
using deviceagent_test::ScopedEnv;
using deviceagent_test::WaitUntil;
using testing_support::DevicePathRegex;
using testing_support::RecordedRequest;
using testing_support::SimResponse;
using ::testing::HasSubstr;

const std::string kUnknown = product::kStatusCompletionUnknown;
const std::string kWaiting = product::kStatusWaitingForPlan;
const std::string kPreparing = product::kStatusPreparingRuntime;
const std::string kServing = product::kStatusServing;
const std::string kFailed = product::kStatusPreparationFailed;
const std::string kMemory = product::kStatusWaitingForMemory;
const std::string kStaging = product::kStatusPreparingReplacement;
const std::string kStopped = product::kStatusStopped;

// The service's passes, fifty times faster than the service's own rhythm.
serviceTimings Fast() { return serviceTimings{}.Scaled(0.02); }

// The rest of the device API beside the bench's: heartbeats, capability
// reports and the request endpoints.
struct ServiceAPI {
  explicit ServiceAPI(AgentBench& b) : requests(b.sim, AgentBench::kDevice) {
    b.sim.On("POST", DevicePathRegex(AgentBench::kDevice, "/heartbeats"), [this](const RecordedRequest&) {
      // Every second heartbeat refused: each serving lasts one interval.
      if (alternate && heartbeats++ % 2 == 1) return SimResponse::Status(500);
      return SimResponse::Status(heartbeat_status.load());
    });
    b.sim.On("GET", DevicePathRegex(AgentBench::kDevice, "/capability-status"),
             [](const RecordedRequest&) { return SimResponse::Json(200, R"({"refresh_required":false})"); });
    b.sim.On("POST", DevicePathRegex(AgentBench::kDevice, "/capability-reports"),
             [](const RecordedRequest&) { return SimResponse::Json(202, "{}"); });
    b.sim.On("POST", DevicePathRegex(AgentBench::kDevice, "/presence"), [this, &b](const RecordedRequest& r) {
      if (presence_status != 202) return SimResponse::Status(presence_status.load());
      std::lock_guard<std::mutex> l(mu);
      return SimResponse::Json(202, R"({"configuration_public_key":")" + (key.empty() ? b.key : key) + R"("})");
    });
  }
  testing_support::DeviceRequests requests;
  std::atomic<int> heartbeat_status{202};
  std::atomic<bool> alternate{false};
  std::atomic<int> heartbeats{0};
  std::atomic<int> presence_status{202};
  std::mutex mu;
  std::string key;
};

size_t Count(const AgentBench& b, const std::string& method, const std::string& leaf) {
  size_t n = 0;
  for (const auto& r : b.sim.RequestsTo(DevicePathRegex(AgentBench::kDevice, leaf))) n += r.method == method;
  return n;
}

// The service on a thread of its own; stopped (its context cancelled) and
// joined at the end of the scope unless it returned first.
class ServiceRun {
 public:
  explicit ServiceRun(AgentBench& b, serviceTimings timings = Fast())
      : ctx_(base::Context::WithCancel(base::Context::Background())) {
    result_ = std::async(std::launch::async, [&b, timings, ctx = ctx_.first] {
      return deviceService(ctx, b.client, b.api(), b.state_path, timings);
    });
  }
  ~ServiceRun() { (void)Stop(); }
  // Its error text once it returned by itself, or "<running>".
  std::string Ended(std::chrono::milliseconds limit = 120s) {
    if (!result_.valid()) return text_;
    if (result_.wait_for(limit) != std::future_status::ready) return "<running>";
    text_ = base::Text(result_.get());
    return text_;
  }
  std::string Stop() {
    ctx_.second();
    return Ended(120s);
  }

 private:
  std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  std::future<base::Error> result_;
  std::string text_;
};

void WriteState(const AgentBench& b) {
  deviceagent_test::WriteFile(b.state_path, R"({"device_id":"dev-1","agent_token":"agent-token-1"})");
}

// The plan this Mac serves, approved.
std::string ApproveNative(AgentBench& b) {
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetApproved(plan);
  return AgentBench::Hash(plan);
}

std::string Chat(int words) {
  const std::string model = deviceagent_test::NativePlan()["model_identity"]["runtime_model"];
  return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" +
         testing_support::FakeLlamaServer::Words(words) + "\"}]}";
}

// words: `first`, then `cycle` repeated (the last round may be cut short),
// then "stopped" exactly when the service stopped cleanly.
bool WordsAre(std::vector<std::string> words, const std::vector<std::string>& first,
              const std::vector<std::string>& cycle, bool stopped) {
  if (stopped) {
    if (words.empty() || words.back() != kStopped) return false;
    words.pop_back();
  }
  if (words.size() < first.size() || !std::equal(first.begin(), first.end(), words.begin())) return false;
  for (size_t i = first.size(); i < words.size(); ++i) {
    if (cycle.empty() || words[i] != cycle[(i - first.size()) % cycle.size()]) return false;
  }
  return true;
}

TEST(ServiceSupervisor, StartUpRefusals) {
  {
    AgentBench b;
    StatusWords status(b.state_path, StatusWords::kOncePerRun);
    ServiceRun run(b);
    EXPECT_EQ(run.Ended(), "device registration is unavailable");
    EXPECT_TRUE(status.words().empty());
    EXPECT_FALSE(Exists(b.state_path + ".status"));
    EXPECT_TRUE(b.sim.Requests().empty());
  }
  {
    // Another service holds the lock (across processes it is the same flock).
    AgentBench b;
    WriteState(b);
    auto held = base::FileLock::TryAcquire(b.state_path + ".service.lock");
    ASSERT_TRUE(held.ok());
    ServiceRun run(b);
    EXPECT_EQ(run.Ended(), "background agent is already running");
    EXPECT_FALSE(Exists(b.state_path + ".status"));
  }
  {
    // A termination record the service will not acknowledge stays, and so
    // does everything else.
    AgentBench b;
    WriteState(b);
    b.SetReconciliationStatus(500);
    const std::string record = R"({"Device":"dev-1","Plan":")" + std::string(64, 'a') + R"(","Instance":")" +
                               std::string(64, 'b') + R"("})";
    deviceagent_test::WriteFile(b.state_path + ".termination.json", record);
    ServiceRun run(b);
    EXPECT_EQ(run.Ended(), "termination reconciliation not acknowledged");
    EXPECT_EQ(ReadAll(b.state_path + ".termination.json"), record);
    EXPECT_FALSE(Exists(b.state_path + ".status"));
  }
  {
    // An owned runtime whose end was never recorded is the owner's to review.
    AgentBench b;
    WriteState(b);
    StatusWords status(b.state_path, StatusWords::kOncePerRun);
    ASSERT_FALSE(adapters::writeRuntimeOwnership(b.state_path + ".runtime-owner.json", true,
                                                 {"dev-1", std::string(64, 'a'), std::string(64, 'b'), "running", 1}));
    ServiceRun run(b);
    EXPECT_EQ(run.Ended(), "completion_unknown: owned runtime termination needs review");
    EXPECT_EQ(status.words(), std::vector<std::string>{kUnknown});
    EXPECT_TRUE(Exists(b.state_path + ".runtime-owner.json"));
  }
}

TEST(ServiceSupervisor, Passes) {
  const std::string other_key = testing_support::TestSigningKey().PublicKeyBase64();
  struct Case {
    std::string name;
    std::function<void(AgentBench&, ServiceAPI&)> setup;
    // Holds once the case has shown what it shows; the service is then
    // stopped, unless it ended by itself.
    std::function<bool(AgentBench&, ServiceAPI&, StatusWords&)> until;
    // The status words in order (repeats in a row counted once): these
    // first, then `cycle` as often as the passes went round, then "stopped"
    // after a clean stop.
    std::vector<std::string> words;
    std::vector<std::string> cycle;
    std::string ended;  // the service's error ("" for a clean stop)
    std::function<void(AgentBench&, ServiceAPI&)> check;
    std::string memory = GiB(32);
    // Serving this long gives a plan its attempts back (the service's
    // 300 s, shortened, unless set).
    std::optional<std::chrono::milliseconds> serving_reset = std::nullopt;
  } cases[] = {
      {"no plan", nullptr, [](AgentBench& b, ServiceAPI&, StatusWords&) { return Count(b, "GET", "/configuration") >= 3; },
       {kUnknown, kWaiting}, {}, "",
       [&](AgentBench& b, ServiceAPI&) {
         EXPECT_EQ(ReadAll(b.state_path + ".public-key"), b.key + "\n");
         EXPECT_EQ(deviceagent_test::Mode(b.state_path + ".public-key"), 0600u);
         EXPECT_TRUE(Exists(b.state_path + ".service.lock"));
         // One capability report on the first pass, not one per pass.
         EXPECT_EQ(Count(b, "POST", "/capability-reports"), 1u);
         // With no configuration, the pending installation is asked for.
         EXPECT_GE(b.InstallationFetches(), 2u);
         EXPECT_EQ(b.HubRequests(), 0u);
       }},
      {"plan approved, served, then withdrawn",
       [](AgentBench& b, ServiceAPI& api) {
         ApproveNative(b);
         api.requests.Queue({.id = "req-1", .payload = Chat(4)});
       },
       [](AgentBench& b, ServiceAPI& api, StatusWords& s) {
         if (api.requests.Completions().empty()) return false;
         b.SetApproved(std::nullopt);
         return s.count(kUnknown) >= 2 && s.words().back() == kWaiting;
       },
       {kUnknown, kWaiting, kPreparing, kServing, kUnknown, kWaiting}, {}, "",
       [](AgentBench& b, ServiceAPI& api) {
         auto done = base::json::ParseExact(api.requests.Completions().at(0).body);
         ASSERT_TRUE(done.ok());
         EXPECT_EQ((*done)["status_code"], 200);
         EXPECT_GE(Count(b, "POST", "/heartbeats"), 1u);
         // Stopped with proof and settled: nothing owned is left.
         EXPECT_EQ(b.Reconciliations(), 1u);
         EXPECT_FALSE(Exists(b.state_path + ".runtime-owner.json"));
         EXPECT_FALSE(Exists(b.state_path + ".preparation-failure.json"));
       }},
      {"memory too small",
       [](AgentBench& b, ServiceAPI&) { ApproveNative(b); },
       [](AgentBench& b, ServiceAPI&, StatusWords&) { return Count(b, "GET", "/configuration") >= 3; },
       {kUnknown, kWaiting, kMemory}, {kWaiting, kMemory}, "",
       [](AgentBench& b, ServiceAPI&) {
         EXPECT_EQ(b.HubRequests(), 0u);
         EXPECT_THAT(ReadAll(b.state_path + ".preparation-failure.json"),
                     HasSubstr(R"("code":"insufficient_startup_memory")"));
         EXPECT_THAT(ReadAll(b.state_path + ".preparation-failure.json"), HasSubstr(R"("stage":"capacity")"));
       },
       GiB(2)},
      {"preparation failing until its attempts run out",
       [](AgentBench& b, ServiceAPI&) {
         ApproveNative(b);
         deviceagent_test::WriteFile(b.home() + "/fake-llama-server.json", R"({"faults":{"crash_at_start":true}})");
       },
       [](AgentBench&, ServiceAPI&, StatusWords& s) { return s.count(kFailed) >= 5; },
       {kUnknown, kWaiting, kPreparing, kFailed, kUnknown, kWaiting, kPreparing, kFailed, kUnknown, kWaiting,
        kPreparing, kFailed, kUnknown, kWaiting, kFailed},
       {kWaiting, kFailed}, "",
       [](AgentBench& b, ServiceAPI&) {
         EXPECT_THAT(ReadAll(b.state_path + ".preparation-failure.json"),
                     HasSubstr(R"("code":"runtime_exited_before_ready")"));
         EXPECT_FALSE(Exists(b.state_path + ".runtime-owner.json"));
       }},
      {"presence failing", [](AgentBench& b, ServiceAPI& api) {
         ApproveNative(b);
         api.presence_status = 503;
       },
       [](AgentBench& b, ServiceAPI&, StatusWords&) { return Count(b, "POST", "/presence") >= 3; },
       {kUnknown}, {}, "",
       [](AgentBench& b, ServiceAPI&) {
         EXPECT_EQ(Count(b, "GET", "/configuration"), 0u);
         EXPECT_FALSE(Exists(b.state_path + ".public-key"));
       }},
      {"device access withdrawn", [](AgentBench&, ServiceAPI& api) { api.presence_status = 403; }, nullptr,
       {kUnknown}, {}, "device access is no longer active", nullptr},
      {"verification key changed",
       [&](AgentBench& b, ServiceAPI& api) {
         ApproveNative(b);
         std::lock_guard<std::mutex> l(api.mu);
         api.key = other_key;
         deviceagent_test::WriteFile(b.state_path + ".public-key", b.key + " \n\n");
       },
       nullptr, {kUnknown, kWaiting}, {}, "verification key changed; owner review required",
       [&](AgentBench& b, ServiceAPI&) {
         EXPECT_EQ(ReadAll(b.state_path + ".public-key"), b.key + " \n\n");
         EXPECT_EQ(Count(b, "GET", "/configuration"), 0u);
       }},
      {"configuration failing, pending installation staged",
       [](AgentBench& b, ServiceAPI&) { b.SetPending(b.Plan(deviceagent_test::NativePlan())); },
       [](AgentBench& b, ServiceAPI&, StatusWords& s) { return b.Reports().size() >= 1 && s.words().size() >= 4; },
       {kUnknown, kWaiting, kStaging, kWaiting}, {kStaging, kWaiting}, "",
       [](AgentBench& b, ServiceAPI&) {
         ASSERT_FALSE(b.Reports().empty());
         EXPECT_EQ(b.Reports()[0].substr(0, 9), "prepared ");
         EXPECT_GE(b.HubRequests(), 1u);
         EXPECT_EQ(Count(b, "POST", "/heartbeats"), 0u);
       }},
      {"stopped while serving, its end unconfirmed",
       [](AgentBench& b, ServiceAPI& api) {
         ApproveNative(b);
         api.requests.Queue({.id = "req-1", .payload = Chat(2)});
       },
       [](AgentBench& b, ServiceAPI& api, StatusWords&) {
         if (api.requests.Completions().empty()) return false;
         b.SetReconciliationStatus(500);
         return true;
       },
       // No clean stop is shown for a runtime whose end is not settled.
       {kUnknown, kWaiting, kPreparing, kServing, kUnknown}, {}, "termination reconciliation not acknowledged",
       [](AgentBench& b, ServiceAPI&) { EXPECT_TRUE(Exists(b.state_path + ".runtime-owner.json")); }},
      {"servings long enough never use up the attempts",
       [](AgentBench& b, ServiceAPI& api) {
         ApproveNative(b);
         api.alternate = true;
       },
       [](AgentBench&, ServiceAPI&, StatusWords& s) { return s.count(kServing) >= 5; },
       {kUnknown, kWaiting}, {kPreparing, kServing, kUnknown, kWaiting}, "",
       [](AgentBench& b, ServiceAPI&) { EXPECT_GE(b.Reconciliations(), 4u); }, GiB(32), 100ms},
      {"heartbeat failing while serving",
       [](AgentBench& b, ServiceAPI& api) {
         ApproveNative(b);
         api.heartbeat_status = 500;
       },
       [](AgentBench&, ServiceAPI&, StatusWords& s) { return s.count(kFailed) >= 1; },
       // Each serving that ends early counts as an attempt.
       {kUnknown, kWaiting, kPreparing, kServing, kUnknown, kWaiting, kPreparing, kServing, kUnknown, kWaiting,
        kPreparing, kServing, kUnknown, kWaiting, kFailed},
       {kWaiting, kFailed}, "",
       [](AgentBench& b, ServiceAPI&) {
         EXPECT_EQ(b.Reconciliations(), 3u);
         EXPECT_FALSE(Exists(b.state_path + ".runtime-owner.json"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBench b;
    ServiceAPI api(b);
    WriteState(b);
    ScopedEnv memory(kTestMemoryVariable, c.memory.c_str());
    StatusWords status(b.state_path, StatusWords::kOncePerRun);
    if (c.setup) c.setup(b, api);
    serviceTimings timings = Fast();
    if (c.serving_reset) timings.ServingReset = *c.serving_reset;
    ServiceRun run(b, timings);
    if (c.until) {
      // Some cases run five preparations: no limit on the whole, only on a
      // long stretch with neither a new status word nor a call.
      EXPECT_TRUE(deviceagent_test::WaitWhileProgressing(
          [&] { return c.until(b, api, status); }, [&] { return status.words().size() + b.sim.Requests().size(); }))
          << ::testing::PrintToString(status.words());
      EXPECT_EQ(run.Stop(), c.ended);
    } else {
      EXPECT_EQ(run.Ended(), c.ended);
    }
    const auto words = status.words();
    EXPECT_TRUE(WordsAre(words, c.words, c.cycle, c.ended.empty())) << ::testing::PrintToString(words);
    const std::string last = ReadAll(b.state_path + ".status");
    EXPECT_THAT(last, HasSubstr(R"({"status":")" + words.back() + R"(",)"));
    if (c.check) c.check(b, api);
  }
}

// Serving that ends by itself says why in the log; the agent token never
// shows there.
TEST(ServiceSupervisor, LogsWhyServingEnded) {
  AgentBench b;
  ServiceAPI api(b);
  WriteState(b);
  ScopedEnv memory(kTestMemoryVariable, GiB(32).c_str());
  deviceagent_test::ScopedLogCapture log;
  ApproveNative(b);
  api.heartbeat_status = 500;
  ServiceRun run(b);
  EXPECT_TRUE(WaitUntil([&] { return log.sink->Text().find("serving ended: ") != std::string::npos; }, 60s))
      << "no line on the end of serving: " << log.sink->Text();
  EXPECT_EQ(run.Stop(), "");
  const std::string text = log.sink->Text();
  EXPECT_THAT(text, HasSubstr("serving ended: heartbeat returned 500"));
  EXPECT_EQ(text.find("agent-token-1"), std::string::npos) << text;
}

TEST(ServiceSupervisor, ServingEndedLineHidesTheToken) {
  const struct {
    std::string error, token, line;
  } cases[] = {
      {"heartbeat returned 500", "agent-token-1", "serving ended: heartbeat returned 500"},
      {"Post \"https://h/x?t=agent-token-1\": refused", "agent-token-1",
       "serving ended: Post \"https://h/x?t=[redacted]\": refused"},
      {"tk and tk", "tk", "serving ended: [redacted] and [redacted]"},
      // A token found in the replacement itself is not replaced again.
      {"d", "d", "serving ended: [redacted]"},
      {"runtime unavailable", "", "serving ended: runtime unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(servingEndedLine(base::NewError(c.error), c.token), c.line) << c.error;
  }
}

}  // namespace
}  // namespace deviceagent
