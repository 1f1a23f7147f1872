/*
 * Tests staging of a pending installation plan: fetching and verifying its model files without
 * installing or starting a runtime, then reporting the plan prepared to the device service. Each
 * test builds an AgentBench with a simulated service, hub and data directory, sets or clears the
 * pending plan, and calls preparePendingArtifactsWith through Stage, then checks the returned
 * text, the recorded reports and the status file. A stagedFiles value carries one staging's result
 * into the next, so files left untouched are not fetched again. monitorPreparationWith repeats
 * staging in rounds and doubles its wait after failures, and activatePreparedRuntime reports
 * activation or failure.
 */
#include "device-agent/staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <future>
#include <thread>

#include "adapters/llama_models.h"
#include "adapters/managed_vllm.h"
#include "device-agent/status.h"
#include "device-agent/tests/agent_bench.h"
#include "device-agent/tests/service_fixture.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using deviceagent_test::AgentBench;
using deviceagent_test::Exists;
using deviceagent_test::Listing;
using deviceagent_test::ReadAll;
using deviceagent_test::WaitUntil;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Short rhythms, so that the watcher's and the monitor's decisions show
// within a test.
stagingOptions Quick() {
  // A 100 ms approval check and monitor waits from 50 ms up to 400 ms let several rounds happen
  // within a test.
  stagingOptions t;
  t.approval_interval = 100ms;
  t.monitor_wait = 50ms;
  t.monitor_max_wait = 400ms;
  return t;
}

// Text for a download that was cut off, returned whether the approval was withdrawn or the time
// limit passed.
const std::string kInterrupted = "artifact preparation interrupted; resume is available";

std::string NativeDigest() { return deviceagent_test::NativePlan()["model_identity"]["digest"]; }

// With an empty state path no status writer is passed, so nothing is written; otherwise the writer
// lives only for this call. A non-null last is read and updated by the staging.
base::Error Stage(AgentBench& b, const std::string& state_path = "", const stagingOptions& t = Quick(),
                  stagedFiles* last = nullptr, const base::ContextPtr& ctx = base::Context::Background()) {
  if (state_path.empty()) return preparePendingArtifactsWith(ctx, b.device(), b.key, nullptr, t, last);
  const serviceStatusWriter status(state_path);
  return preparePendingArtifactsWith(ctx, b.device(), b.key, &status, t, last);
}

// With nothing pending, staging fetches the installation once and stops: no report, no status
// file, no hub traffic.
TEST(Staging, NothingPending) {
  AgentBench b;
  const serviceStatusWriter status(b.state_path);
  b.SetPending(std::nullopt);
  EXPECT_EQ(base::Text(preparePendingArtifacts(base::Context::Background(), b.device(), b.key, &status)),
            "");
  EXPECT_EQ(b.InstallationFetches(), 1u);
  EXPECT_TRUE(b.Reports().empty());
  EXPECT_FALSE(Exists(b.state_path + ".status"));
  EXPECT_EQ(b.HubRequests(), 0u);
}

// Each refused plan fails before any download, report or status write.
TEST(Staging, PlansThatCannotBeStaged) {
  const std::string digest = "sha256:" + std::string(64, '1');
  auto plan = [&](const std::string& runtime, const std::string& version) {
    Value p = Value::object();
    p["runtime"] = runtime;
    // An empty version leaves the key out altogether.
    if (!version.empty()) p["runtime_version"] = version;
    p["model_identity"] = {{"runtime_model", "qwen3:4b-instruct-2507"}, {"digest", digest}};
    return p;
  };
  // Whichever of amd64 and arm64 is not native gives the plan for the other architecture.
  const std::string arch = adapters::nativeArchitecture();
  struct Case {
    std::string name;
    Value members;
    std::string want;
  } cases[] = {
      {"Mac vLLM package", plan("vllm", "0.30.0-metal"),
       "this Agent package supports llama.cpp only; vLLM requires a separately qualified package"},
      {"running vLLM server", plan("vllm", "0.11.0"), "unsupported installation runtime"},
      {"Ollama", plan("ollama", ""), "unsupported installation runtime"},
      {"llama.cpp plan for the other architecture",
       deviceagent_test::LlamaPlan(adapters::kQwen3CoderModel, 8192, arch == "amd64" ? "arm64" : "amd64"),
       "this device requires its own approved architecture-specific runtime plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBench b;
    b.SetPending(b.Plan(c.members));
    EXPECT_EQ(base::Text(Stage(b, b.state_path)), c.want);
    EXPECT_TRUE(b.Reports().empty());
    EXPECT_FALSE(Exists(b.state_path + ".status"));
    EXPECT_EQ(b.HubRequests(), 0u);
  }
}

// The report names the plan's hash and the model digest, and the status file shows the preparing
// state.
TEST(Staging, StagesThePendingPlanAndReportsItPrepared) {
  AgentBench b;
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetPending(plan);
  EXPECT_EQ(base::Text(Stage(b, b.state_path)), "");
  EXPECT_THAT(b.Reports(), ElementsAre("prepared " + AgentBench::Hash(plan) + " " + NativeDigest()));
  EXPECT_THAT(ReadAll(b.state_path + ".status"), HasSubstr(R"("status":"preparing_replacement_artifacts")"));
  // The model files are in place and verified; no runtime was installed or started.
  auto release = approvedRelease(deviceagent_test::NativePlan()["model_identity"]["runtime_model"].get<std::string>());
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(base::Text(release->Manifest.Verify(b.ModelDir(NativeDigest()), NativeDigest())), "");
  EXPECT_FALSE(Exists(b.data_dir + "/" + adapters::llamaRuntimeDirName(adapters::nativeArchitecture())));
  EXPECT_FALSE(Exists(b.data_dir + "/runtime-owner.json"));
}

TEST(Staging, WithdrawnApprovalStopsTheDownload) {
  AgentBench b;
  b.SetPending(b.Plan(deviceagent_test::NativePlan()));
  // Closing the download gate stalls every download, so the staging is still running when the
  // approval is withdrawn.
  b.downloads.Close();
  auto staging = std::async(std::launch::async, [&] { return Stage(b); });
  ASSERT_TRUE(WaitUntil([&] { return b.downloads_started.load() > 0; }, 120s)) << "no download started";
  // The approval check, run every 100 ms, sees the withdrawal and cuts the stalled download off.
  b.SetPending(std::nullopt);
  ASSERT_EQ(staging.wait_for(120s), std::future_status::ready);
  // The download's own word for a cut-off transfer.
  EXPECT_EQ(base::Text(staging.get()), kInterrupted);
  EXPECT_TRUE(b.Reports().empty());
}

TEST(Staging, ApprovalChangedAfterTheDownloads) {
  AgentBench b;
  b.SetPending(b.Plan(deviceagent_test::NativePlan()));
  stagingOptions slow_watch = Quick();
  // With an hour between checks, only the check after the downloads can see the change.
  slow_watch.approval_interval = 1h;  // only the final check sees it
  Value other = deviceagent_test::NativePlan();
  other["timeout_seconds"] = 300;
  // The hook runs once the model has been served, so the plan changes after its files arrived.
  b.OnModelServed([&] { b.SetPending(b.Plan(other)); });
  EXPECT_EQ(base::Text(Stage(b, "", slow_watch)), "installation approval changed");
  EXPECT_TRUE(b.Reports().empty());
  // Pending plan gone altogether: the same.
  b.OnModelServed(nullptr);
  b.SetPending(std::nullopt);
  b.SetPending(b.Plan(deviceagent_test::NativePlan()));
  b.OnModelServed([&] { b.SetInstallationStatus(503); });
  // Removing the staged files forces a fresh download, so the hook fires again and the 503 comes
  // after it.
  std::filesystem::remove_all(b.ModelDir(NativeDigest()));
  EXPECT_EQ(base::Text(Stage(b, "", slow_watch)), "installation approval changed");
  EXPECT_TRUE(b.Reports().empty());
}

// The limit is measured on a manual clock, and advancing it by exactly the limit while the
// download is stalled ends the staging.
TEST(Staging, StagingThatOutlastsItsLimitFails) {
  AgentBench b;
  b.SetPending(b.Plan(deviceagent_test::NativePlan()));
  b.downloads.Close();
  // The limit counts on the test's clock: the runtime's archive and the
  // signature checks take what they take, and the limit passes once the
  // model's download, which the gate stalls, has started.
  auto clock = std::make_shared<base::ManualClock>();
  // The context carries the test's clock, so the staging's limit follows Advance rather than real
  // time.
  auto [ctx, cancel] = base::Context::WithClock(base::Context::Background(), clock);
  stagingOptions t = Quick();
  t.limit = 10min;
  auto staging = std::async(std::launch::async, [&, ctx = ctx] { return Stage(b, "", t, nullptr, ctx); });
  testing_support::OpenOnExit open{b.downloads};  // a failed check below leaves no stalled staging
  ASSERT_TRUE(WaitUntil([&] { return b.downloads_started.load() > 0; }, 120s)) << "no download started";
  clock->Advance(10min);
  ASSERT_EQ(staging.wait_for(120s), std::future_status::ready) << "the staging's end at its limit";
  EXPECT_EQ(base::Text(staging.get()), kInterrupted);
  EXPECT_TRUE(b.Reports().empty());
}

// A 409 on the report turns into the approval-changed text; the report was still sent once.
TEST(Staging, RefusedReportIsTheResult) {
  AgentBench b;
  b.SetPending(b.Plan(deviceagent_test::NativePlan()));
  b.SetReportStatus(409);
  EXPECT_EQ(base::Text(Stage(b)), "installation approval changed");
  EXPECT_EQ(b.Reports().size(), 1u);
}

// Flipping one bit in a staged file makes its next verification fail; no new report is sent, and
// the remembered plan hash is cleared.
TEST(Staging, TamperedStagedFileIsNeverReported) {
  AgentBench b;
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetPending(plan);
  stagedFiles last;
  ASSERT_EQ(base::Text(Stage(b, "", Quick(), &last)), "");
  ASSERT_EQ(last.plan_hash, AgentBench::Hash(plan));
  const std::string dir = b.ModelDir(NativeDigest());
  const std::string file = dir + "/" + Listing(dir).at(0);
  ::chmod(file.c_str(), 0600);
  {
    std::string bytes = ReadAll(file);
    bytes[bytes.size() / 2] ^= 1;
    deviceagent_test::WriteFile(file, bytes, 0400);
  }
  base::Error err = Stage(b, "", Quick(), &last);
  EXPECT_NE(base::Text(err), "");
  EXPECT_EQ(b.Reports().size(), 1u);
  EXPECT_EQ(last.plan_hash, "");
  // Every later staging still verifies it.
  EXPECT_NE(base::Text(Stage(b, "", Quick(), &last)), "");
  EXPECT_EQ(b.Reports().size(), 1u);
}

TEST(Staging, UntouchedStagedFilesAreNotReadAgain) {
  AgentBench b;
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetPending(plan);
  int fetches = 0;
  stagingOptions o = Quick();
  // Counts the fetches of installation artifacts while still doing the real fetch.
  o.fetch = [&](const base::ContextPtr& ctx, const preparedRuntime& rt) {
    ++fetches;
    return fetchInstallationArtifacts(ctx, rt);
  };
  stagedFiles last;
  ASSERT_EQ(base::Text(Stage(b, "", o, &last)), "");
  ASSERT_EQ(base::Text(Stage(b, "", o, &last)), "");
  // The second staging, given the first one's memory, skips the fetch, but each of the three
  // stagings still sends its report.
  EXPECT_EQ(fetches, 1);
  // Without that memory every staging reads the files again.
  ASSERT_EQ(base::Text(Stage(b, "", o, nullptr)), "");
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(b.Reports().size(), 3u);

  const std::string dir = b.ModelDir(NativeDigest());
  const std::string file = dir + "/" + Listing(dir).at(0);
  struct Case {
    std::string name;
    std::function<void()> touch;
  } cases[] = {
      {"file's times changed", [&] {
         // Access time becomes now and the modification time one second after the epoch, so the
         // file's times no longer match those remembered.
         struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
      {"file's mode changed", [&] { ASSERT_EQ(::chmod(file.c_str(), 0400), 0); }},
      {"entry added to the folder and taken away", [&] {
         deviceagent_test::WriteFile(dir + "/extra", "x");
         ASSERT_EQ(::unlink((dir + "/extra").c_str()), 0);
       }},
      {"file replaced by a copy", [&] {
         const std::string bytes = ReadAll(file);
         ASSERT_EQ(::unlink(file.c_str()), 0);
         deviceagent_test::WriteFile(file, bytes, 0400);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = fetches;
    c.touch();
    EXPECT_EQ(base::Text(Stage(b, "", o, &last)), "");
    // Each touch costs one fetch, and the staging after it is again skipped.
    EXPECT_EQ(fetches, before + 1);
    EXPECT_EQ(base::Text(Stage(b, "", o, &last)), "");
    EXPECT_EQ(fetches, before + 1);
  }
  // Another pending plan over the same files is staged in full.
  Value other = deviceagent_test::NativePlan();
  other["timeout_seconds"] = 300;
  // Another plan hash, so the remembered staging does not apply even though the files are the
  // same.
  b.SetPending(b.Plan(other));
  const int before = fetches;
  EXPECT_EQ(base::Text(Stage(b, "", o, &last)), "");
  EXPECT_EQ(fetches, before + 1);
  // A failed round forgets what was staged.
  b.SetReportStatus(409);
  // The refused report fails the round; the next round fetches again even though the files were
  // untouched.
  EXPECT_NE(base::Text(Stage(b, "", o, &last)), "");
  b.SetReportStatus(200);
  EXPECT_EQ(base::Text(Stage(b, "", o, &last)), "");
  EXPECT_EQ(fetches, before + 2);
}

// Wait after each round, traced: round 1 succeeds, 5 ms; rounds 2 to 6 fail, 10, 20, 40, then 80
// capped to 50, and 50; round 7 succeeds, back to 5 ms.
TEST(StagingMonitor, WaitsDoubleAfterFailuresUpToTheLimit) {
  AgentBench b;
  b.SetPending(std::nullopt);
  stagingOptions t = Quick();
  t.monitor_wait = 5ms;
  t.monitor_max_wait = 50ms;
  // Round outcomes: ok, then five failures, then ok again.
  const std::vector<int> answers = {200, 503, 503, 503, 503, 503, 200};
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  std::promise<void> done;
  t.on_wait = [&](std::chrono::nanoseconds w) {
    std::lock_guard<std::mutex> l(mu);
    waits.push_back(w);
    // Each wait sets the answer the following round will see, so the first round keeps the bench's
    // default answer.
    if (waits.size() < answers.size()) b.SetInstallationStatus(answers[waits.size()]);
    if (waits.size() == answers.size()) done.set_value();
  };
  auto stop = monitorPreparationWith(base::Context::Background(), b.device(), b.key, t);
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  stop();
  using std::chrono::milliseconds;
  std::lock_guard<std::mutex> l(mu);
  EXPECT_THAT(std::vector<std::chrono::nanoseconds>(waits.begin(), waits.begin() + 7),
              ElementsAre(milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(50),
                          milliseconds(50), milliseconds(5)));
}

// The monitor stages once and reports on every round without downloading again; it writes no
// status and stops all work once stop returns.
TEST(StagingMonitor, StagesBesideServingAndStopsWhenAsked) {
  AgentBench b;
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetPending(plan);
  auto stop = monitorPreparationWith(base::Context::Background(), b.device(), b.key, Quick());
  EXPECT_TRUE(WaitUntil([&] { return b.Reports().size() >= 3; }, 120s)) << "three reports";
  stop();
  const size_t fetches = b.InstallationFetches();
  // Staged once; reported again on every round without downloading again.
  auto reports = b.Reports();
  ASSERT_GE(reports.size(), 3u);
  for (const auto& r : reports) EXPECT_EQ(r, "prepared " + AgentBench::Hash(plan) + " " + NativeDigest());
  EXPECT_EQ(b.downloads_started.load(), 1);
  // No status is written by the monitor, and nothing runs after stop.
  EXPECT_FALSE(Exists(b.state_path + ".status"));
  // If the monitor had run on after stop, the fetch count would grow within 200 ms, since its wait
  // is at most 400 ms.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(b.InstallationFetches(), fetches);
}

TEST(StagingMonitor, StopWaitsForARunningStaging) {
  AgentBench b;
  b.SetPending(b.Plan(deviceagent_test::NativePlan()));
  // The closed gate stalls the download, so stop comes while the staging is still running.
  b.downloads.Close();
  auto stop = monitorPreparationWith(base::Context::Background(), b.device(), b.key, Quick());
  EXPECT_TRUE(WaitUntil([&] { return b.downloads_started.load() > 0; }, 120s)) << "no download started";
  stop();
  // The download was cut off and nothing was reported.
  EXPECT_TRUE(b.Reports().empty());
}

// Only the prepared state reports. An activation then reports activate, and a refused one adds a
// failure report and returns the approval-changed text. A preparation error reports failed and is
// returned even when that report is refused. Other states report nothing and pass the error
// through.
TEST(Activation, Reports) {
  const std::string hash(64, 'a');
  const std::string digest = "sha256:" + std::string(64, 'b');
  const base::Error failed = base::NewError("verified runtime exited during startup");
  struct Case {
    std::string name;
    std::string installation_state;
    base::Error prep;
    int answer;
    std::string want;
    std::vector<std::string> reports;
  } cases[] = {
      {"prepared and activated", "prepared", nullptr, 200, "", {"activate " + hash + " " + digest}},
      {"prepared, activation refused", "prepared", nullptr, 409, "installation approval changed",
       {"activate " + hash + " " + digest, "failed " + hash + " "}},
      {"prepared, preparation failed", "prepared", failed, 200, base::Text(failed), {"failed " + hash + " "}},
      {"failure report refused too", "prepared", failed, 500, base::Text(failed), {"failed " + hash + " "}},
      {"not an installation", "", nullptr, 200, "", {}},
      {"not an installation, failed", "", failed, 200, base::Text(failed), {}},
      {"another installation state", "activated", nullptr, 200, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBench b;
    b.SetReportStatus(c.answer);
    // The served configuration supplies the installation state and the plan hash that the reports
    // name.
    agent::Configuration served;
    served.InstallationState = c.installation_state;
    served.PlanHash = hash;
    EXPECT_EQ(base::Text(activatePreparedRuntime(base::Context::Background(), b.device(), digest, served, c.prep)),
              c.want);
    EXPECT_EQ(b.Reports(), c.reports);
  }
}

}  // namespace
}  // namespace deviceagent
