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
// machine's load hits all of them alike. OLV_BENCH_REQUESTS sets the number
// of rounds (2000 by default).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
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

void BM_RequestLatency(benchmark::State& state) {
  // Kept connections last as long as a production front end keeps them.
  testing_support::SetSimKeepAlive(std::chrono::seconds(75));
  testing_support::ServiceSim sim;
  testing_support::DeviceRequests requests(sim, kDevice);
  testing_support::FakeLlamaServer runtime(kModel, kContext);
  testing_support::BudgetedRuntime adapter(runtime.URL(), kModel, kContext);
  // The runtime serves from this process: its health check proves, as the
  // managed runtime's does, that this process holds the port.
  adapter.ListenerPID = ::getpid();
  const agent::State device{kDevice, "bench-token"};
  const base::HttpClient service_client = deviceagent::deviceServiceClient();
  base::HttpClientOptions runtime_options;
  runtime_options.timeout = std::chrono::seconds(55);
  const base::HttpClient runtime_client(runtime_options);
  const std::string body = RequestBody();
  const testing_support::DeviceRequests::Envelope envelope{"bench_request", body, "adapt"};
  const std::string next_url = agent::DeviceURL(sim.DeviceAgentURL(), kDevice, "/requests/next");

  base::HttpRequest direct;
  direct.method = "POST";
  direct.url = runtime.URL() + "/v1/chat/completions";
  direct.headers.emplace_back("Content-Type", "application/json");
  direct.body = body;

  Samples& s = Collected();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto answer = runtime_client.Do(base::Context::Background(), direct, deviceagent::kRuntimeAnswerLimit);
    auto t1 = Clock::now();
    if (!answer.ok() || answer->status != 200) {
      state.SkipWithError("direct call failed");
      return;
    }

    state.PauseTiming();
    requests.Queue(envelope);
    state.ResumeTiming();
    auto t2 = Clock::now();
    deviceagent::pollResult polled = deviceagent::devicePollOnce(service_client, sim.DeviceAgentURL(), device,
                                                                 &adapter, std::chrono::seconds(55));
    auto t3 = Clock::now();
    if (!polled.Work || polled.Err) {
      state.SkipWithError(("agent path failed: " + base::Text(polled.Err)).c_str());
      return;
    }

    // The same path once more without the listener check: the added time
    // less lsof, measured rather than subtracted (lsof's time varies far
    // more than the rest on a busy machine).
    state.PauseTiming();
    requests.Queue(envelope);
    adapter.ListenerPID = 0;
    auto n0 = Clock::now();
    deviceagent::pollResult unchecked = deviceagent::devicePollOnce(service_client, sim.DeviceAgentURL(), device,
                                                                    &adapter, std::chrono::seconds(55));
    auto n1 = Clock::now();
    adapter.ListenerPID = ::getpid();
    if (!unchecked.Work || unchecked.Err) {
      state.SkipWithError(("agent path without lsof failed: " + base::Text(unchecked.Err)).c_str());
      return;
    }
    auto l0 = Clock::now();
    const bool listens = adapters::ListensOn(base::Context::Background(), ::getpid(), runtime.URL());
    auto l1 = Clock::now();
    auto t4 = Clock::now();
    auto budget = adapter.Budget(base::Context::Background(), runtime_client, body, "adapt");
    auto t5 = Clock::now();
    auto empty = agent::DeviceCall(base::Context::Background(), service_client, "GET", next_url, device.AgentToken,
                                   std::nullopt, 200, 1024);
    auto t6 = Clock::now();
    adapter.ListenerPID = 0;
    auto r0 = Clock::now();
    auto unchecked_budget = adapter.Budget(base::Context::Background(), runtime_client, body, "adapt");
    auto r1 = Clock::now();
    adapter.ListenerPID = ::getpid();
    state.ResumeTiming();
    if (!listens || !budget.ok() || !unchecked_budget.ok() || !empty.ok() || empty->head.status != 204) {
      state.SkipWithError("budget or service call failed");
      return;
    }

    s.direct.push_back(Micros(t1 - t0).count());
    s.agent.push_back(Micros(t3 - t2).count());
    s.added.push_back(Micros((t3 - t2) - (t1 - t0)).count());
    s.lsof.push_back(Micros(l1 - l0).count());
    s.added_less_lsof.push_back(Micros((n1 - n0) - (t1 - t0)).count());
    s.budget.push_back(Micros(t5 - t4).count());
    s.round_trips.push_back(Micros(r1 - r0).count());
    s.service.push_back(Micros(t6 - t5).count());
    // What is left of the added time once the budget (its lsof run and
    // round trips) and the two service calls (poll, completion) of this
    // round are taken out.
    s.own.push_back(Micros((t3 - t2) - (t1 - t0) - (t5 - t4) - 2 * (t6 - t5)).count());
  }
  state.counters["direct_p50_us"] = Percentile(s.direct, 0.5);
  state.counters["agent_p50_us"] = Percentile(s.agent, 0.5);
  state.counters["added_p99_us"] = Percentile(s.added, 0.99);
}

int Rounds() {
  const char* n = std::getenv("OLV_BENCH_REQUESTS");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 2000;
}

void PrintSummary() {
  const Samples& s = Collected();
  if (s.direct.empty()) return;
  auto ms = [](double us) { return us / 1000.0; };
  std::printf("\nPer request over loopback (%zu rounds), milliseconds:\n", s.direct.size());
  std::printf("  %-44s %10s %10s\n", "", "median", "p99");
  auto row = [&](const char* name, const std::vector<double>& v) {
    std::printf("  %-44s %10.3f %10.3f\n", name, ms(Percentile(v, 0.5)), ms(Percentile(v, 0.99)));
  };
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
  std::printf("  goal: added less the lsof run: median <= 1.5 ms, p99 <= 5 ms\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_RequestLatency", BM_RequestLatency)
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
