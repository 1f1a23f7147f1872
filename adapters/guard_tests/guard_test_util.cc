/*
 * Supplies the guardian tests with an agent mode that starts a guarded runtime and prints its
 * pids. It also builds and reads ownership records, polls for record states and for processes to
 * disappear, and drives a request budget that is cancelled while the runtime holds its health
 * check.
 */
#include "adapters/guard_tests/guard_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "adapters/guardian.h"
#include "base/files.h"
#include "base/http.h"

namespace guard_test {

using namespace std::chrono_literals;

int RunAgentMode(int argc, char** argv) {
  if (argc < 4) return 2;
  base::ProcessSpec runtime;
  runtime.path = argv[3];
  for (int i = 4; i < argc; ++i) runtime.args.push_back(argv[i]);
  adapters::GuardedStart s = adapters::StartGuardedRuntime(runtime, argv[2], Owner());
  if (s.err) {
    std::printf("error: %s\n", base::Text(s.err).c_str());
  } else {
    std::printf("%lld %d\n", static_cast<long long>(s.runtime_pid), static_cast<int>(s.guardian->pid()));
  }
  std::fflush(stdout);
  // Keeps s, and with it the life handle, alive until the test kills this process.
  for (;;) ::pause();
}

std::string Hex64(char c) { return std::string(64, c); }

adapters::RuntimeOwnership Owner(char instance) {
  // Plan is 64 'a' and instance is 64 copies of `instance`; the empty state and PID 0 are what the
  // tests' expected contracts show.
  return adapters::RuntimeOwnership{"device-1", Hex64('a'), Hex64(instance), "", 0};
}

std::string RecordText(const std::string& path) {
  auto r = adapters::ReadRuntimeOwnership(path);
  if (!r.ok()) return "error: " + base::Text(r.error());
  // Encoding again lets the result compare equal to the Running() and Stopped() texts, however the
  // file itself is laid out.
  return base::json::Write(adapters::encodeRuntimeOwnership(*r)).value();
}

bool WaitForState(const std::string& path, const std::string& state) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    auto r = adapters::ReadRuntimeOwnership(path);
    if (r.ok() && r->State == state) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string BudgetCancelledDuringAHungHealthCheck(adapters::RequestBudgeter& budgeter, const std::string& marker,
                                                  const std::function<void()>& release) {
  // Only the request's end may end the held check, never this time-out.
  const base::HttpClient patient(base::HttpClientOptions{.timeout = 600s});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> outcome;
  std::thread request([&, ctx = ctx] {
    auto budget = budgeter.Budget(ctx, patient, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
                                  "strict");
    std::lock_guard<std::mutex> lock(mu);
    outcome = budget.ok() ? "granted" : base::Text(budget.error());
    cv.notify_all();
  });
  bool held = false;
  // Polls for up to 60 s for the marker the fake runtime writes while it holds its health check.
  // cancel runs either way, so the request thread can end.
  for (auto until = std::chrono::steady_clock::now() + 60s; !held && std::chrono::steady_clock::now() < until;) {
    held = std::filesystem::exists(marker);
    if (!held) std::this_thread::sleep_for(10ms);
  }
  cancel();
  std::string out;
  {
    std::unique_lock<std::mutex> lock(mu);
    // Without the marker no outcome is awaited; with it, the budget gets 60 s to react to the
    // cancellation.
    if (held && cv.wait_for(lock, 60s, [&] { return outcome.has_value(); })) out = *outcome;
  }
  // An empty out means no outcome was taken, so release ends the runtime and lets the budget
  // finish before join.
  if (out.empty()) release();
  request.join();
  if (!held) return "the health check was never held";
  return out;
}

namespace {
bool Gone(pid_t id, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Signal 0 only probes for the process, and a negative id addresses a whole group. Only ESRCH
    // counts as gone, so EPERM keeps polling.
    if (::kill(id, 0) != 0 && errno == ESRCH) return true;
    // With a wait of 0, exactly one probe is made.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}
}  // namespace

// Ids of zero or below return false, which keeps kill from being sent to our own group or to every
// process.
bool GroupGone(pid_t group, std::chrono::milliseconds wait) { return group > 0 && Gone(-group, wait); }
bool ProcessGone(pid_t pid, std::chrono::milliseconds wait) { return pid > 0 && Gone(pid, wait); }

void KillGroup(pid_t group) {
  if (group > 0) ::kill(-group, SIGKILL);
}

std::optional<int> WaitExit(base::Process& p) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  auto code = p.Wait(ctx);
  cancel();
  return code;
}

std::string ReadText(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : "<unreadable: " + base::Text(r.error()) + ">";
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  // chmod sets the mode again after the write; a failure in either step aborts the test binary.
  if (base::WriteFileInPlace(path, text, mode) || ::chmod(path.c_str(), mode) != 0) std::abort();
}

base::ProcessSpec Sh(const std::string& script) {
  return base::ProcessSpec{.path = "/bin/sh", .args = {"-c", script}};
}

}  // namespace guard_test
