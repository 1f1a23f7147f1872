// Preparation of an approved plan end to end, as the background service runs
// it: the test llama.cpp release installed, the generated model downloaded
// and verified, the fake llama-server started under the guardian, the
// activation reported; and each way it can fail, with its failure record and
// the status words in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>
#include <thread>

#include "adapters/llama_install.h"
#include "adapters/managed_llama.h"
#include "adapters/ownership.h"
#include "device-agent/service_attempt.h"
#include "device-agent/status.h"
#include "device-agent/service_tests/status_words.h"
#include "device-agent/tests/agent_bench.h"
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
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Held as strings so they compare directly with the word sequence that StatusWords records.
const std::string kPreparing = product::kStatusPreparingRuntime;
const std::string kFailed = product::kStatusPreparationFailed;
const std::string kUnknown = product::kStatusCompletionUnknown;
const std::string kMemory = product::kStatusWaitingForMemory;

// The fake llama-server's behaviour, in its script file in HOME.
void Script(const AgentBench& b, const Value& script) {
  // Overwrites the whole script file, so each call must repeat any key it still needs, such as
  // "record".
  deviceagent_test::WriteFile(b.home() + "/fake-llama-server.json", *base::json::Write(script));
}

bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {  // a minute
    // kill with signal 0 only probes; ESRCH means no process with that pid remains.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The configuration and attempt counts are kept with the attempt because endServiceAttempt needs
// the same configuration, and the tests read the counts by plan hash.
struct AttemptRun {
  serviceAttempt attempt;
  agent::Configuration config;
  std::map<std::string, int> attempts;
};

// budget defaults to the measured llamaAvailableBudget. A failed configuration fetch is reported
// as a test failure and returns an attempt that never ran, so ending it does nothing.
AttemptRun Prepare(AgentBench& b, const base::ContextPtr& ctx = base::Context::Background(),
            std::function<int64_t()> budget = llamaAvailableBudget) {
  AttemptRun r;
  auto config = agent::FetchConfiguration(ctx, b.device(), b.key);
  if (!config.ok()) {
    ADD_FAILURE() << base::Text(config.error());
    return r;
  }
  r.config = *config;
  r.attempt = prepareServiceAttempt(ctx, b.device(), b.key, b.state_path, serviceStatusWriter(b.state_path), r.config,
                                    r.attempts, budget);
  return r;
}

TEST(PreparationEndToEnd, ApprovedPlanIsPreparedServedAndEndedWithProof) {
  AgentBench b;
  ScopedEnv memory(kTestMemoryVariable, GiB(32).c_str());
  StatusWords status(b.state_path);
  Script(b, {{"record", b.home() + "/fake-record.json"}});
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetApproved(plan, "prepared");
  const std::string hash = AgentBench::Hash(plan);
  const std::string digest = deviceagent_test::NativePlan()["model_identity"]["digest"];

  AttemptRun r = Prepare(b);
  // An assertion, not an expectation: everything below inspects a live runtime, which exists only
  // when the outcome is empty.
  ASSERT_EQ(base::Text(r.attempt.outcome), "");
  EXPECT_EQ(r.attempts[hash], 1);
  // Only "preparing" so far; "completion_unknown" is written by endServiceAttempt.
  EXPECT_THAT(status.words(), ElementsAre(kPreparing));
  // Exactly one report: the activate phase, with the plan hash and model digest.
  EXPECT_THAT(b.Reports(), ElementsAre("activate " + hash + " " + digest));
  EXPECT_FALSE(Exists(b.state_path + ".preparation-failure.json"));

  // Installed, verified and running under the guardian, owned by this plan.
  auto* rt = dynamic_cast<adapters::ManagedLlamaCPP*>(r.attempt.runtime.Adapter.get());
  ASSERT_NE(rt, nullptr);
  // The release is installed under the data folder, in a directory named for the native
  // architecture, at release b11457.
  EXPECT_EQ(rt->RuntimeRoot,
            b.data_dir + "/" + adapters::llamaRuntimeDirName(adapters::nativeArchitecture()) + "/b11457");
  EXPECT_EQ(base::Text(adapters::VerifyLlamaRuntime(rt->RuntimeRoot)), "");
  EXPECT_EQ(base::Text(rt->Supervisor.Manifest.Verify(b.ModelDir(digest), digest)), "");
  EXPECT_TRUE(rt->Healthy(b.client));
  auto served = rt->ModelDigest(b.client, r.attempt.runtime.Model);
  // On error, the error text is compared instead, so a failure shows its cause.
  EXPECT_EQ(served.ok() ? *served : base::Text(served.error()), digest);
  auto owner = adapters::ReadRuntimeOwnership(b.state_path + ".runtime-owner.json");
  ASSERT_TRUE(owner.ok()) << base::Text(owner.error());
  EXPECT_EQ(owner->State, "running");
  EXPECT_EQ(owner->Device, AgentBench::kDevice);
  EXPECT_EQ(owner->Plan, hash);
  auto record = base::json::ParseExact(ReadAll(b.home() + "/fake-record.json"));
  ASSERT_TRUE(record.ok());
  // The fake llama-server's record gives the runtime's pid and the arguments it was started with.
  const pid_t runtime_pid = (*record)["pid"].get<pid_t>();
  const auto args = (*record)["args"].get<std::vector<std::string>>();
  // The plan's context limit must reach the runtime's command line.
  EXPECT_THAT(args, ::testing::Contains(std::to_string(rt->Supervisor.ContextLimit)));
  // On a CPU-only install, -ngl must be followed by 0, so no model layers are placed on a GPU.
  if (rt->CPUOnly) {
    auto ngl = std::find(args.begin(), args.end(), "-ngl");
    ASSERT_NE(ngl, args.end());
    EXPECT_EQ(*(ngl + 1), "0");
  }

  // Serving over: stopped with proof, and its end confirmed with the service.
  EXPECT_EQ(base::Text(endServiceAttempt(base::Context::Background(), b.device(), b.state_path,
                                               serviceStatusWriter(b.state_path), r.config, r.attempt)),
            "");
  // Stopping with proof ends the runtime process itself, not only the adapter's view of it.
  EXPECT_TRUE(ProcessGone(runtime_pid));
  // "completion_unknown" follows because a llama.cpp plan always settles ownership with the
  // service after stopping.
  EXPECT_THAT(status.words(), ElementsAre(kPreparing, kUnknown));
  EXPECT_FALSE(Exists(b.state_path + ".runtime-owner.json"));
  // Settling the ownership record sends exactly one reconciliation.
  EXPECT_EQ(b.Reconciliations(), 1u);
  // The runtime's exit report shows a clean exit code of 0.
  EXPECT_THAT(ReadAll(b.state_path + ".runtime-exit.json"), ::testing::HasSubstr(R"("exit_code":0)"));
}

TEST(PreparationEndToEnd, EachFailureClass) {
  const std::string digest = deviceagent_test::NativePlan()["model_identity"]["digest"];
  const std::string arch = adapters::nativeArchitecture();
  // The memory the native plan's model needs at its context limit. Used as the pre-check budget,
  // it passes the pre-check, while the 8 GiB measured figure still falls short at start-up.
  const int64_t need = *adapters::LlamaModelMemoryRequired(deviceagent_test::NativePlan()["model_identity"]["runtime_model"],
                                                          deviceagent_test::NativePlan()["context_limit"]);
  // Each case gives the expected outcome text, failure record, status words, report phases,
  // attempt count and reconciliation count.
  struct Case {
    std::string name;
    std::function<void(AgentBench&)> setup;
    std::string memory = GiB(32);              // this machine's memory figure
    std::function<int64_t()> precheck_budget;  // the pre-check's budget; null: the measured one
    std::string outcome;
    std::string record;  // "<stage> <code>", or "" for none
    std::vector<std::string> words;
    std::vector<std::string> reports;  // phases
    int attempts;
    size_t reconciliations;
  } cases[] = {
      {"plan for the other architecture",
       [&](AgentBench& b) {
         // Targets whichever architecture is not native, so mapping refuses it at stage
         // "configuration": nothing is written and no attempt is counted.
         b.SetApproved(b.Plan(deviceagent_test::LlamaPlan(adapters::kQwen3CoderModel, 8192,
                                                          arch == "amd64" ? "arm64" : "amd64")),
                       "prepared");
       },
       GiB(32), nullptr, "this device requires its own approved architecture-specific runtime plan",
       "configuration preparation_failed", {}, {}, 0, 0},
      {"memory refused before anything is downloaded", nullptr, GiB(8), nullptr,
       "current memory cannot fit approved llama.cpp context; refresh capacity before retry",
       "capacity insufficient_startup_memory", {kMemory}, {}, 0, 0},
      {"memory short once downloaded", nullptr, GiB(8), [need] { return need; },
       "current memory cannot fit approved llama.cpp context; refresh capacity before retry",
       "startup insufficient_startup_memory", {kPreparing, kUnknown, kMemory}, {}, 0, 0},
      {"runtime exits during start-up", [](AgentBench& b) { Script(b, {{"faults", {{"crash_at_start", true}}}}); },
       GiB(32), nullptr, "verified runtime exited during startup", "startup runtime_exited_before_ready",
       {kPreparing, kFailed, kUnknown}, {"failed"}, 1, 1},
      {"tampered model file already in place",
       [&](AgentBench& b) {
         auto release = approvedRelease(deviceagent_test::NativePlan()["model_identity"]["runtime_model"].get<std::string>());
         const auto& f = release->Manifest.Files.at(0);
         // A read-only model file of the manifest's size that starts with "GGUF" but whose content
         // differs, so verification fails; "*" accepts any error text.
         deviceagent_test::WriteFile(b.ModelDir(digest) + "/" + f.Path, "GGUF" + std::string(f.Size - 4, 'x'), 0400);
       },
       GiB(32), nullptr, "*", "startup preparation_failed", {kPreparing, kFailed, kUnknown}, {"failed"}, 1, 0},
      {"an earlier run's runtime not yet settled",
       [](AgentBench& b) {
         // A stopped ownership record from another plan, with pid 4242, is already present, so the
         // launch is refused at start-up.
         ASSERT_FALSE(adapters::writeRuntimeOwnership(
             b.state_path + ".runtime-owner.json", true,
             {AgentBench::kDevice, std::string(64, 'e'), std::string(64, 'f'), "stopped", 4242}));
       },
       GiB(32), nullptr, "could not start verified runtime", "startup runtime_launch_failed",
       {kPreparing, kFailed, kUnknown}, {"failed"}, 1, 1},
      {"activation refused", [](AgentBench& b) { b.SetReportStatus(409); }, GiB(32), nullptr,
       "installation approval changed", "activation activation_rejected", {kPreparing, kFailed, kUnknown},
       {"activate", "failed"}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench per case keeps files, records and reports from leaking between cases.
    AgentBench b;
    ScopedEnv memory(kTestMemoryVariable, c.memory.c_str());
    StatusWords status(b.state_path);
    b.SetApproved(b.Plan(deviceagent_test::NativePlan()), "prepared");
    if (c.setup) c.setup(b);
    // A null precheck_budget falls back to the measured budget.
    AttemptRun r = Prepare(b, base::Context::Background(), c.precheck_budget ? c.precheck_budget : llamaAvailableBudget);
    if (c.outcome == "*") {
      EXPECT_NE(base::Text(r.attempt.outcome), "");
    } else {
      EXPECT_EQ(base::Text(r.attempt.outcome), c.outcome);
    }
    // Ending must succeed in every case, including those where no preparation ran and ending does
    // nothing.
    EXPECT_EQ(base::Text(endServiceAttempt(base::Context::Background(), b.device(), b.state_path,
                                               serviceStatusWriter(b.state_path), r.config, r.attempt)),
              "");
    EXPECT_EQ(status.words(), c.words);
    std::vector<std::string> phases;
    // The phase is the first word of each report, so "activate <hash> <digest>" counts as
    // "activate".
    for (const auto& report : b.Reports()) phases.push_back(report.substr(0, report.find(' ')));
    EXPECT_EQ(phases, c.reports);
    EXPECT_EQ(r.attempts[r.config.PlanHash], c.attempts);
    EXPECT_EQ(b.Reconciliations(), c.reconciliations);
    // A missing failure record counts as an empty one, which the cases without a record expect.
    const std::string record = Exists(b.state_path + ".preparation-failure.json")
                                   ? ReadAll(b.state_path + ".preparation-failure.json")
                                   : "";
    if (c.record.empty()) {
      EXPECT_EQ(record, "");
    } else {
      auto v = base::json::ParseExact(record);
      ASSERT_TRUE(v.ok()) << record;
      EXPECT_EQ((*v)["stage"].get<std::string>() + " " + (*v)["code"].get<std::string>(), c.record);
      EXPECT_EQ((*v)["plan_hash"], r.config.PlanHash);
    }
    // Nothing owned is left behind.
    EXPECT_FALSE(Exists(b.state_path + ".runtime-owner.json"));
    EXPECT_FALSE(Exists(b.data_dir + "/runtime-owner.json"));
  }
}

TEST(PreparationEndToEnd, CancelledWhileTheRuntimeStarts) {
  AgentBench b;
  ScopedEnv memory(kTestMemoryVariable, GiB(32).c_str());
  StatusWords status(b.state_path);
  Script(b, {{"faults", {{"never_ready", true}}}, {"record", b.home() + "/fake-record.json"}});
  b.SetApproved(b.Plan(deviceagent_test::NativePlan()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels once the fake server has written its record, which means the runtime process exists
  // but never becomes ready.
  std::thread canceller([&, cancel = cancel] {
    deviceagent_test::WaitUntil([&] { return Exists(b.home() + "/fake-record.json"); });
    cancel();
  });
  AttemptRun r = Prepare(b, ctx);
  canceller.join();
  // The cancellation surfaces as the context's own error text.
  EXPECT_EQ(base::Text(r.attempt.outcome), "context canceled");
  EXPECT_THAT(ReadAll(b.state_path + ".preparation-failure.json"),
              ::testing::HasSubstr(R"("code":"preparation_cancelled")"));
  // Ending with the already cancelled context must still stop the runtime and succeed.
  EXPECT_EQ(base::Text(endServiceAttempt(ctx, b.device(), b.state_path, serviceStatusWriter(b.state_path), r.config, r.attempt)), "");
  EXPECT_THAT(status.words(), ElementsAre(kPreparing, kFailed, kUnknown));
  auto record = base::json::ParseExact(ReadAll(b.home() + "/fake-record.json"));
  ASSERT_TRUE(record.ok());
  EXPECT_TRUE(ProcessGone((*record)["pid"].get<pid_t>()));
  EXPECT_FALSE(Exists(b.state_path + ".runtime-owner.json"));
  // No installation state: no report either way.
  EXPECT_THAT(b.Reports(), IsEmpty());
}

}  // namespace
}  // namespace deviceagent

namespace deviceagent {
namespace {

// The foreground agent's preparation: no pre-check, watcher or record, and
// the ownership record in the per-user folder where the mapping put it.
TEST(ForegroundPreparation, PreparesTheApprovedPlan) {
  AgentBench b;
  ScopedEnv memory(kTestMemoryVariable, GiB(32).c_str());
  b.SetApproved(b.Plan(deviceagent_test::NativePlan()), "prepared");
  auto r = prepareApprovedRuntime(base::Context::Background(), b.device(), b.key);
  ASSERT_TRUE(r.ok()) << base::Text(r.error());
  EXPECT_TRUE(r->Adapter->Healthy(b.client));
  // The foreground mapping puts the record in the data folder, not beside the state path.
  auto owner = adapters::ReadRuntimeOwnership(b.data_dir + "/runtime-owner.json");
  ASSERT_TRUE(owner.ok()) << base::Text(owner.error());
  EXPECT_EQ(owner->State, "running");
  EXPECT_THAT(b.Reports(), IsEmpty());
  EXPECT_FALSE(Exists(b.state_path + ".preparation-failure.json"));
  auto* stopper = adapters::Find<adapters::RuntimeStopper>(r->Adapter.get());
  ASSERT_NE(stopper, nullptr);
  // Without endServiceAttempt, the caller stops the runtime directly through its stopper.
  EXPECT_EQ(base::Text(stopper->Stop()), "");

  // Its failures come back unchanged.
  b.SetApproved(std::nullopt);
  EXPECT_NE(base::Text(prepareApprovedRuntime(base::Context::Background(), b.device(), b.key).error()), "");
  // A vLLM plan is refused with this package's exact llama.cpp-only message.
  b.SetApproved(b.Plan(Value{{"runtime", "vllm"}, {"runtime_version", "0.30.0-metal"}}));
  EXPECT_EQ(base::Text(prepareApprovedRuntime(base::Context::Background(), b.device(), b.key).error()),
            "this Agent package supports llama.cpp only; vLLM requires a separately qualified package");
}

}  // namespace
}  // namespace deviceagent
