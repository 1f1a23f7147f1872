// Wall time of "OlvenraySetup --claude-key GRANT" for a valid, unexpired
// credential, started as a coding tool starts it, beside /bin/true started
// the same way, and the failure before any keychain or lock work
// ("--claude-key" with a grant that is not a UUID) to show what process
// start alone costs. The in-process phases of the key mode (taking the lock,
// the first keychain read with its connection to the Secret Service) are
// timed in a fresh process of this program each.
//   olv_clients_bench PATH-TO-OlvenraySetup [RUNS]
// Runs in a D-Bus session with an unlocked keyring (scripts/bench-claude-key).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/system/process.h"
#include "setup-app/clients/credentials/credential_lock.h"
#include "setup-app/clients/credentials/credential_store.h"
#include "setup-app/clients/credentials/key_helpers.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/mode_words.h"

extern char** environ;

namespace {

struct Run {
  double ms = 0;
  int status = -1;
  std::string out;
};

// posix_spawn with standard output on a pipe read to its end, the way a
// tool reads a key helper's answer.
Run Spawn(const std::vector<std::string>& words) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void Report(const char* name, const std::vector<double>& ms) {
  std::printf("%-44s median %7.2f ms   p10 %7.2f   p90 %7.2f   (%zu runs)\n", name, Percentile(ms, 0.5),
              Percentile(ms, 0.1), Percentile(ms, 0.9), ms.size());
}

}  // namespace

// One fresh process: the lock, then the first keychain read of the process.
int Phases(const std::string& grant) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto t0 = Clock::now();
  setupapp::CredentialLock lock("device", grant, 5, setupapp::credentialLockDirectory());
  const auto t1 = Clock::now();
  std::optional<std::string> value;
  keychain::Status status = keychain::UserKeychain()->Copy(setupapp::deviceQuery(grant), value);
  const auto t2 = Clock::now();
  std::printf("%f %f %d\n", ms(t1 - t0), ms(t2 - t1), status);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--phases") return Phases(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-OlvenraySetup [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string setup = argv[1];
  const int runs = argc > 2 ? std::max(50, std::atoi(argv[2])) : 60;

  const std::string grant = setupapp::newUUID();
  const std::string token = "ol_client_bench_" + grant.substr(0, 8);
  auto store = keychain::UserKeychain();
  const keychain::Query query = setupapp::deviceQuery(grant);
  try {
    setupapp::saveClaudeCredential(
        *store, query,
        setupapp::encodeClaudeCredential(
            {token, "ol_refresh_bench", setupapp::credentialNow() + 3600, std::nullopt}));
  } catch (const setupapp::ClaudeSetupFailure& f) {
    std::fprintf(stderr, "cannot store the credential: %s\n", f.message.c_str());
    return 1;
  }

  const std::vector<std::string> key = {setup, setupapp::kClaudeKeyMode, grant};
  const std::vector<std::string> refused = {setup, setupapp::kClaudeKeyMode, "not-a-uuid"};
  const std::vector<std::string> truth = {"/bin/true", setupapp::kClaudeKeyMode, grant};
  for (int i = 0; i < 3; ++i) {  // warm the page cache
    Spawn(key);
    Spawn(truth);
    Spawn(refused);
  }
  const std::string self = platform::SelfExecutable();
  if (self.empty()) std::abort();
  const std::vector<std::string> phases = {self, "--phases", grant};
  std::vector<double> key_ms, truth_ms, refused_ms, lock_ms, read_ms;
  int bad = 0;
  for (int i = 0; i < runs; ++i) {
    Run k = Spawn(key);
    if (k.status != 0 || k.out != token + "\n") ++bad;
    key_ms.push_back(k.ms);
    truth_ms.push_back(Spawn(truth).ms);
    refused_ms.push_back(Spawn(refused).ms);
    double l = 0, r = 0;
    int status = -1;
    if (std::sscanf(Spawn(phases).out.c_str(), "%lf %lf %d", &l, &r, &status) != 3 || status != 0) ++bad;
    lock_ms.push_back(l);
    read_ms.push_back(r);
  }
  setupapp::deleteClientCredential(*store, query);

  Report("OlvenraySetup --claude-key GRANT", key_ms);
  Report("/bin/true", truth_ms);
  Report("OlvenraySetup --claude-key not-a-uuid", refused_ms);
  Report("  in process: the lock", lock_ms);
  Report("  in process: first keychain read", read_ms);
  std::printf("key helper minus /bin/true: %.2f ms; of that, before any lock or keychain work: %.2f ms\n",
              Percentile(key_ms, 0.5) - Percentile(truth_ms, 0.5), Percentile(refused_ms, 0.5) - Percentile(truth_ms, 0.5));
  if (bad != 0) {
    std::fprintf(stderr, "%d runs did not read the stored token\n", bad);
    return 1;
  }
  return 0;
}
