// FetchModel of one large artifact (1 GiB by default; OLV_BENCH_MIB changes
// it) served by the simulator over loopback HTTPS, beside `sha256sum` of the
// same file. Peak resident memory is reported for each, so a body that was
// held in memory would show.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "adapters/model_fetch.h"
#include "base/crypto.h"
#include "base/process.h"
#include "testing/service_sim.h"

namespace {

struct Artifact {
  std::string dir;
  std::string file;
  int64_t size = 0;
  adapters::ModelManifest manifest;
  std::string approved;
  std::unique_ptr<testing_support::ServiceSim> sim;

  Artifact() {
    const char* mib = std::getenv("OLV_BENCH_MIB");
    size = int64_t{mib ? std::atoi(mib) : 1024} << 20;
    std::string tmpl = (std::filesystem::temp_directory_path() / "olv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    file = dir + "/source.bin";
    // Random blocks, so neither TLS nor the disk sees a pattern.
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    base::Sha256 h;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&block[i], &v, 8);
      }
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
      h.Update(block);
    }
    ::fsync(fd);
    ::close(fd);
    manifest.Files = {{"model.gguf", h.HexDigest(), size}};
    approved = *manifest.Digest();

    sim = std::make_unique<testing_support::ServiceSim>(std::vector<std::string>{adapters::ModelHubHost()});
    const std::string path = file;
    const int64_t n = size;
    sim->On("GET", "/org/model/resolve/main/model.gguf", [path, n](const testing_support::RecordedRequest&) {
      testing_support::SimResponse r;
      r.content_length = n;
      r.stream = [path](const testing_support::StreamWrite& w) {
        int fd = ::open(path.c_str(), O_RDONLY);
        std::unique_ptr<char[]> buf(new char[1 << 20]);
        bool ok = true;
        ssize_t got;
        while (ok && (got = ::read(fd, buf.get(), 1 << 20)) > 0) ok = w(buf.get(), static_cast<size_t>(got));
        ::close(fd);
        return ok;
      };
      return r;
    });
  }
  ~Artifact() {
    sim.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Artifact& Shared() {
  static Artifact a;
  return a;
}

long MaxRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

void BM_Sha256sum(benchmark::State& state) {
  Artifact& a = Shared();
  for (auto _ : state) {
    base::ProcessSpec cmd;
    cmd.path = "sha256sum";
    cmd.args = {a.file};
    auto r = base::RunProcess(base::Context::Background(), cmd);
    if (!r.ok() || r->exit_code != 0 || r->out.substr(0, 64) != a.manifest.Files[0].SHA256) {
      state.SkipWithError("sha256sum failed");
      return;
    }
  }
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  state.counters["child_maxrss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
  state.SetBytesProcessed(state.iterations() * a.size);
}

void BM_FetchModelAndVerify(benchmark::State& state) {
  Artifact& a = Shared();
  const std::string models = a.dir + "/models/" + a.approved.substr(7);
  long rss_before = MaxRssMiB();
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::permissions(models + "/model.gguf", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(models, ec);
    state.ResumeTiming();
    auto err = adapters::FetchModel(base::Context::Background(), models,
                                    std::string("https://") + adapters::ModelHubHost() + "/org/model/resolve/main",
                                    a.manifest, a.approved);
    if (err) {
      state.SkipWithError(base::Text(err).c_str());
      return;
    }
  }
  state.counters["maxrss_MiB"] = static_cast<double>(MaxRssMiB());
  state.counters["maxrss_growth_MiB"] = static_cast<double>(MaxRssMiB() - rss_before);
  state.SetBytesProcessed(state.iterations() * a.size);
}

BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FetchModelAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
