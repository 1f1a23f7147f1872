// Time from ManagedLlamaCPP::Prepare to a ready runtime against the fake
// llama-server (which is ready as soon as it listens), with the runtime
// installed and the model downloaded beforehand, as on every start after the
// first. Beside it, the fake's own start time (program start to its first
// 200 on /health, polled every millisecond) run directly, so the agent's
// overhead shows: the runtime and model verification before the start, the
// guardian, and the readiness wait, whose first health check comes one
// second after the start.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "adapters/guardian.h"
#include "adapters/llama_install.h"
#include "adapters/llama_models.h"
#include "adapters/managed_llama.h"
#include "adapters/model_fetch.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "testing/llama_release_sim.h"
#include "testing/service_sim.h"
#include "testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The installed runtime and a downloaded Qwen3-Coder model in a private
// folder, made once.
struct Installed {
  std::string dir;
  std::unique_ptr<testing_support::ServiceSim> sim;
  adapters::ManagedLlamaCPP base;  // the caller fields of every run
  std::string digest;

  Installed() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "olv-prepare-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    sim = std::make_unique<testing_support::ServiceSim>(
        std::vector<std::string>{adapters::LlamaReleaseHost(), adapters::LlamaAssetHost(), adapters::ModelHubHost()});
    testing_support::ServeLlamaRelease(*sim);
    const std::string gguf = *adapters::llamaModelFile(adapters::kQwen3CoderModel);
    const std::string weights = "GGUF" + std::string(1 << 20, '\x05');
    sim->On("GET", "/org/model/resolve/main/" + gguf, [weights](const testing_support::RecordedRequest&) {
      testing_support::SimResponse r;
      r.body = weights;
      return r;
    });
    base.Supervisor.Manifest.Files = {{gguf, base::Sha256Hex(weights), static_cast<int64_t>(weights.size())}};
    digest = *base.Supervisor.Manifest.Digest();
    base.RuntimeRoot = dir + "/" + adapters::llamaRuntimeDirName(adapters::nativeArchitecture()) + "/b11457";
    base.Supervisor.Root = dir + "/models/" + digest.substr(7);
    base.Supervisor.Source = std::string("https://") + adapters::ModelHubHost() + "/org/model/resolve/main";
    base.Supervisor.ContextLimit = 8192;
    base.Supervisor.OwnerRecordPath = dir + "/owner.json";
    base.Supervisor.OwnerDevice = "device-bench";
    base.Supervisor.OwnerPlan = std::string(64, 'a');
    const int64_t need = *adapters::LlamaModelMemoryRequired(adapters::kQwen3CoderModel, 8192);
    base.MemoryBudget = [need] { return need; };
    // Fetch everything once; the timed runs only verify.
    if (auto e = adapters::EnsureLlamaRuntime(base::Context::Background(), base.RuntimeRoot)) {
      std::fprintf(stderr, "install: %s\n", base::Text(e).c_str());
      std::abort();
    }
    if (auto e = adapters::FetchModel(base::Context::Background(), base.Supervisor.Root, base.Supervisor.Source,
                                      base.Supervisor.Manifest, digest)) {
      std::fprintf(stderr, "model: %s\n", base::Text(e).c_str());
      std::abort();
    }
  }
  ~Installed() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(dir, ec);
  }

  // A fresh runtime record, as the service builds one per preparation.
  std::unique_ptr<adapters::ManagedLlamaCPP> Runtime() const {
    auto rt = std::make_unique<adapters::ManagedLlamaCPP>();
    rt->RuntimeRoot = base.RuntimeRoot;
    rt->Supervisor.Root = base.Supervisor.Root;
    rt->Supervisor.Manifest = base.Supervisor.Manifest;
    rt->Supervisor.ContextLimit = base.Supervisor.ContextLimit;
    rt->Supervisor.OwnerRecordPath = base.Supervisor.OwnerRecordPath;
    rt->Supervisor.OwnerDevice = base.Supervisor.OwnerDevice;
    rt->Supervisor.OwnerPlan = base.Supervisor.OwnerPlan;
    rt->MemoryBudget = base.MemoryBudget;
    return rt;
  }
};

Installed& Setup() {
  static Installed installed;
  return installed;
}

void BM_PrepareToReady(benchmark::State& state) {
  Installed& in = Setup();
  base::HttpClient client(base::HttpClientOptions{.timeout = 5s});
  double total = 0, before_start = 0;
  for (auto _ : state) {
    auto rt = in.Runtime();
    // The second platform check comes right before the start: it splits the
    // agent's own preparation from start and readiness.
    Clock::time_point checked;
    int calls = 0;
    rt->CheckPlatform = [&]() -> base::Error {
      if (++calls == 2) checked = Clock::now();
      return nullptr;
    };
    const auto t0 = Clock::now();
    base::Error err = rt->Prepare(base::Context::Background(), client, adapters::kQwen3CoderModel, in.digest);
    const auto t1 = Clock::now();
    if (err) {
      state.SkipWithError(base::Text(err).c_str());
      break;
    }
    state.SetIterationTime(Seconds(t1 - t0));
    total += Seconds(t1 - t0);
    before_start += Seconds(checked - t0);
    if (auto e = rt->Stop()) {
      state.SkipWithError(("stop: " + base::Text(e)).c_str());
      break;
    }
    // What reconciliation does between runs.
    ::unlink(in.base.Supervisor.OwnerRecordPath.c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["prepare_s"] = total / n;
  state.counters["verify_before_start_s"] = before_start / n;
  state.counters["start_to_ready_s"] = (total - before_start) / n;
}

// A loopback port the system has just handed out, its listener closed.
int FreePort() { return testing_support::FreeLoopbackPort(); }

// The fake alone: program start to its first 200 on /health.
double FakeStartSeconds(const Installed& in, const base::HttpClient& client) {
  base::ProcessSpec cmd = adapters::llamaCommand(in.base.RuntimeRoot + "/llama-server", in.base.Supervisor.Root,
                                                 adapters::kQwen3CoderModel, 0, 8192);
  const int port = FreePort();
  for (size_t i = 0; i + 1 < cmd.args.size(); ++i) {
    if (cmd.args[i] == "--port") cmd.args[i + 1] = std::to_string(port);
  }
  cmd.env = adapters::llamaEnvironment();
  cmd.new_process_group = true;
  base::HttpRequest health;
  health.method = "GET";
  health.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  const auto t0 = Clock::now();
  auto p = base::Process::Start(cmd);
  if (!p.ok()) return -1;
  double took = -1;
  while (Clock::now() - t0 < 10s) {
    auto r = client.Do(base::Context::Background(), health);
    if (r.ok() && r->status == 200) {
      took = Seconds(Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  (*p)->Signal(SIGKILL);
  (*p)->Wait(base::Context::Background());
  return took;
}

void BM_FakeStart(benchmark::State& state) {
  Installed& in = Setup();
  base::HttpClient client(base::HttpClientOptions{.timeout = 1s});
  double total = 0;
  for (auto _ : state) {
    double s = FakeStartSeconds(in, client);
    if (s < 0) {
      state.SkipWithError("the fake did not start");
      break;
    }
    state.SetIterationTime(s);
    total += s;
  }
  state.counters["fake_start_s"] = total / static_cast<double>(state.iterations());
}

BENCHMARK(BM_FakeStart)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareToReady)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Prepare starts this program again as the runtime's guardian.
  if (adapters::isGuardianInvocation(argc, argv)) std::_Exit(adapters::runGuardian());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
