// The agent killed with SIGKILL during preparation, during staging and while
// serving, then started again: nothing is lost or left half-written, the
// guardian has torn the runtime down, and the start-up recovery settles what
// the killed agent owned. A stand-in agent process (this program) drives the
// agent's own functions, so that it can be killed at those moments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "adapters/ownership.h"
#include "base/process.h"
#include "device-agent/llama_plan.h"
#include "device-agent/service_tests/stand_in_agent.h"
#include "device-agent/status.h"
#include "device-agent/tests/agent_bench.h"
#include "product/service_status.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using deviceagent_test::AgentBench;
using deviceagent_test::Exists;
using deviceagent_test::Listing;
using deviceagent_test::ReadAll;

std::string SelfPath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) std::abort();
  buf.resize(static_cast<size_t>(n));
  return buf;
}

class CrashBench : public AgentBench {
 public:
  CrashBench() {
    if (agent::saveState(state_path, state)) std::abort();
    deviceagent_test::WriteFile(home() + "/fake-llama-server.json",
                                *base::json::Write(Value{{"record", home() + "/fake-record.json"}}));
  }
  ~CrashBench() {
    if (agent_) agent_->Signal(SIGKILL);
  }

  // own_stderr: the child writes to ours instead of a pipe of its own.
  base::ProcessSpec Spec(const std::string& mode, bool own_stderr = true) const {
    base::ProcessSpec spec;
    spec.path = SelfPath();
    spec.args = {deviceagent_test::kStandInAgent, mode, api(), state_path, key};
    std::vector<std::string> env = {"HOME=" + home(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                    std::string(kTestMemoryVariable) + "=" + std::to_string(int64_t{32} << 30)};
    for (const auto& [k, v] : sim.ChildEnv()) env.push_back(k + "=" + v);
    spec.env = env;
    if (own_stderr) spec.extra_fds = {{2, STDERR_FILENO}};
    return spec;
  }
  void Start(const std::string& mode) {
    auto p = base::Process::Start(Spec(mode));
    if (!p.ok()) std::abort();
    agent_ = std::move(*p);
  }
  // SIGKILL, and the agent's end.
  void Kill() {
    agent_->Signal(SIGKILL);
    EXPECT_EQ(agent_->Wait(base::Context::Background()), -1);
    agent_.reset();
  }
  // The start-up recovery of a new agent, run to its end.
  base::RunResult Recover() {
    auto r = base::RunProcess(base::Context::Background(), Spec("recover", false));
    if (!r.ok()) std::abort();
    return *r;
  }

  // Bytes of the model's partial download received so far.
  int64_t PartialBytes() const {
    auto release = approvedRelease(deviceagent_test::NativePlan()["model_identity"]["runtime_model"].get<std::string>());
    struct stat st {};
    const std::string digest = deviceagent_test::NativePlan()["model_identity"]["digest"];
    const std::string partial = ModelDir(digest) + ".partial-" + release->Manifest.Files.at(0).SHA256;
    return ::stat(partial.c_str(), &st) == 0 ? st.st_size : 0;
  }

  std::string Status() const {
    auto record = product::DecodeServiceStatus(ReadAll(state_path + ".status"));
    return record.ok() ? record->Status : "<no whole record>";
  }
  pid_t RuntimePID() const {
    auto v = base::json::ParseExact(ReadAll(home() + "/fake-record.json"));
    return v.ok() ? (*v)["pid"].get<pid_t>() : 0;
  }

  // Every record beside the state path is whole, and no temporary copy of
  // one is left in the folder.
  void ExpectNothingHalfWritten() const {
    for (const auto& name : Listing(data_dir)) {
      SCOPED_TRACE(name);
      if (name == "models" || name.rfind("runtime-llamacpp", 0) == 0) continue;
      EXPECT_EQ(name.rfind("state.json", 0), 0u) << "a stray file";
      if (name == "state.json.status" || (name.size() > 5 && name.substr(name.size() - 5) == ".json")) {
        EXPECT_TRUE(base::json::ParseExact(ReadAll(data_dir + "/" + name)).ok()) << ReadAll(data_dir + "/" + name);
      }
    }
    for (const auto& name : Listing(data_dir + "/models")) {
      EXPECT_TRUE(name.size() == 64 || name.find(".partial-") == 64 || name == std::string(name.substr(0, 64)) + ".templates")
          << name;
    }
  }

 private:
  std::unique_ptr<base::Process> agent_;
};

template <class F>
bool WaitFor(F done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool ProcessGone(pid_t pid) {
  return WaitFor([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, 20s);
}

std::string NativeDigest() { return deviceagent_test::NativePlan()["model_identity"]["digest"]; }

// The reconciliation the service received, as "plan instance".
std::vector<std::string> Confirmations(const AgentBench& b) {
  std::vector<std::string> out;
  for (const auto& r : b.sim.RequestsTo(testing_support::DevicePathRegex(AgentBench::kDevice, "/reconciliation"))) {
    auto v = base::json::ParseExact(r.body);
    if (v.ok()) out.push_back((*v)["plan_hash"].get<std::string>() + " " + (*v)["runtime_instance"].get<std::string>());
  }
  return out;
}

TEST(CrashRecovery, KilledWhileTheRuntimeStarts) {
  CrashBench b;
  deviceagent_test::WriteFile(
      b.home() + "/fake-llama-server.json",
      *base::json::Write(Value{{"record", b.home() + "/fake-record.json"}, {"faults", {{"never_ready", true}}}}));
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetApproved(plan);
  b.Start("serve");
  const std::string owner = b.state_path + ".runtime-owner.json";
  ASSERT_TRUE(WaitFor([&] { return b.RuntimePID() > 0 && Exists(owner); }));
  auto running = adapters::ReadRuntimeOwnership(owner);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->State, "running");
  b.Kill();

  // The guardian saw the agent go and tore the runtime down.
  EXPECT_TRUE(ProcessGone(b.RuntimePID()));
  ASSERT_TRUE(WaitFor([&] {
    auto r = adapters::ReadRuntimeOwnership(owner);
    return r.ok() && r->State == "stopped";
  }));
  EXPECT_EQ(b.Status(), product::kStatusPreparingRuntime);
  b.ExpectNothingHalfWritten();

  // The next start confirms that end with the service and removes the evidence.
  auto r = b.Recover();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Confirmations(b), ::testing::ElementsAre(AgentBench::Hash(plan) + " " + running->Instance));
  EXPECT_FALSE(Exists(owner));
  EXPECT_EQ(b.Status(), product::kStatusCompletionUnknown);
  b.ExpectNothingHalfWritten();
}

TEST(CrashRecovery, KilledDuringTheDownloadThenWhileServing) {
  CrashBench b;
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetApproved(plan);
  b.downloads.Close();
  b.Start("serve");
  ASSERT_TRUE(WaitFor([&] { return b.PartialBytes() > 0; }));
  b.Kill();
  b.downloads.Open();
  // Half a model file: kept as a partial download, never as the model file.
  const std::string dir = b.ModelDir(NativeDigest());
  EXPECT_TRUE(Listing(dir).empty());
  b.ExpectNothingHalfWritten();

  // Started again: it resumes the download and serves.
  b.Start("serve");
  ASSERT_TRUE(WaitFor([&] { return b.Status() == product::kStatusServing; }));
  bool resumed = false;
  for (const auto& r : b.sim.Requests()) resumed |= r.host == adapters::ModelHubHost() && !r.Header("Range").empty();
  EXPECT_TRUE(resumed);
  auto release = approvedRelease(deviceagent_test::NativePlan()["model_identity"]["runtime_model"].get<std::string>());
  EXPECT_EQ(base::Text(release->Manifest.Verify(dir, NativeDigest())), "");
  const pid_t runtime = b.RuntimePID();
  ASSERT_GT(runtime, 0);
  auto running = adapters::ReadRuntimeOwnership(b.state_path + ".runtime-owner.json");
  ASSERT_TRUE(running.ok());

  // Killed while serving: the runtime goes with it, and the next start settles it.
  b.Kill();
  EXPECT_TRUE(ProcessGone(runtime));
  auto r = b.Recover();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Confirmations(b), ::testing::ElementsAre(AgentBench::Hash(plan) + " " + running->Instance));
  EXPECT_FALSE(Exists(b.state_path + ".runtime-owner.json"));
  b.ExpectNothingHalfWritten();
}

TEST(CrashRecovery, UnconfirmedEndStopsTheNextStartForReview) {
  CrashBench b;
  b.SetApproved(b.Plan(deviceagent_test::NativePlan()));
  b.Start("serve");
  ASSERT_TRUE(WaitFor([&] { return b.Status() == product::kStatusServing; }));
  b.Kill();
  const std::string owner = b.state_path + ".runtime-owner.json";
  ASSERT_TRUE(WaitFor([&] {
    auto r = adapters::ReadRuntimeOwnership(owner);
    return r.ok() && r->State == "stopped";
  }));
  const std::string evidence = ReadAll(owner);
  // The service does not acknowledge: five attempts, then the start fails
  // and leaves the evidence as it was.
  b.SetReconciliationStatus(503);
  auto r = b.Recover();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("termination reconciliation not acknowledged"));
  EXPECT_EQ(Confirmations(b).size(), 5u);
  EXPECT_EQ(ReadAll(owner), evidence);
  EXPECT_EQ(b.Status(), product::kStatusCompletionUnknown);
  // Once the service answers, the next start settles it.
  b.SetReconciliationStatus(200);
  EXPECT_EQ(b.Recover().exit_code, 0);
  EXPECT_FALSE(Exists(owner));
}

TEST(CrashRecovery, KilledDuringStaging) {
  CrashBench b;
  const Value plan = b.Plan(deviceagent_test::NativePlan());
  b.SetPending(plan);
  b.downloads.Close();
  b.Start("stage");
  ASSERT_TRUE(WaitFor([&] { return b.PartialBytes() > 0; }));
  b.Kill();
  b.downloads.Open();
  EXPECT_EQ(b.Status(), product::kStatusPreparingReplacement);
  EXPECT_TRUE(Listing(b.ModelDir(NativeDigest())).empty());
  EXPECT_TRUE(b.Reports().empty());
  b.ExpectNothingHalfWritten();

  b.Start("stage");
  ASSERT_TRUE(WaitFor([&] { return !b.Reports().empty(); }));
  b.Kill();
  EXPECT_EQ(b.Reports().at(0), "prepared " + AgentBench::Hash(plan) + " " + NativeDigest());
  auto release = approvedRelease(deviceagent_test::NativePlan()["model_identity"]["runtime_model"].get<std::string>());
  EXPECT_EQ(base::Text(release->Manifest.Verify(b.ModelDir(NativeDigest()), NativeDigest())), "");
  b.ExpectNothingHalfWritten();
}

}  // namespace
}  // namespace deviceagent
