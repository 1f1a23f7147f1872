// The built background service at its own rhythm (20 s heartbeats, a poll
// every 5 s), against the simulator:
//
//   olv_service_bench idle [SECONDS]   as production runs it (the service's
//       production URL over HTTPS, reached through the test CA and host
//       mapping, the default state file), the plan served and no requests
//       for SECONDS (60 by default): CPU and memory (RSS, PSS and USS) of the
//       agent, its guardian and the fake llama-server, each on its own;
//   olv_service_bench qualification [INTERVAL_MS]   on the loopback
//       qualification target (plain HTTP), the whole 900 s run
//       until the agent ends it, a request queued every INTERVAL_MS (6000
//       by default): requests served, errors, and the agent's memory at the
//       start of serving and at the end.
//
// Not a test: nothing here passes or fails but the run itself.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "device-agent/llama_plan.h"
#include "product/service_status.h"
#include "testing/scratch.h"
#include "testing/agent_bench.h"
#include "testing/fake_runtime.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing_support::AgentBench;
using testing_support::DevicePathRegex;
using testing_support::RecordedRequest;
using testing_support::SimResponse;

struct Sample {
  double cpu_seconds = 0;  // user + system
  long rss_kib = 0;
  long private_kib = 0;    // USS: resident pages of this process alone (no shared library pages)
  long pss_kib = 0;        // shared pages counted in part, by the number of processes sharing them
};

long RollupField(const std::string& rollup, const std::string& name) {
  const size_t at = rollup.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::stol(rollup.substr(at + name.size() + 2));
}

Sample Measure(pid_t pid) {
  Sample s;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.ok()) {
    const size_t close = stat->rfind(')');
    std::istringstream in(stat->substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13 precede utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) in >> field;
    in >> utime >> stime;
    s.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  auto rollup = base::ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (rollup.ok()) {
    s.rss_kib = RollupField(*rollup, "Rss");
    s.private_kib = RollupField(*rollup, "Private_Clean") + RollupField(*rollup, "Private_Dirty");
    s.pss_kib = RollupField(*rollup, "Pss");
  }
  return s;
}

pid_t ParentOf(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  char state = 0;
  int ppid = 0;
  std::sscanf(stat->c_str() + stat->rfind(')') + 2, "%c %d", &state, &ppid);
  return ppid;
}

std::string Status(const AgentBench& b) {
  auto text = base::ReadFile(b.state_path + ".status", product::kServiceStatusLimit + 1);
  auto record = text.ok() ? product::DecodeServiceStatus(*text)
                          : base::Result<product::ServiceStatus>(base::NewError("none"));
  return record.ok() ? record->Status : "";
}

int Usage() {
  std::fprintf(stderr, "usage: olv_service_bench idle [SECONDS] | qualification [INTERVAL_MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return Usage();
  const std::string mode = argv[1];
  if (mode != "idle" && mode != "qualification") return Usage();
  const long arg = argc == 3 ? std::atol(argv[2]) : (mode == "idle" ? 60 : 6000);
  if (arg <= 0) return Usage();

  // Kept connections last as long as a production front end keeps them
  // (nginx's default), not the tests' second.
  testing_support::SetSimKeepAlive(std::chrono::seconds(75));
  AgentBench b;
  testing_support::DeviceRequests requests(b.sim, AgentBench::kDevice);
  std::atomic<int> heartbeats{0};
  b.sim.On("POST", DevicePathRegex(AgentBench::kDevice, "/heartbeats"), [&](const RecordedRequest&) {
    ++heartbeats;
    return SimResponse::Status(202);
  });
  b.sim.On("GET", DevicePathRegex(AgentBench::kDevice, "/capability-status"),
           [](const RecordedRequest&) { return SimResponse::Json(200, R"({"refresh_required":false})"); });
  b.sim.On("POST", DevicePathRegex(AgentBench::kDevice, "/capability-reports"),
           [](const RecordedRequest&) { return SimResponse::Json(202, "{}"); });
  if (agent::saveState(b.state_path, b.state)) return 1;
  const std::string record = b.home() + "/fake-record.json";
  // The fake ends itself after two minutes unless told to live longer.
  (void)base::WriteFileAtomic(b.home() + "/fake-llama-server.json",
                              *base::json::Write(Value{{"record", record}, {"lifetime_ms", 3600000}}), 0600);
  const Value plan = testing_support::NativePlan();
  const std::string model = plan["model_identity"]["runtime_model"];
  b.SetApproved(b.Plan(plan));

  std::vector<std::string> env = {"HOME=" + b.home(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMPDIR=" + testing_support::ScratchRoot(),
                                  std::string(deviceagent::kTestMemoryVariable) + "=" +
                                      std::to_string(int64_t{32} << 30)};
  for (const auto& [k, v] : b.sim.ChildEnv()) env.push_back(k + "=" + v);
  const std::string log_path = b.home() + "/agent.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::vector<std::string> args = {"--device-service"};
  if (mode == "qualification") {
    args.insert(args.end(), {"--device-agent-url", b.sim.PlainDeviceAgentURL(), "--device-agent-state", b.state_path,
                             "--device-agent-config-public-key", b.key});
  }
  base::ProcessSpec spec{.path = testing_support::BuildDir() + "/device-agent/olvenray-device-agent",
                         .args = args,
                         .env = env,
                         .dir = b.home(),
                         .extra_fds = {{2, log_fd}}};
  auto started = base::Process::Start(spec);
  ::close(log_fd);
  if (!started.ok()) {
    std::fprintf(stderr, "could not start the agent: %s\n", base::Text(started.error()).c_str());
    return 1;
  }
  std::unique_ptr<base::Process> agent = std::move(*started);
  const auto began = std::chrono::steady_clock::now();
  while (Status(b) != "serving") {
    if (std::chrono::steady_clock::now() - began > 300s) {
      auto log = base::ReadFile(log_path);
      std::fprintf(stderr, "the agent never served\n%s\n", log.ok() ? log->c_str() : "");
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Settled into serving: the start's work done, the first heartbeat sent.
  while (heartbeats.load() == 0) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);
  pid_t runtime = 0;
  if (auto text = base::ReadFile(record); text.ok()) {
    auto fake = base::json::ParseExact(*text);
    if (fake.ok() && fake->is_object() && (*fake)["pid"].is_number_integer()) runtime = (*fake)["pid"].get<int>();
  }
  const pid_t guardian = ParentOf(runtime);

  if (mode == "idle") {
    const double seconds = static_cast<double>(arg);
    const Sample a0 = Measure(agent->pid()), g0 = Measure(guardian), r0 = Measure(runtime);
    std::this_thread::sleep_for(std::chrono::seconds(arg));
    const Sample a1 = Measure(agent->pid()), g1 = Measure(guardian), r1 = Measure(runtime);
    std::printf("Idle serving over %.0f s (plan served, no requests; heartbeat every 20 s, a poll every 5 s):\n",
                seconds);
    std::printf("  %-20s %12s %12s %12s %12s %9s\n", "process", "RSS start", "RSS end", "PSS end", "USS end", "CPU");
    auto row = [&](const char* name, const Sample& s0, const Sample& s1) {
      std::printf("  %-20s %8.1f MiB %8.1f MiB %8.1f MiB %8.1f MiB %7.3f %%\n", name, s0.rss_kib / 1024.0,
                  s1.rss_kib / 1024.0, s1.pss_kib / 1024.0, s1.private_kib / 1024.0,
                  100.0 * (s1.cpu_seconds - s0.cpu_seconds) / seconds);
    };
    row("agent", a0, a1);
    row("guardian", g0, g1);
    row("fake llama-server", r0, r1);
    std::printf("  (goal for the agent over 240 s: at most 0.05 %% CPU and 4 MiB USS; %d heartbeats in all; RSS\n"
                "   counts the pages of shared libraries too, USS only the process's own)\n",
                heartbeats.load());
    agent->Signal(SIGTERM);
    auto code = agent->Wait(base::Context::Background());
    return code && *code == 0 ? 0 : 1;
  }

  // The whole qualification run: requests at a steady rate until the agent
  // ends the run by itself.
  const Sample start = Measure(agent->pid());
  std::atomic<bool> running{true};
  std::atomic<int> queued{0};
  std::thread feeder([&] {
    while (running) {
      const int n = ++queued;
      requests.Queue({.id = "q-" + std::to_string(n),
                      .payload = *base::json::Write(Value{{"model", model},
                                                          {"messages", {{{"role", "user"}, {"content", "ping " + std::to_string(n)}}}},
                                                          {"max_tokens", 16}})});
      std::this_thread::sleep_for(std::chrono::milliseconds(arg));
    }
  });
  Sample last = start;
  std::optional<int> code;
  while (!code) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    code = agent->Wait(ctx);
    cancel();
    if (!code) last = Measure(agent->pid());
  }
  running = false;
  feeder.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  int served = 0, errors = 0;
  for (const auto& c : requests.Completions()) {
    (c.body.find("\"status_code\":200") != std::string::npos ? served : errors)++;
  }
  std::printf("Qualification run: the agent ended it by itself after %.0f s, exit status %d, status \"%s\"\n",
              elapsed, *code, Status(b).c_str());
  std::printf("  requests queued %d (one every %ld ms), served %d, answered with an error %d, not answered %d\n",
              queued.load(), arg, served, errors, queued.load() - served - errors);
  std::printf("  agent RSS at the start of serving %.1f MiB (private %.1f MiB), at the end %.1f MiB (private %.1f MiB);"
              " CPU %.1f s in all\n",
              start.rss_kib / 1024.0, start.private_kib / 1024.0, last.rss_kib / 1024.0, last.private_kib / 1024.0,
              last.cpu_seconds);
  return *code == 0 ? 0 : 1;
}
