// The verified model download against the two ways to hash the same file:
// for each size, one random file served by the simulator over loopback HTTPS
// and three commands, each a process of its own, run in turn round after
// round (the order rotating), so a busy moment of the machine falls on all of
// them alike:
//   fetch      olv_fetch_once: download, hash while writing, flush, rename,
//              then the closing read of every byte (two hash passes)
//   openssl    `openssl dgst -sha256` of the served file (one pass)
//   sha256sum  `sha256sum` of the served file (one pass)
// Reported: median, fastest and slowest wall time of each, the fetch's time
// over openssl's, and the fetch client's own peak resident memory and CPU
// time (all its threads, user and system): on a busy machine the wall time
// of a pipeline of threads suffers more than that of one thread.
// --baseline adds another build's olv_fetch_once to the turns, to compare a
// change with what came before it on the same machine at the same time.
//   olv_adapters_bench [--runs N] [--sizes MiB,MiB,...] [--baseline PATH]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "adapters/model_fetch.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/system/process.h"
#include "testing/service_sim.h"

namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "bench: %s\n", message.c_str());
  std::exit(1);
}

bool IsFetch(const std::string& name) { return name.rfind("fetch", 0) == 0; }

// One random file of `mib` MiB served at the model hub's download path.
struct Artifact {
  std::string dir, file, sha256;
  int64_t size = 0;
  std::unique_ptr<testing_support::ServiceSim> sim;

  explicit Artifact(int64_t mib) : size(mib << 20) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "olv-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Die("no temporary folder");
    dir = tmpl;
    file = dir + "/source.bin";
    // Random blocks, so neither TLS nor the disk sees a pattern.
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    base::Sha256 h;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("cannot create " + file);
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(&block[i], &v, 8);
      }
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) Fail("short write to " + file);
      h.Update(block);
    }
    ::fsync(fd);
    ::close(fd);
    sha256 = h.HexDigest();

    sim = std::make_unique<testing_support::ServiceSim>(std::vector<std::string>{adapters::ModelHubHost()});
    const std::string path = file;
    const int64_t n = size;
    sim->On("GET", "/org/model/resolve/main/model.gguf", [path, n](const testing_support::RecordedRequest&) {
      testing_support::SimResponse r;
      r.content_length = n;
      r.stream = [path](const testing_support::StreamWrite& w) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::unique_ptr<char[]> buf(new char[1 << 20]);
        bool ok = fd >= 0;
        ssize_t got;
        while (ok && (got = ::read(fd, buf.get(), 1 << 20)) > 0) ok = w(buf.get(), static_cast<size_t>(got));
        if (fd >= 0) ::close(fd);
        return ok;
      };
      return r;
    });
  }
  ~Artifact() {
    sim.reset();
    RemoveModels();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Models() const { return dir + "/models"; }
  [[noreturn]] void Fail(const std::string& message) const {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    Die(message);
  }
  void RemoveModels() const {
    std::error_code ec;
    std::filesystem::permissions(Models() + "/model.gguf", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(Models(), ec);
  }
};

struct Command {
  std::string name;
  base::ProcessSpec spec;
  std::vector<double> seconds;
  std::vector<double> peak_mib;  // the fetch client's own, reported by it
  std::vector<double> cpu_s;     // likewise
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string LoadAverage() {
  double l[3] = {0, 0, 0};
  if (::getloadavg(l, 3) != 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
  return buf;
}

// Runs c once; what went wrong, or "".
std::string RunOne(Command& c, const Artifact& a) {
  const bool fetch = IsFetch(c.name);
  if (fetch) a.RemoveModels();
  const auto start = std::chrono::steady_clock::now();
  auto r = base::RunProcess(base::Context::Background(), c.spec);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok()) return c.name + ": " + base::Text(r.error());
  if (r->exit_code != 0) return c.name + " failed: " + r->err;
  if (fetch) {
    long kib = 0;
    double cpu = 0;
    if (std::sscanf(r->out.c_str(), "peak_rss_kib %ld cpu_s %lf", &kib, &cpu) != 2) {
      return c.name + ": no peak memory or CPU time reported";
    }
    c.peak_mib.push_back(static_cast<double>(kib) / 1024);
    c.cpu_s.push_back(cpu);
  } else if (r->out.find(a.sha256) == std::string::npos) {
    return c.name + ": wrong digest: " + r->out;
  }
  c.seconds.push_back(took);
  return "";
}

struct SizeResult {
  int64_t mib;
  double fetch_median, openssl_median, ratio, peak_mib, fetch_cpu;
};

std::optional<SizeResult> RunSize(int64_t mib, int runs, const std::string& client, const std::string& baseline) {
  std::printf("\n== %lld MiB: preparing the file...\n", static_cast<long long>(mib));
  std::fflush(stdout);
  Artifact a(mib);

  std::vector<std::string> env = base::EnvironWithout({"OLVENRAY_TEST_CA_FILE", "OLVENRAY_TEST_CONNECT_TO"});
  for (const auto& [k, v] : a.sim->ChildEnv()) env.push_back(k + "=" + v);
  auto fetch = [&](const std::string& name, const std::string& program) {
    Command c;
    c.name = name;
    c.spec.path = program;
    c.spec.args = {a.Models(), a.sha256, std::to_string(a.size)};
    c.spec.env = env;
    return c;
  };
  std::vector<Command> cmds(3);
  cmds[0] = fetch("fetch", client);
  cmds[1].name = "openssl";
  cmds[1].spec.path = "openssl";
  cmds[1].spec.args = {"dgst", "-sha256", a.file};
  cmds[2].name = "sha256sum";
  cmds[2].spec.path = "sha256sum";
  cmds[2].spec.args = {a.file};
  if (!baseline.empty()) cmds.push_back(fetch("fetch-base", baseline));

  // One warm-up of each, not counted: the served file is in the page cache
  // for every command alike.
  for (Command& c : cmds) {
    if (auto err = RunOne(c, a); !err.empty()) {
      std::fprintf(stderr, "bench: %s\n", err.c_str());
      return std::nullopt;
    }
    c.seconds.clear();
    c.peak_mib.clear();
    c.cpu_s.clear();
  }
  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::vector<double> ratios;
  for (int round = 0; round < runs; ++round) {
    for (size_t k = 0; k < cmds.size(); ++k) {
      if (auto err = RunOne(cmds[(round + k) % cmds.size()], a); !err.empty()) {
        std::fprintf(stderr, "bench: %s\n", err.c_str());
        return std::nullopt;
      }
    }
    ratios.push_back(cmds[0].seconds.back() / cmds[1].seconds.back());
  }
  std::printf("load average after:  %s\n", LoadAverage().c_str());

  std::printf("%-10s %9s %9s %9s %9s %13s %10s\n", "command", "median s", "min s", "max s", "MiB/s", "peak RSS MiB",
              "CPU s");
  for (const Command& c : cmds) {
    const double med = Median(c.seconds);
    std::printf("%-10s %9.3f %9.3f %9.3f %9.0f", c.name.c_str(), med,
                *std::min_element(c.seconds.begin(), c.seconds.end()),
                *std::max_element(c.seconds.begin(), c.seconds.end()), static_cast<double>(mib) / med);
    if (!c.peak_mib.empty()) {
      std::printf(" %13.1f %10.3f", *std::max_element(c.peak_mib.begin(), c.peak_mib.end()), Median(c.cpu_s));
    }
    std::printf("\n");
  }
  SizeResult out;
  out.mib = mib;
  out.fetch_median = Median(cmds[0].seconds);
  out.openssl_median = Median(cmds[1].seconds);
  out.ratio = out.fetch_median / out.openssl_median;
  out.peak_mib = *std::max_element(cmds[0].peak_mib.begin(), cmds[0].peak_mib.end());
  out.fetch_cpu = Median(cmds[0].cpu_s);
  std::printf("fetch / openssl: %.2fx (medians); per round %.2fx median, %.2fx to %.2fx\n", out.ratio,
              Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  std::vector<int64_t> sizes = {256, 1024, 2048};
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--sizes" && i + 1 < argc) {
      sizes.clear();
      for (const std::string& s : base::SplitList(argv[++i], ',')) sizes.push_back(std::atoll(s.c_str()));
    } else if (arg == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else {
      Die("usage: olv_adapters_bench [--runs N] [--sizes MiB,MiB,...] [--baseline PATH]");
    }
  }
  if (runs < 1 || sizes.empty() || std::any_of(sizes.begin(), sizes.end(), [](int64_t s) { return s <= 0; })) {
    Die("runs and sizes must be positive");
  }
  const std::string client = std::filesystem::path(platform::SelfExecutable()).parent_path() / "olv_fetch_once";
  std::printf("verified download vs. hashing the same file: %d runs each, alternated; %ld CPUs\n", runs,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<SizeResult> results;
  for (int64_t mib : sizes) {
    auto r = RunSize(mib, runs, client, baseline);
    if (!r) return 1;
    results.push_back(*r);
  }
  std::printf("\n%-8s %14s %14s %9s %14s %14s\n", "size", "fetch median", "openssl median", "ratio", "fetch peak RSS",
              "fetch CPU");
  for (const SizeResult& r : results) {
    std::printf("%5lld MiB %12.3f s %12.3f s %8.2fx %10.1f MiB %12.3f s\n", static_cast<long long>(r.mib),
                r.fetch_median, r.openssl_median, r.ratio, r.peak_mib, r.fetch_cpu);
  }
  return 0;
}
