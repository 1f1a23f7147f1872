// The latency the device agent adds to one chat-completions request. Each
// round sends the same request
//   - straight to the fake llama-server (what a client next to the runtime
//     would see), and
//   - through the agent (twice: with the listener check, and without it for
//     the added time less lsof): queued on the service simulator, polled over
//     loopback HTTPS, budgeted (health check with the managed runtime's
//     listener check by `lsof`, /props, /apply-template and /tokenize on the
//     runtime), forwarded, and completed back to the simulator over HTTPS,
// and times, beside them, one `lsof` listener check, the budget (with and
// without it) and one HTTPS call to the simulator (on the agent's kept
// connection, as in service), so the added time can be split into
// those and the agent's own work. Rounds interleave the paths, so drift in the
// machine's load hits all of them alike.
//
// Two more runs of as many rounds have no listener check anywhere: the
// direct call and the agent's path, back to back in one, each after an idle
// pause as long as the first run's median lsof run in the other. On a
// virtual machine an exchange after an idle pause of some milliseconds
// costs two to four times as much, whoever paused, and so does every
// exchange of the agent's path after its lsof run; these runs show that
// share apart. OLV_BENCH_REQUESTS sets the number
// of rounds of each run (2000 by default).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/managed_vllm.h"
#include "agent/api.h"
#include "device-agent/modes.h"
#include "device-agent/polling.h"
#include "testing/budget_runtime.h"
#include "testing/fake_runtime.h"
#include "testing/service_sim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr const char* kDevice = "bench-device";
constexpr const char* kModel = "qwen3-coder:30b-a3b-instruct-q4_k_m";
constexpr int64_t kContext = 32768;

std::string RequestBody() {
  using testing_support::FakeLlamaServer;
  return std::string(R"({"model":")") + kModel + R"(","messages":[)" +
         R"({"role":"system","content":")" + FakeLlamaServer::Words(150) + R"("},)" +
         R"({"role":"user","content":")" + FakeLlamaServer::Words(250) + R"("}],)" +
         R"("temperature":0.7,"max_tokens":512})";
}

struct Samples {
  std::vector<double> direct, agent, added, lsof, added_less_lsof, budget, round_trips, service, own;
};

// A run without listener checks.
struct QuietSamples {
  std::vector<double> direct, added;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

Samples& Collected() {
  static Samples s;
  return s;
}

// The run without pauses, and the one with them.
QuietSamples& CollectedQuiet(bool paused) {
  static QuietSamples s[2];
  return s[paused];
}

// What every run sets up: the service simulator with a device's queue, the
// fake runtime behind the budget, and the agent's clients.
struct Bench {
  // Kept connections last as long as a production front end keeps them.
  struct KeepAlive {
    KeepAlive() { testing_support::SetSimKeepAlive(std::chrono::seconds(75)); }
  } keep_alive;
  testing_support::ServiceSim sim;
  testing_support::DeviceRequests requests{sim, kDevice};
  testing_support::FakeLlamaServer runtime{kModel, kContext};
  testing_support::BudgetedRuntime adapter{runtime.URL(), kModel, kContext};
  const agent::State device{kDevice, "bench-token"};
  const base::HttpClient service_client = deviceagent::deviceServiceClient();
  const base::HttpClient runtime_client{RuntimeOptions()};
  const std::string body = RequestBody();
  const testing_support::DeviceRequests::Envelope envelope{"bench_request", body, "adapt"};
  const std::string next_url = agent::DeviceURL(sim.DeviceAgentURL(), kDevice, "/requests/next");
  base::HttpRequest direct = DirectRequest(runtime.URL(), body);

  static base::HttpClientOptions RuntimeOptions() {
    base::HttpClientOptions o;
    o.timeout = std::chrono::seconds(55);
    return o;
  }
  static base::HttpRequest DirectRequest(const std::string& url, const std::string& body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = url + "/v1/chat/completions";
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return r;
  }

  // The request straight to the runtime: its time, or none (the state then
  // says why).
  std::optional<Clock::duration> Direct(benchmark::State& state) {
    auto t0 = Clock::now();
    auto answer = runtime_client.Do(base::Context::Background(), direct, deviceagent::kRuntimeAnswerLimit);
    auto t1 = Clock::now();
    if (!answer.ok() || answer->status != 200) {
      state.SkipWithError("direct call failed");
      return std::nullopt;
    }
    return t1 - t0;
  }

  // The request queued and taken through the agent: its time from the poll
  // to the completion's answer, or none.
  std::optional<Clock::duration> ThroughAgent(benchmark::State& state) {
    requests.Queue(envelope);
    auto t0 = Clock::now();
    deviceagent::pollResult polled = deviceagent::devicePollOnce(
        base::Context::Background(), service_client, sim.DeviceAgentURL(), device, &adapter, std::chrono::seconds(55));
    auto t1 = Clock::now();
    if (!polled.Work || polled.Err) {
      state.SkipWithError(("agent path failed: " + base::Text(polled.Err)).c_str());
      return std::nullopt;
    }
    return t1 - t0;
  }
};

void BM_RequestLatency(benchmark::State& state) {
  Bench b;
  // The runtime serves from this process: its health check proves, as the
  // managed runtime's does, that this process holds the port.
  const int64_t self = ::getpid();
  b.adapter.ListenerPID = self;

  Samples& s = Collected();
  for (auto _ : state) {
    auto direct = b.Direct(state);
    if (!direct) return;
    auto agent = b.ThroughAgent(state);
    if (!agent) return;

    // The same path once more without the listener check: the added time
    // less lsof, measured rather than subtracted (lsof's time varies far
    // more than the rest on a busy machine).
    state.PauseTiming();
    b.adapter.ListenerPID = 0;
    auto unchecked = b.ThroughAgent(state);
    b.adapter.ListenerPID = self;
    if (!unchecked) return;
    auto l0 = Clock::now();
    const bool listens = adapters::ListensOn(base::Context::Background(), self, b.runtime.URL());
    auto l1 = Clock::now();
    auto t4 = Clock::now();
    auto budget = b.adapter.Budget(base::Context::Background(), b.runtime_client, b.body, "adapt");
    auto t5 = Clock::now();
    auto empty = agent::DeviceCall(base::Context::Background(), b.service_client, "GET", b.next_url,
                                   b.device.AgentToken, std::nullopt, 200, 1024);
    auto t6 = Clock::now();
    b.adapter.ListenerPID = 0;
    auto r0 = Clock::now();
    auto unchecked_budget = b.adapter.Budget(base::Context::Background(), b.runtime_client, b.body, "adapt");
    auto r1 = Clock::now();
    b.adapter.ListenerPID = self;
    state.ResumeTiming();
    if (!listens || !budget.ok() || !unchecked_budget.ok() || !empty.ok() || empty->head.status != 204) {
      state.SkipWithError("budget or service call failed");
      return;
    }

    s.direct.push_back(Micros(*direct).count());
    s.agent.push_back(Micros(*agent).count());
    s.added.push_back(Micros(*agent - *direct).count());
    s.lsof.push_back(Micros(l1 - l0).count());
    s.added_less_lsof.push_back(Micros(*unchecked - *direct).count());
    s.budget.push_back(Micros(t5 - t4).count());
    s.round_trips.push_back(Micros(r1 - r0).count());
    s.service.push_back(Micros(t6 - t5).count());
    // What is left of the added time once the budget (its lsof run and
    // round trips) and the two service calls (poll, completion) of this
    // round are taken out.
    s.own.push_back(Micros(*agent - *direct - (t5 - t4) - 2 * (t6 - t5)).count());
  }
  state.counters["direct_p50_us"] = Percentile(s.direct, 0.5);
  state.counters["agent_p50_us"] = Percentile(s.agent, 0.5);
  state.counters["added_p99_us"] = Percentile(s.added, 0.99);
}

// No listener check in the whole run, so no lsof run leaves the machine
// idle between the timed calls; with the argument 1, each timed call (the
// direct one and the agent's path) comes after an idle pause as long as the
// first run's median lsof run.
void BM_RequestLatencyWithoutListenerCheck(benchmark::State& state) {
  Bench b;
  const bool paused = state.range(0) != 0;
  // (When the first run was filtered out, a few lsof runs of its own.)
  std::vector<double> lsof = Collected().lsof;
  const bool measure = lsof.empty();
  for (int i = 0; measure && i < 5; ++i) {
    auto l0 = Clock::now();
    (void)adapters::ListensOn(base::Context::Background(), ::getpid(), b.runtime.URL());
    lsof.push_back(Micros(Clock::now() - l0).count());
  }
  const auto pause = std::chrono::microseconds(static_cast<int64_t>(Percentile(lsof, 0.5)));
  QuietSamples& s = CollectedQuiet(paused);
  for (auto _ : state) {
    if (paused) std::this_thread::sleep_for(pause);
    auto direct = b.Direct(state);
    if (!direct) return;
    if (paused) std::this_thread::sleep_for(pause);
    auto agent = b.ThroughAgent(state);
    if (!agent) return;
    s.direct.push_back(Micros(*direct).count());
    s.added.push_back(Micros(*agent - *direct).count());
  }
  state.counters["added_p50_us"] = Percentile(s.added, 0.5);
}

int Rounds() {
  const char* n = std::getenv("OLV_BENCH_REQUESTS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 2000;
}

void PrintSummary() {
  auto ms = [](double us) { return us / 1000.0; };
  auto row = [&](const char* name, const std::vector<double>& v) {
    std::printf("  %-44s %10.3f %10.3f\n", name, ms(Percentile(v, 0.5)), ms(Percentile(v, 0.99)));
  };
  auto title = [](const char* text, size_t rounds) {
    std::printf("\n%s (%zu rounds), milliseconds:\n", text, rounds);
    std::printf("  %-44s %10s %10s\n", "", "median", "p99");
  };
  const Samples& s = Collected();
  if (!s.direct.empty()) {
    title("Per request over loopback", s.direct.size());
    row("straight to the runtime", s.direct);
    row("through the agent (poll..completion)", s.agent);
    row("added by the agent (paired difference)", s.added);
    row("  of it: the listener check (one lsof run)", s.lsof);
    row("added by the agent without the lsof run", s.added_less_lsof);
    row("  of it: budget (lsof and 4 round trips)", s.budget);
    row("    the budget's 4 round trips alone", s.round_trips);
    row("  of it: one HTTPS call to the service", s.service);
    row("  of it: the agent's own work (the rest)", s.own);
    const double added = Percentile(s.added, 0.5);
    if (added > 0) {
      std::printf("  budget share of the added median: %.0f%%; the two service calls (poll, completion): %.0f%%\n",
                  100.0 * Percentile(s.budget, 0.5) / added, 100.0 * 2 * Percentile(s.service, 0.5) / added);
    }
  }
  auto quiet = [&](const char* text, const QuietSamples& q) {
    if (q.direct.empty()) return;
    title(text, q.direct.size());
    row("straight to the runtime", q.direct);
    row("added by the agent (paired difference)", q.added);
  };
  quiet("Without any listener check in the run", CollectedQuiet(false));
  quiet("The same, each call after an idle pause as long as an lsof run", CollectedQuiet(true));
  std::printf("\n  goal: added by the agent, not counting the lsof run: median <= 1.5 ms, p99 <= 5 ms\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_RequestLatency", BM_RequestLatency)
      ->Iterations(Rounds())
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_RequestLatencyWithoutListenerCheck", BM_RequestLatencyWithoutListenerCheck)
      ->Arg(0)
      ->Arg(1)
      ->Iterations(Rounds())
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
