// The built device agent run with "--device-service" on the loopback
// qualification target, as a process: the signals that end it, the lock that
// keeps a second one out, kills at random moments of a full run followed by
// a restart, and a hostile service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "adapters/ownership.h"
#include "base/files.h"
#include "base/process.h"
#include "device-agent/llama_plan.h"
#include "device-agent/service_timing.h"
#include "device-agent/tests/agent_bench.h"
#include "device-agent/tests/service_fixture.h"
#include "product/service_status.h"
#include "testing/scratch.h"
#include "testing/fake_runtime.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using deviceagent_test::AgentBench;
using deviceagent_test::Exists;
using deviceagent_test::ReadAll;
using deviceagent_test::WaitUntil;
using testing_support::DevicePathRegex;
using testing_support::RecordedRequest;
using testing_support::SimResponse;
using ::testing::HasSubstr;

std::string Status(const AgentBench& b) {
  auto record = product::DecodeServiceStatus(ReadAll(b.state_path + ".status"));
  return record.ok() ? record->Status : "";
}

// Running: neither gone nor ended and not yet reaped.
bool Alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") != 0;
}

bool Gone(pid_t pid, std::chrono::milliseconds wait = 20s) {
  return WaitUntil([pid] { return !Alive(pid); }, wait);
}

pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The bench with the rest of the device API and the agent's state in place,
// and the built agent started against the simulator's plain-HTTP address.
class ServiceProcess : public AgentBench {
 public:
  explicit ServiceProcess(double time_scale = 0.02) : requests(sim, kDevice), scale_(time_scale) {
    if (agent::saveState(state_path, state)) std::abort();
    deviceagent_test::WriteFile(home() + "/fake-llama-server.json",
                                *base::json::Write(Value{{"record", record()}}));
    sim.On("POST", DevicePathRegex(kDevice, "/heartbeats"),
           [this](const RecordedRequest&) { return SimResponse::Status(heartbeat_status.load()); });
    sim.On("GET", DevicePathRegex(kDevice, "/capability-status"),
           [](const RecordedRequest&) { return SimResponse::Json(200, R"({"refresh_required":false})"); });
    sim.On("POST", DevicePathRegex(kDevice, "/capability-reports"),
           [](const RecordedRequest&) { return SimResponse::Json(202, "{}"); });
  }
  ~ServiceProcess() {
    if (agent_) agent_->Signal(SIGKILL);
  }

  std::string record() const { return home() + "/fake-record.json"; }
  std::string log() const { return home() + "/agent.log"; }

  base::ProcessSpec Spec() const {
    base::ProcessSpec spec;
    spec.path = testing_support::BuildDir() + "/device-agent/olvenray-device-agent";
    spec.args = {"--device-service", "--device-agent-url", sim.PlainDeviceAgentURL(), "--device-agent-state",
                 state_path, "--device-agent-config-public-key", key};
    std::vector<std::string> env = {"HOME=" + home(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMPDIR=" + testing_support::ScratchRoot(),
                                    std::string(kTestMemoryVariable) + "=" + std::to_string(int64_t{32} << 30),
                                    "OLVENRAY_TEST_SERVICE_TIME_SCALE=" + std::to_string(scale_)};
    for (const auto& [k, v] : sim.ChildEnv()) env.push_back(k + "=" + v);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    spec.env = env;
    spec.dir = home();
    return spec;
  }
  // own_group: the agent leads a process group of its own, which
  // Signal then reaches whole, as launchd's kill of a LaunchAgent's group.
  void Start(bool own_group = false) {
    base::ProcessSpec spec = Spec();
    spec.new_process_group = own_group;
    log_fd_ = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    spec.extra_fds = {{2, log_fd_}};
    auto p = base::Process::Start(spec);
    ::close(log_fd_);
    if (!p.ok()) std::abort();
    agent_ = std::move(*p);
  }
  pid_t pid() const { return agent_ ? agent_->pid() : 0; }
  void Signal(int sig) { agent_->Signal(sig); }
  // The agent's exit status (-1 for a signal), or nullopt after the limit.
  std::optional<int> Wait(std::chrono::seconds limit = 180s) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    auto code = agent_->Wait(ctx);
    cancel();
    if (code) agent_.reset();
    return code;
  }
  // The runtime's process id from the fake's record, or 0.
  pid_t RuntimePID() const {
    auto v = base::json::ParseExact(ReadAll(record()));
    return v.ok() && v->is_object() ? (*v)["pid"].get<pid_t>() : 0;
  }
  void ApproveNative() { SetApproved(Plan(deviceagent_test::NativePlan())); }
  std::string Chat(int words) const {
    const std::string model = deviceagent_test::NativePlan()["model_identity"]["runtime_model"];
    return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" +
           testing_support::FakeLlamaServer::Words(words) + "\"}]}";
  }

  testing_support::DeviceRequests requests;
  // More of the agent's environment ("NAME=value").
  std::vector<std::string> extra_env;
  std::atomic<int> heartbeat_status{202};
  std::atomic<int> confirmations{0};

 private:
  double scale_;
  int log_fd_ = -1;
  std::unique_ptr<base::Process> agent_;
};

TEST(ServiceProcess, SignalsEndThePassAndTheRuntimeWithProof) {
  struct Case {
    std::string name;
    std::function<void(ServiceProcess&)> setup;
    std::function<bool(ServiceProcess&)> when;  // the moment SIGTERM is sent
  } cases[] = {
      {"while preparing",
       [](ServiceProcess& p) {
         deviceagent_test::WriteFile(p.home() + "/fake-llama-server.json",
                                     *base::json::Write(Value{{"record", p.record()}, {"faults", {{"never_ready", true}}}}));
       },
       [](ServiceProcess& p) { return p.RuntimePID() != 0; }},
      {"while serving", nullptr,
       [](ServiceProcess& p) { return Status(p) == "serving" && !p.requests.Completions().empty(); }},
      {"while reconciling", nullptr,
       [](ServiceProcess& p) {
         if (Status(p) == "serving" && !p.requests.Completions().empty()) p.heartbeat_status = 500;
         return p.confirmations.load() > 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess p;
    p.ApproveNative();
    p.requests.Queue({.id = "req-1", .payload = p.Chat(3)});
    // The confirmation of the runtime's end takes a while to come, so every
    // case is still finishing its pass when the second signal arrives.
    p.sim.On("POST", DevicePathRegex(AgentBench::kDevice, "/reconciliation"), [&p](const RecordedRequest&) {
      ++p.confirmations;
      SimResponse r = SimResponse::Json(200, R"({"reconciled":1})");
      r.delay = 1500ms;
      return r;
    });
    if (c.setup) c.setup(p);
    p.Start();
    ASSERT_TRUE(WaitUntil([&] { return c.when(p); }, 180s)) << ReadAll(p.log());
    const pid_t runtime = p.RuntimePID();
    p.Signal(SIGTERM);
    // A second one while it finishes changes nothing.
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Alive(p.pid()));
    p.Signal(SIGTERM);
    auto code = p.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << ReadAll(p.log());
    EXPECT_EQ(Status(p), "stopped");
    EXPECT_TRUE(Gone(runtime));
    EXPECT_FALSE(Exists(p.state_path + ".runtime-owner.json"));
    EXPECT_GE(p.Reconciliations(), 1u);
  }
}

// macOS raises a pipe write's SIGPIPE for the whole process, where any
// thread may take it: sent so, while the service serves, it ends nothing.
// The service serves the next request and still stops on SIGTERM.
TEST(ServiceProcess, ABrokenPipeSignalToTheWholeProcessEndsNothing) {
  ServiceProcess p;
  p.ApproveNative();
  p.requests.Queue({.id = "req-1", .payload = p.Chat(3)});
  p.Start();
  ASSERT_TRUE(WaitUntil([&] { return Status(p) == "serving" && !p.requests.Completions().empty(); }, 180s))
      << ReadAll(p.log());
  ASSERT_EQ(::kill(p.pid(), SIGPIPE), 0);
  p.requests.Queue({.id = "req-2", .payload = p.Chat(3)});
  ASSERT_TRUE(WaitUntil([&] { return p.requests.Completions().size() >= 2 || !Alive(p.pid()); }, 180s))
      << ReadAll(p.log());
  ASSERT_TRUE(Alive(p.pid())) << ReadAll(p.log());
  p.Signal(SIGTERM);
  auto code = p.Wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << ReadAll(p.log());
  EXPECT_EQ(Status(p), "stopped");
}

TEST(ServiceProcess, ASecondServiceIsRefusedByTheLock) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(WaitUntil([&] { return Status(p) == "waiting_for_approved_plan"; }, 180s)) << ReadAll(p.log());
  auto second = base::RunProcess(base::Context::Background(), p.Spec());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exit_code, 1);
  EXPECT_THAT(second->err, ::testing::MatchesRegex(
                               "[0-9/]+ [0-9:]+ background agent is already running\n"));
  // The first one goes on and still stops cleanly.
  EXPECT_TRUE(Alive(p.pid()));
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(Status(p), "stopped");
}

// Anyone in the user's account can put a FIFO where every pass reads the
// pinned key. The pass must not wait on it for a writer: it ends with the
// key's error, and a SIGTERM sent meanwhile is not lost in a blocked read.
TEST(ServiceProcess, AFifoInPlaceOfThePinnedKeyNeverHoldsThePass) {
  ServiceProcess p;
  p.Start();
  ASSERT_TRUE(WaitUntil([&] { return Status(p) == "waiting_for_approved_plan"; }, 30s)) << ReadAll(p.log());
  const std::string key = p.state_path + ".public-key", fifo = key + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::rename(fifo.c_str(), key.c_str()), 0);
  // The key is read right after a pass's presence call.
  const std::string presence = DevicePathRegex(AgentBench::kDevice, "/presence");
  const size_t before = p.sim.RequestsTo(presence).size();
  ASSERT_TRUE(WaitUntil([&] { return p.sim.RequestsTo(presence).size() > before; }, 30s))
      << "a presence call after the FIFO was put in place";
  p.Signal(SIGTERM);
  auto code = p.Wait();
  ASSERT_TRUE(code.has_value()) << "the service still waits on the FIFO";
  EXPECT_EQ(*code, 1);
  EXPECT_THAT(ReadAll(p.log()), HasSubstr("cannot read verification key"));
}

TEST(ServiceProcess, QualificationRunEndsByItselfAtItsLimit) {
  ServiceProcess p;
  p.extra_env = {std::string(kQualificationLimitVariable) + "=2s"};
  p.Start();
  EXPECT_EQ(p.Wait(120s), 0) << ReadAll(p.log());
  EXPECT_EQ(Status(p), "stopped");
}

TEST(ServiceProcess, KilledAtRandomMomentsThenStartedAgainServesAgain) {
  ServiceProcess p;
  p.ApproveNative();
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 4000);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ::unlink(p.record().c_str());
    p.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
    const pid_t runtime = p.RuntimePID();
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), -1);
    // The guardian tears the runtime down once the agent is gone.
    if (runtime != 0) {
      EXPECT_TRUE(Gone(runtime)) << runtime;
    }
    // Whatever was owned is "stopped" once the guardian is done, or gone.
    if (Exists(p.state_path + ".runtime-owner.json")) {
      EXPECT_TRUE(WaitUntil([&] {
        auto owner = adapters::ReadRuntimeOwnership(p.state_path + ".runtime-owner.json");
        return owner.ok() && owner->State == "stopped";
      }));
    }
    // No temporary copy of any record is left for long.
    for (const auto& name : deviceagent_test::Listing(p.data_dir)) {
      EXPECT_THAT(name, ::testing::Not(HasSubstr(".tmp-"))) << name;
    }
  }
  // The next run settles what was owned and serves again.
  ::unlink(p.record().c_str());
  p.requests.Queue({.id = "req-after", .payload = p.Chat(2)});
  p.Start();
  ASSERT_TRUE(WaitUntil([&] { return !p.requests.Completions().empty(); }, 180s)) << ReadAll(p.log());
  auto done = base::json::ParseExact(p.requests.Completions().back().body);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)["status_code"], 200);
  const pid_t runtime = p.RuntimePID();
  EXPECT_TRUE(Alive(runtime));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << ReadAll(p.log());
  EXPECT_TRUE(Gone(runtime));
  EXPECT_FALSE(Exists(p.state_path + ".runtime-owner.json"));
}

// The live fake llama-server processes of this bench's runtime
// installation (below its data folder).
std::vector<pid_t> RuntimesOf(const ServiceProcess& p) {
  std::vector<pid_t> out;
  for (const auto& name : deviceagent_test::Listing("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string cmdline = ReadAll("/proc/" + name + "/cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program.rfind(p.data_dir + "/", 0) == 0 && program.size() > 13 &&
        program.compare(program.size() - 13, 13, "/llama-server") == 0 && Alive(pid)) {
      out.push_back(pid);
    }
  }
  return out;
}

// The agent's whole process group killed while it serves, at a random
// moment (a random number of polls into serving): the guardian, in a group
// of its own, outlives it, tears the runtime down and records "stopped";
// each start after that settles the end and serves again with one runtime.
TEST(ServiceProcess, WholeGroupKilledWhileServingThenStartedAgainServesAgain) {
  // Slower than the other runs, so that each run's 900 s, shortened, leaves
  // time to prepare and serve on a busy machine.
  ServiceProcess p(0.05);
  p.ApproveNative();
  const std::string owner = p.state_path + ".runtime-owner.json";
  const std::string polls = DevicePathRegex(AgentBench::kDevice, "/requests/next");
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> moment(1, 5);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ::unlink(p.record().c_str());
    const size_t polled = p.sim.RequestsTo(polls).size();
    const size_t kill_after = polled + static_cast<size_t>(moment(rng));
    p.Start(true);
    ASSERT_TRUE(WaitUntil([&] { return p.sim.RequestsTo(polls).size() >= kill_after; }, 120s))
        << "polls while serving\n" << ReadAll(p.log());
    EXPECT_EQ(Status(p), "serving");
    const pid_t runtime = p.RuntimePID();
    EXPECT_THAT(RuntimesOf(p), ::testing::ElementsAre(runtime));

    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), -1);
    EXPECT_TRUE(Gone(runtime)) << "the runtime outlived the agent's group";
    EXPECT_TRUE(WaitUntil([&] {
      auto record = adapters::ReadRuntimeOwnership(owner);
      return record.ok() && record->State == "stopped";
    })) << "a stopped ownership record\n" << ReadAll(owner);
  }
  // Started again, it settles the last end, serves a request with one
  // runtime, and stops cleanly.
  ::unlink(p.record().c_str());
  p.requests.Queue({.id = "req-after", .payload = p.Chat(2)});
  p.Start(true);
  ASSERT_TRUE(WaitUntil([&] { return !p.requests.Completions().empty(); }, 120s)) << ReadAll(p.log());
  auto done = base::json::ParseExact(p.requests.Completions().back().body);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)["status_code"], 200);
  const pid_t runtime = p.RuntimePID();
  EXPECT_THAT(RuntimesOf(p), ::testing::ElementsAre(runtime));
  EXPECT_EQ(p.Reconciliations(), 3u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << ReadAll(p.log());
  EXPECT_EQ(Status(p), "stopped");
  EXPECT_TRUE(Gone(runtime));
  EXPECT_FALSE(Exists(owner));
}

}  // namespace
}  // namespace deviceagent

namespace deviceagent {
namespace {

// The service turned hostile in turns: a plan that changes on every fetch,
// storms of 5xx answers, stalls, redirects to elsewhere, endless bodies and
// a flood of requests. The agent must neither crash nor leave its runtime
// without a guardian, never take its token elsewhere, and keep its memory
// bounded; once the service behaves again it serves again.
TEST(ServiceProcess, HostileServiceNeverBreaksTheAgent) {
  ServiceProcess p(0.05);
  const Value native = deviceagent_test::NativePlan();
  std::atomic<int> phase{0};
  std::atomic<int> nonce{0};
  enum { kNormal, kChangingPlan, kStorm, kStall, kRedirect, kEndless, kFlood };
  const auto endless = [] {
    SimResponse r = SimResponse::Json(200, "");
    r.stream = [](const testing_support::StreamWrite& write) {
      const std::string chunk = "{\"configuration_public_key\":\"" + std::string(65536, 'A');
      if (!write(chunk.data(), chunk.size())) return false;
      const std::string blanks(65536, ' ');
      while (write(blanks.data(), blanks.size())) {
      }
      return false;
    };
    return r;
  };
  // Every device call goes through here first while the service is hostile.
  const auto hostile = [&](const RecordedRequest& r) -> std::optional<SimResponse> {
    switch (phase.load()) {
      case kStorm:
        return SimResponse::Status(503 + (nonce++ % 2));
      case kStall: {
        SimResponse s = SimResponse::Status(503);
        s.delay = 2s;
        return s;
      }
      case kRedirect: {
        SimResponse s = SimResponse::Status(307);
        s.headers = {{"Location", p.sim.PlainDeviceAgentURL() + "/stolen"}};
        return s;
      }
      case kEndless:
        return endless();
      default:
        return std::nullopt;
    }
  };
  const std::string device_paths = DevicePathRegex(AgentBench::kDevice, "/.*");
  const auto signed_plan = [&](const Value& members) {
    auto rec = base::json::Write(testing_support::SignConfiguration(testing_support::SignerOf(p.sim), AgentBench::kDevice,
                                                                    p.Plan(members)));
    return SimResponse::Json(200, rec.ok() ? *rec : "{}");
  };
  const Value stable = p.Plan(native);
  p.sim.On("GET", DevicePathRegex(AgentBench::kDevice, "/configuration"), [&](const RecordedRequest& r) {
    if (auto h = hostile(r)) return *h;
    if (phase == kChangingPlan) {
      Value changed = native;
      changed["timeout_seconds"] = 100 + nonce++ % 400;
      return signed_plan(changed);
    }
    auto rec = base::json::Write(
        testing_support::SignConfiguration(testing_support::SignerOf(p.sim), AgentBench::kDevice, stable));
    return SimResponse::Json(200, rec.ok() ? *rec : "{}");
  });
  for (const char* leaf : {"/presence", "/heartbeats", "/requests/next", "/installation", "/capability-reports"}) {
    const std::string method = std::string(leaf) == "/requests/next" || std::string(leaf) == "/installation" ? "GET" : "POST";
    // Registered after the normal handlers, so these come first; normal
    // answers are passed on by asking the handlers registered before.
    p.sim.On(method, DevicePathRegex(AgentBench::kDevice, leaf), [&, leaf = std::string(leaf)](const RecordedRequest& r) {
      if (auto h = hostile(r)) return *h;
      if (leaf == "/presence") return SimResponse::Json(202, R"({"configuration_public_key":")" + p.key + R"("})");
      if (leaf == "/heartbeats") return SimResponse::Status(202);
      if (leaf == "/capability-reports") return SimResponse::Json(202, "{}");
      if (leaf == "/installation") return SimResponse::Status(204);
      // The request queue: a flood when asked for, else nothing.
      if (phase == kFlood) {
        const int n = nonce++;
        return SimResponse::Json(200, testing_support::DeviceRequests::EnvelopeJSON(
                                          {.id = "flood-" + std::to_string(n), .payload = p.Chat(2)}));
      }
      return SimResponse::Status(204);
    });
  }
  std::atomic<int> stolen{0};
  p.sim.On("*", ".*/stolen.*", [&](const RecordedRequest&) {
    ++stolen;
    return SimResponse::Status(200);
  });

  p.Start();
  ASSERT_TRUE(WaitUntil([&] { return Status(p) == "serving"; }, 180s)) << ReadAll(p.log());

  // While hostile: every runtime alive has its guardian for a parent.
  std::atomic<bool> watching{true};
  std::atomic<int> orphans{0}, guarded{0};
  std::thread watcher([&] {
    while (watching) {
      const pid_t runtime = p.RuntimePID();
      if (Alive(runtime)) {
        const pid_t parent = ParentOf(runtime);
        const std::string cmdline = ReadAll("/proc/" + std::to_string(parent) + "/cmdline");
        if (cmdline.find("--olvenray-owned-runtime") != std::string::npos) {
          ++guarded;
        } else if (Alive(runtime)) {
          ++orphans;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int ph : {kChangingPlan, kStorm, kStall, kRedirect, kEndless, kFlood}) {
    phase = ph;
    std::this_thread::sleep_for(ph == kStall ? 5s : 3s);
    if (!Alive(p.pid())) {
      ADD_FAILURE() << "phase " << ph << "\n" << ReadAll(p.log());
      break;
    }
  }
  phase = kNormal;
  watching = false;
  watcher.join();
  EXPECT_EQ(orphans.load(), 0);
  EXPECT_GT(guarded.load(), 0);
  EXPECT_EQ(stolen.load(), 0);
  // The token never went to another host: the model hub and the release
  // hosts saw no Authorization header.
  for (const auto& r : p.sim.Requests()) {
    if (r.host != "127.0.0.1") {
      EXPECT_EQ(r.Header("Authorization"), "") << r.host << r.path;
    }
  }
  const std::string status = ReadAll("/proc/" + std::to_string(p.pid()) + "/status");
  const size_t hwm = status.find("VmHWM:");
  ASSERT_NE(hwm, std::string::npos) << ReadAll(p.log());
  // Endless answers were read only as far as each call's bound.
  EXPECT_LT(std::stoll(status.substr(hwm + 6)), 1024 * 1024) << "kB";

  // Back to normal, it serves again, and stops cleanly.
  p.requests.Queue({.id = "req-calm", .payload = p.Chat(2)});
  p.sim.On("GET", DevicePathRegex(AgentBench::kDevice, "/requests/next"), [&](const RecordedRequest&) {
    static std::atomic<bool> given{false};
    if (given.exchange(true)) return SimResponse::Status(204);
    return SimResponse::Json(200, testing_support::DeviceRequests::EnvelopeJSON({.id = "req-calm", .payload = p.Chat(2)}));
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& c : p.sim.RequestsTo(DevicePathRegex(AgentBench::kDevice, "/requests/req-calm/response"))) {
          if (c.body.find("\"status_code\":200") != std::string::npos) return true;
        }
        return false;
      },
      180s))
      << ReadAll(p.log());
  const pid_t runtime = p.RuntimePID();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << ReadAll(p.log());
  EXPECT_TRUE(Gone(runtime));
}

}  // namespace
}  // namespace deviceagent

namespace deviceagent {
namespace {

// The foreground agent: one plan prepared and served from the command line;
// every failure ends the process with its one fatal line.
TEST(ForegroundAgent, PreparesServesAndEndsOnTheFirstFailure) {
  ServiceProcess p;
  auto run = [&](std::vector<std::string> extra, std::chrono::seconds limit) {
    base::ProcessSpec spec = p.Spec();
    spec.args = {"--device-agent-url", p.api(), "--device-agent-config-public-key", p.key, "--device-agent-state",
                 p.state_path};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    auto r = base::RunProcess(ctx, spec);
    cancel();
    return r.ok() ? *r : base::RunResult{};
  };
  const std::string line = "[0-9/]+ [0-9:]+ ";

  // Scheduling is checked before anything is read.
  auto bad = run({"--device-agent-heartbeat-interval", "4s", "--device-agent-state", p.home() + "/missing.json"}, 30s);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, ::testing::MatchesRegex(
                           line + "device agent scheduling is invalid: heartbeat interval must be between 5s and 25s\n"));
  auto missing = run({"--device-agent-state", p.home() + "/missing.json"}, 30s);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("could not load device agent state: "));
  EXPECT_TRUE(p.sim.Requests().empty());

  // No plan: the preparation's failure is fatal.
  auto unprepared = run({}, 180s);
  EXPECT_EQ(unprepared.exit_code, 1);
  EXPECT_THAT(unprepared.err, HasSubstr("retrieving approved configuration for device dev-1\n"));
  EXPECT_THAT(unprepared.err, HasSubstr("could not prepare approved runtime: "));

  // A plan: prepared, served, and the change of plan ends it.
  p.ApproveNative();
  p.requests.Queue({.id = "req-fg", .payload = p.Chat(3)});
  std::thread changer([&] {
    if (WaitUntil([&] { return !p.requests.Completions().empty(); }, 180s)) {
      Value other = deviceagent_test::NativePlan();
      other["timeout_seconds"] = 99;
      p.SetApproved(p.Plan(other));
    }
  });
  auto served = run({"--device-agent-heartbeat-interval", "5s"}, 300s);
  changer.join();
  EXPECT_EQ(served.exit_code, 1);
  EXPECT_THAT(served.err, HasSubstr("approved llamacpp runtime is ready; starting the outbound Device Agent\n"));
  EXPECT_THAT(served.err,
              HasSubstr("dedicated hardware agent stopped: approved configuration is unavailable or changed\n"));
  ASSERT_EQ(p.requests.Completions().size(), 1u);
  EXPECT_THAT(p.requests.Completions()[0].body, HasSubstr("\"status_code\":200"));
  // No service files: no status, no lock; the runtime's record is in the
  // per-user folder, and the guardian ended the runtime with the agent.
  EXPECT_FALSE(Exists(p.state_path + ".status"));
  EXPECT_FALSE(Exists(p.state_path + ".service.lock"));
  EXPECT_TRUE(Gone(p.RuntimePID()));
}

}  // namespace
}  // namespace deviceagent

namespace deviceagent {
namespace {

// An Ollama plan needs no managed runtime: the foreground agent finds the
// approved model in the running Ollama and serves the plan, but with no
// request budget for Ollama it answers each request with the refusal.
TEST(ForegroundAgent, AnOllamaPlanIsServedWithItsRequestsRefused) {
  ServiceProcess p;
  const std::string digest = "sha256:" + std::string(64, 'd');
  testing_support::LocalHttpServer ollama;
  ollama.On("GET", "/api/version", testing_support::FakeReply::Json(200, R"({"version":"0.6.0"})"));
  ollama.On("GET", "/api/tags",
            testing_support::FakeReply::Json(200, R"({"models":[{"name":"qwen-small:1b","digest":")" + digest + R"("}]})"));
  Value plan = {{"runtime", "ollama"},
                {"model_identity", {{"runtime_model", "qwen-small:1b"}, {"digest", digest}}},
                {"timeout_seconds", 120}};
  p.SetApproved(p.Plan(plan));
  p.requests.Queue({.id = "req-ollama", .payload = p.Chat(3)});
  std::thread changer([&] {
    if (WaitUntil([&] { return !p.requests.Completions().empty(); }, 180s)) {
      plan["timeout_seconds"] = 99;
      p.SetApproved(p.Plan(plan));
    }
  });

  base::ProcessSpec spec = p.Spec();
  spec.args = {"--device-agent-url", p.api(), "--device-agent-config-public-key", p.key, "--device-agent-state",
               p.state_path, "--device-agent-heartbeat-interval", "5s"};
  for (auto& e : *spec.env) {
    if (e.rfind("PATH=", 0) == 0) e = "PATH=" + testing_support::BuildDir() + "/testing/fake-ollama/bin:" + e.substr(5);
  }
  spec.env->push_back("OLVENRAY_TEST_OLLAMA_PORT=" + std::to_string(ollama.port()));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300s);
  auto served = base::RunProcess(ctx, spec);
  cancel();
  changer.join();
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->exit_code, 1);
  EXPECT_THAT(served->err, HasSubstr("approved ollama runtime is ready; starting the outbound Device Agent\n"));
  EXPECT_THAT(served->err,
              HasSubstr("dedicated hardware agent stopped: approved configuration is unavailable or changed\n"));
  ASSERT_EQ(p.requests.Completions().size(), 1u);
  auto done = base::json::ParseExact(p.requests.Completions()[0].body);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)["status_code"], 422);
  EXPECT_THAT(p.requests.Completions()[0].body, HasSubstr("compatibility_contract_unavailable"));
  // Nothing was pulled, and the request never reached the runtime.
  EXPECT_EQ(ollama.Count("/api/pull"), 0u);
  EXPECT_EQ(ollama.Count("/v1/chat/completions"), 0u);
}

}  // namespace
}  // namespace deviceagent
