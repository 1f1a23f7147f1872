#include "adapters/managed_vllm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "adapters/guard_tests/guard_test_util.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/system/process.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
using namespace guard_test;
using adapters::ManagedVLLM;

const std::string kModel = "test-model:q4";
const std::string kWeights = "weights of the approved model";

std::string FakeLlamaServer() { return testing_support::BuildDir() + "/testing/llama_release/bin/llama-server"; }

// Collects the agent log's records.
class LogCapture : public base::LogSink {
 public:
  LogCapture() : old_(base::Logger::Default().sink()) {}
  ~LogCapture() override = default;
  base::Error Write(std::string_view record) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(record);
    return nullptr;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::shared_ptr<base::LogSink> old_;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// One supervised fake llama-server: the model folder, the fake's script in
// its HOME, the ownership record and the exit report, all in a private folder.
class Supervised {
 public:
  explicit Supervised(const std::string& script = "{}") {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "models");
    WriteText(dir_ / "models/model.gguf", kWeights, 0400);
    m.Root = dir_ / "models";
    m.Manifest.Files = {{"model.gguf", base::Sha256Hex(kWeights), static_cast<int64_t>(kWeights.size())}};
    digest_ = *m.Manifest.Digest();
    m.RequireGuardian = true;
    m.OwnerRecordPath = record();
    m.OwnerDevice = "device-1";
    m.OwnerPlan = Hex64('a');
    m.ExitReportPath = dir_ / "state.json.exit";
    Script(script);
  }
  ~Supervised() {
    // Whatever a failing test left: the runtime and the fake's forked child.
    KillGroup(static_cast<pid_t>(FakeField("pid")));
    KillGroup(static_cast<pid_t>(FakeField("child_pid")));
  }

  // The fake's script; the record of what it saw is always asked for.
  void Script(const std::string& json) {
    auto v = base::json::ParseExact(json);
    ASSERT_TRUE(v.ok());
    (*v)["record"] = dir_ / "fake.json";
    WriteText(dir_ / "home/fake-llama-server.json", v->dump());
  }

  base::Error Start(const base::ContextPtr& ctx = base::Context::Background(), const std::string& program = "") {
    auto port = m.prepareModel(ctx, kModel, digest_);
    if (!port.ok()) return port.error();
    port_ = *port;
    base::ProcessSpec cmd{.path = program.empty() ? FakeLlamaServer() : program,
                          .args = {"--host", "127.0.0.1", "--port", std::to_string(*port)},
                          .env = std::vector<std::string>{"HOME=" + (dir_ / "home"), "PATH=/usr/bin:/bin"}};
    m.setProcess(cmd, ctx);
    return m.startVerifiedProcess(ctx, client);
  }

  // A field of the fake's own record ({"pid","child_pid",...}); 0 before it listened.
  int64_t FakeField(const std::string& key) const {
    auto text = base::ReadFile(dir_ / "fake.json");
    if (!text.ok()) return 0;
    auto v = base::json::ParseExact(*text);
    int64_t out = 0;
    if (v.ok()) base::json::GetInt(*v, key.c_str(), out);
    return out;
  }
  std::string record() const { return dir_ / "state.json.runtime-owner.json"; }
  std::string report() const { return m.ExitReportPath; }
  const std::string& dir() const { return dir_.path(); }
  std::string path(const std::string& name) const { return dir_ / name; }
  int port() const { return port_; }
  const std::string& digest() const { return digest_; }

  ManagedVLLM m;
  base::HttpClient client{base::HttpClientOptions{.timeout = 2s}};

 private:
  TempDir dir_;
  std::string digest_;
  int port_ = 0;
};

// GET /health on the port from here, whoever answers.
int HealthStatus(int port) {
  base::HttpClient client(base::HttpClientOptions{.timeout = 2s});
  base::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  auto resp = client.Do(base::Context::Background(), req);
  return resp.ok() ? resp->status : 0;
}

// Proof that the run has ended: the record says "stopped" for this instance
// and nothing of the runtime's group is left.
void ExpectProvedStopped(const Supervised& s, pid_t runtime) {
  auto rec = adapters::ReadRuntimeOwnership(s.record());
  ASSERT_TRUE(rec.ok()) << base::Text(rec.error());
  EXPECT_EQ(rec->State, "stopped");
  EXPECT_EQ(rec->Instance, s.m.OwnedInstanceID());
  EXPECT_EQ(rec->PID, runtime);
  EXPECT_TRUE(GroupGone(runtime, 30s));
}

struct FaultCase {
  std::string name;
  std::string script;
  std::string start_error;  // "" when the start succeeds
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SupervisorFaults : public ::testing::TestWithParam<FaultCase> {};

// Every fault of the fake ends with the runtime's whole group gone and
// proof of it; only a runtime that is really ours becomes ready.
TEST_P(SupervisorFaults, EndsWithTheGroupGone) {
  const FaultCase& c = GetParam();
  Supervised s(c.script);
  // The limit ends the starts that never become ready; for the rest it is
  // far beyond a start (and the fake's delay) on a busy machine.
  s.m.readinessLimit = c.start_error == "verified runtime startup timed out" ? 2500ms : 120s;
  base::Error err = s.Start();
  EXPECT_EQ(base::Text(err), c.start_error);
  const pid_t runtime = static_cast<pid_t>(s.FakeField("pid"));
  const pid_t child = static_cast<pid_t>(s.FakeField("child_pid"));
  if (!err) {
    EXPECT_TRUE(s.m.Healthy(s.client));
    EXPECT_EQ(s.m.Endpoint(), "http://127.0.0.1:" + std::to_string(s.port()));
    EXPECT_EQ(s.m.Stop(), nullptr);
    EXPECT_FALSE(s.m.Healthy(s.client));
  } else {
    // Whatever ended the start, Stop still proves the end.
    EXPECT_EQ(s.m.Stop(), nullptr);
  }
  if (runtime > 0) ExpectProvedStopped(s, runtime);
  if (child > 0) {
    EXPECT_TRUE(ProcessGone(child, 30s)) << "the fake's child outlived the stop";
  }
  EXPECT_NE(HealthStatus(s.port()), 200) << "something still serves the port";
}

INSTANTIATE_TEST_SUITE_P(
    Fake, SupervisorFaults,
    ::testing::Values(
        FaultCase{"ready_after_a_delay", R"({"start_delay_ms":1500})", ""},
        FaultCase{"ignores_SIGTERM", R"({"faults":{"ignore_sigterm":true}})", ""},
        FaultCase{"child_keeps_the_port", R"({"faults":{"fork_child_keeps_port":true}})", ""},
        FaultCase{"crash_at_start", R"({"faults":{"crash_at_start":true}})", "verified runtime exited during startup"},
        FaultCase{"never_ready", R"({"faults":{"never_ready":true}})", "verified runtime startup timed out"},
        // /health answers 200 from a child, but the runtime itself listens nowhere.
        FaultCase{"wrong_listener", R"({"faults":{"wrong_listener":true}})", "verified runtime startup timed out"},
        FaultCase{"health_204", R"({"health_status":204})", "verified runtime startup timed out"}),
    [](const auto& info) { return info.param.name; });

// Another process takes the chosen port before the runtime: it answers
// /health with 200, but the runtime cannot listen there and its start fails.
TEST(Supervisor, PortTakenByAnotherProcess) {
  Supervised s;
  auto port = s.m.prepareModel(base::Context::Background(), kModel, s.digest());
  ASSERT_TRUE(port.ok());
  TempDir other_home;
  WriteText(other_home / "fake-llama-server.json", R"({"record":")" + (other_home / "fake.json") + R"("})");
  auto intruder = base::Process::Start(base::ProcessSpec{
      .path = FakeLlamaServer(),
      .args = {"--host", "127.0.0.1", "--port", std::to_string(*port)},
      .env = std::vector<std::string>{"HOME=" + other_home.path()}});
  ASSERT_TRUE(intruder.ok());
  for (int i = 0; i < 6000 && HealthStatus(*port) != 200; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(HealthStatus(*port), 200);

  base::ProcessSpec cmd{.path = FakeLlamaServer(),
                        .args = {"--host", "127.0.0.1", "--port", std::to_string(*port)},
                        .env = std::vector<std::string>{"HOME=" + s.path("home")}};
  s.m.setProcess(cmd, base::Context::Background());
  EXPECT_EQ(base::Text(s.m.startVerifiedProcess(base::Context::Background(), s.client)),
            "verified runtime exited during startup");
  EXPECT_EQ(s.m.Stop(), nullptr);
  EXPECT_EQ(adapters::ReadRuntimeOwnership(s.record())->State, "stopped");
  EXPECT_EQ(HealthStatus(*port), 200) << "the other process keeps its port";
}

TEST(Supervisor, ModelFileWatch) {
  Supervised s;
  ASSERT_EQ(s.Start(), nullptr);
  const pid_t runtime = static_cast<pid_t>(s.FakeField("pid"));
  const std::string file = s.path("models/model.gguf");

  auto digest = s.m.ModelDigest(s.client, kModel);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, s.digest());
  // Permission bits alone are not a change.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(s.m.ModelDigest(s.client, kModel).ok());
  // Another model: refused, and the runtime keeps running.
  EXPECT_EQ(base::Text(s.m.ModelDigest(s.client, "other:model").error()), "verified runtime is not running");
  EXPECT_TRUE(s.m.Healthy(s.client));

  // A touch (the modification time alone) stops the runtime.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(base::Text(s.m.ModelDigest(s.client, kModel).error()), "verified model files changed");
  ExpectProvedStopped(s, runtime);
  EXPECT_EQ(base::Text(s.m.ModelDigest(s.client, kModel).error()), "verified runtime is not running");
}

TEST(Supervisor, ModelFileReplacedOrGone) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"same bytes, another file", [](const std::string& f) {
         std::filesystem::copy_file(f, f + ".new");
         std::filesystem::rename(f + ".new", f);
       }},
      {"removed", [](const std::string& f) { std::filesystem::remove(f); }},
      {"replaced by a link", [](const std::string& f) {
         std::filesystem::rename(f, f + ".old");
         std::filesystem::create_symlink(f + ".old", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Supervised s;
    ASSERT_EQ(s.Start(), nullptr);
    c.change(s.path("models/model.gguf"));
    EXPECT_EQ(base::Text(s.m.ModelDigest(s.client, kModel).error()), "verified model files changed");
    ExpectProvedStopped(s, static_cast<pid_t>(s.FakeField("pid")));
  }
}

// The guardian killed outright: the supervisor sees the process it waits
// for end, but without a "stopped" record there is no proof.
TEST(Supervisor, GuardianKilledBySigkill) {
  Supervised s;
  ASSERT_EQ(s.Start(), nullptr);
  const pid_t runtime = static_cast<pid_t>(s.FakeField("pid"));
  // The runtime's parent is the guardian.
  std::string stat = ReadText("/proc/" + std::to_string(runtime) + "/stat");
  int ppid = 0;
  std::sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %d", &ppid);
  const pid_t guardian = static_cast<pid_t>(ppid);
  ASSERT_GT(guardian, 1);
  ASSERT_NE(guardian, ::getpid());
  ASSERT_EQ(::kill(guardian, SIGKILL), 0);
  for (int i = 0; i < 6000 && s.m.Healthy(s.client); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s.m.Healthy(s.client));
  EXPECT_EQ(base::Text(s.m.Stop()), "owned termination proof unavailable");
  EXPECT_EQ(adapters::ReadRuntimeOwnership(s.record())->State, "running");
  auto report = base::json::ParseExact(ReadText(s.report()));
  ASSERT_TRUE(report.ok()) << ReadText(s.report());
  EXPECT_EQ((*report)["exit_code"], -1);
  EXPECT_EQ((*report)["signal"], 9);
  // Left running for reconciliation to settle; the test ends it itself.
  EXPECT_FALSE(GroupGone(runtime));
}

// A health check that hangs inside a request's budget ends with the
// request: its cancel refuses the budget at once, not at the client's
// time-out.
TEST(Supervisor, AHungHealthCheckEndsWithTheCancelledRequest) {
  Supervised s;
  const std::string marker = s.path("health-held");
  s.Script(R"({"hold_health":{"after":1,"marker":")" + marker + R"("}})");
  ASSERT_EQ(s.Start(), nullptr);
  EXPECT_EQ(BudgetCancelledDuringAHungHealthCheck(s.m, marker, [&] { (void)s.m.Stop(); }), "token_count_unavailable");
  EXPECT_EQ(s.m.Stop(), nullptr);
}

// A proved stop: the record is the proof, the exit report carries the
// guardian's 0, and a second Stop repeats the proof.
TEST(Supervisor, StopWithProofAndTheExitReport) {
  Supervised s;
  LogCapture* log = new LogCapture;
  std::shared_ptr<base::LogSink> sink(log);
  base::Logger::Default().SetSink(sink);
  base::Error started = s.Start();
  ASSERT_EQ(started, nullptr) << base::Text(started);
  EXPECT_TRUE(base::IsLowerHex(s.m.OwnedInstanceID(), 64));
  EXPECT_EQ(s.m.InstanceID(), "");
  const pid_t runtime = static_cast<pid_t>(s.FakeField("pid"));
  auto running = adapters::ReadRuntimeOwnership(s.record());
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->State, "running");
  EXPECT_EQ(running->Device, "device-1");
  EXPECT_EQ(running->Plan, Hex64('a'));
  EXPECT_EQ(running->PID, runtime);

  EXPECT_EQ(s.m.Stop(), nullptr);
  ExpectProvedStopped(s, runtime);
  EXPECT_EQ(s.m.Stop(), nullptr);
  base::Logger::Default().SetSink(log->old_);

  const std::string report = ReadText(s.report());
  EXPECT_TRUE(std::regex_match(report, std::regex(R"(\{"exit_code":0,"received_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","signal":0\})")))
      << report;
  struct stat st;
  ASSERT_EQ(::stat(s.report().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(s.dir())) {
    EXPECT_NE(e.path().filename().string().rfind(".runtime-", 0), 0u) << e.path();
  }
  EXPECT_NE(log->text().find("managed runtime exited: code=0 signal=0\n"), std::string::npos) << log->text();

  // Once the record is gone (reconciliation removed it) there is no proof.
  std::filesystem::remove(s.record());
  EXPECT_EQ(base::Text(s.m.Stop()), "owned termination proof unavailable");
}

TEST(Supervisor, WithoutAReportPathOnlyTheLogLine) {
  Supervised s;
  s.m.ExitReportPath.clear();
  LogCapture* log = new LogCapture;
  std::shared_ptr<base::LogSink> sink(log);
  base::Logger::Default().SetSink(sink);
  ASSERT_EQ(s.Start(), nullptr);
  EXPECT_EQ(s.m.Stop(), nullptr);
  base::Logger::Default().SetSink(log->old_);
  EXPECT_NE(log->text().find("managed runtime exited: code=0 signal=0\n"), std::string::npos) << log->text();
  for (const auto& e : std::filesystem::directory_iterator(s.dir())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "home" || name == "models" || name == "fake.json" || name == "state.json.runtime-owner.json")
        << name;
  }
}

// A guarded start that was refused after its guardian had started: Stop
// proves that guardian's end like any guarded stop. A start that never
// reached a guardian stops at once.
TEST(Supervisor, StopAfterAFailedGuardedStart) {
  {
    SCOPED_TRACE("program missing");
    Supervised s;
    EXPECT_EQ(base::Text(s.Start(base::Context::Background(), s.path("no-llama-server"))),
              "could not start verified runtime");
    EXPECT_EQ(s.m.Stop(), nullptr);
    auto rec = adapters::ReadRuntimeOwnership(s.record());
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->State, "stopped");
    EXPECT_EQ(rec->PID, 0);
  }
  {
    SCOPED_TRACE("confirmation too late");
    Supervised s;
    // The real guardian, started late: its contract waits in the pipe, but
    // its confirmation cannot come in time.
    WriteText(s.path("late-guardian"),
              "#!/bin/sh\nsleep 0.5\nexec '" + platform::SelfExecutable() + "' " + adapters::kGuardianArgument + "\n",
              0700);
    s.m.guardianLaunch = {s.path("late-guardian"), 200ms};
    EXPECT_EQ(base::Text(s.Start()), "could not start verified runtime");
    EXPECT_EQ(s.m.Stop(), nullptr);
    auto rec = adapters::ReadRuntimeOwnership(s.record());
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->State, "stopped");
    EXPECT_EQ(rec->Instance, s.m.OwnedInstanceID());
    if (rec->PID > 0) {
      EXPECT_TRUE(GroupGone(static_cast<pid_t>(rec->PID)));
    }
  }
  {
    SCOPED_TRACE("prior record");
    Supervised s;
    WriteText(s.record(), "left by an earlier run");
    EXPECT_EQ(base::Text(s.Start()), "could not start verified runtime");
    EXPECT_EQ(s.m.Stop(), nullptr);
    EXPECT_EQ(ReadText(s.record()), "left by an earlier run");
    EXPECT_EQ(s.FakeField("pid"), 0);
  }
  {
    SCOPED_TRACE("owner fields missing");
    Supervised s;
    s.m.OwnerPlan.clear();
    EXPECT_EQ(base::Text(s.Start()), "could not start verified runtime");
    EXPECT_EQ(s.m.Stop(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(s.record()));
  }
}

// Without a guardian the supervisor kills the group itself: on Stop, and
// when the context the runtime is bound to ends.
TEST(Supervisor, UnguardedRuntime) {
  {
    Supervised s;
    s.m.RequireGuardian = false;
    ManagedVLLM never_started;
    EXPECT_EQ(never_started.Stop(), nullptr);
    ASSERT_EQ(s.Start(), nullptr);
    const pid_t runtime = static_cast<pid_t>(s.FakeField("pid"));
    EXPECT_TRUE(s.m.Healthy(s.client));
    EXPECT_EQ(s.m.Stop(), nullptr);
    EXPECT_TRUE(GroupGone(runtime));
    EXPECT_FALSE(std::filesystem::exists(s.record()));
    EXPECT_EQ(s.FakeField("pgid"), runtime);
    auto report = base::json::ParseExact(ReadText(s.report()));
    ASSERT_TRUE(report.ok());
    EXPECT_EQ((*report)["exit_code"], -1);
    EXPECT_EQ((*report)["signal"], 9);
  }
  {
    Supervised s(R"({"faults":{"never_ready":true}})");
    s.m.RequireGuardian = false;
    // Long enough for the fake to start on a busy machine; it never gets ready.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
    base::Error err = s.Start(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << base::Text(err);
    EXPECT_TRUE(GroupGone(static_cast<pid_t>(s.FakeField("pid")), 30s));
    cancel();
  }
  {
    Supervised s(R"({"faults":{"fork_child_keeps_port":true}})");
    s.m.RequireGuardian = false;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ASSERT_EQ(s.Start(ctx), nullptr);
    cancel();
    EXPECT_TRUE(GroupGone(static_cast<pid_t>(s.FakeField("pid")), 30s));
    for (int i = 0; i < 6000 && s.m.Healthy(s.client); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(s.m.Healthy(s.client));
  }
}

// Preparation failures start nothing; the qualified limits make the run
// guarded and the instance id reported.
TEST(Supervisor, PreparationAndIdentity) {
  Supervised s;
  EXPECT_EQ(s.m.Name(), "vllm");
  EXPECT_FALSE(s.m.Available());
  EXPECT_EQ(s.m.Endpoint(), "");
  EXPECT_EQ(s.m.OwnedInstanceID(), "");
  EXPECT_EQ(base::Text(s.m.Prepare(base::Context::Background(), s.client, kModel, s.digest())),
            "vLLM installation is unavailable in this llama.cpp-only Agent package");

  // The service finds the budget by interface; unready, it counts nothing.
  adapters::RuntimeAdapter* adapter = &s.m;
  ASSERT_NE(adapters::Find<adapters::RequestBudgeter>(adapter), nullptr);
  auto budget = s.m.Budget(base::Context::Background(), s.client,
                           R"({"model":"test-model:q4","messages":[{"role":"user","content":"hi"}]})", "strict");
  EXPECT_EQ(base::Text(budget.error()), "token_count_unavailable");

  auto wrong = s.m.prepareModel(base::Context::Background(), kModel, "sha256:" + Hex64('0'));
  EXPECT_EQ(base::Text(wrong.error()), "model manifest differs from approval");
  EXPECT_EQ(s.m.Endpoint(), "");

  s.m.RequireGuardian = false;
  s.m.QualifiedLimits = adapters::HostLimits{32768, 4096, 1, ""};
  ASSERT_EQ(s.Start(), nullptr);
  EXPECT_EQ(s.m.InstanceID(), s.m.OwnedInstanceID());
  EXPECT_EQ(adapters::ReadRuntimeOwnership(s.record())->State, "running");
  EXPECT_EQ(s.m.Stop(), nullptr);
}

}  // namespace
