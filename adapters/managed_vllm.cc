/*
 * Supervises one model runtime process for ManagedVLLM. prepareModel verifies files and records
 * their identities and a port, and setProcess stores the command. startVerifiedProcess makes an
 * instance id, launches the process directly or through StartGuardedRuntime, hands the waited-for
 * process to a waiter task, and polls health until ready. The waiter and the supervisor share a
 * Run record under its mutex, which alive, waitExited and stop read. stop ends a guarded run by
 * closing the guardian's lifetime pipe and reading the ownership record, and an unguarded one by
 * killing its process group and probing until it is gone.
 */
#include "adapters/managed_vllm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "adapters/budget.h"
#include "adapters/model_fetch.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/file_times.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sys.h"
#include "base/time.h"
#include "platform/probes/tool_paths.h"

namespace adapters {
namespace {

using base::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A guarded stop waits this long for the guardian to exit before reading its record.
constexpr auto kGuardedStopWait = seconds(7);
// An unguarded stop waits this long for the waiter to see the process end.
constexpr auto kUnguardedExitWait = seconds(5);
// After that the group is probed every kProbeInterval for up to kGroupProof: at most 250 probes of
// 20 ms.
constexpr auto kGroupProof = seconds(5);
constexpr auto kProbeInterval = milliseconds(20);
// Readiness wakes once a second to check liveness and health until readinessLimit.
constexpr auto kReadinessTick = seconds(1);
// Each lsof listener check gets at most two seconds.
constexpr auto kListenerCheckLimit = seconds(2);

// errno as Go's syscall errors read: "operation not permitted".
base::Error SystemError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::NewError(text);
}

// A free TCP port on 127.0.0.1, chosen by the system; free when chosen, not
// reserved.
base::Result<int> FreeLoopbackPort() {
  base::UniqueFd fd = base::sys::Socket(AF_INET, SOCK_STREAM, 0);
  if (!fd.valid()) return base::NewError("listen tcp 127.0.0.1:0: socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Port 0 makes the kernel assign one, and getsockname reads which. The descriptor closes on
  // return, leaving the port for the runtime to bind.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0) {
    return base::NewError("listen tcp 127.0.0.1:0: bind: " + std::string(std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::NewError("listen tcp 127.0.0.1:0: " + std::string(std::strerror(errno)));
  }
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace

// The waiter's side: `running` and the one-time `exited` event.
struct ManagedVLLM::Run {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Drops to false as soon as the wait returns; alive reads it.
  bool running = false;
  // Becomes true only after the exit is logged and reported, then stays true; waitExited waits on
  // it.
  bool exited = false;
};

base::Error EnsureMacRuntime(const base::ContextPtr&, const std::string&) {
  return base::NewError("vLLM installation is unavailable in this llama.cpp-only Agent package");
}

base::Result<std::string> runtimeInstanceID() {
  // A RandomBytes failure is passed on and no id is made.
  auto raw = base::RandomBytes(32);
  if (!raw) return raw.error();
  return base::HexEncode(*raw);
}

void logManagedExit(const std::optional<ExitState>& state, const std::string& report_path) {
  if (!state) {
    base::LogPrint("managed runtime exited: status_unavailable");
    return;
  }
  base::LogPrint("managed runtime exited: code=" + std::to_string(state->exit_code) +
                 " signal=" + std::to_string(state->signal));
  if (report_path.empty()) return;
  base::json::Value report = base::json::Value::object();
  report["exit_code"] = state->exit_code;
  report["received_at"] = base::FormatRFC3339(std::chrono::system_clock::now());
  report["signal"] = state->signal;
  // Best effort: left for inspection, read by nothing.
  auto text = base::json::Write(report);
  if (!text) return;
  (void)base::WriteFileAtomic(report_path, *text, 0600,
                              base::AtomicWriteOptions{.temp_prefix = ".runtime-exit-", .sync = false});
}

ManagedVLLM::ManagedVLLM() = default;

ManagedVLLM::~ManagedVLLM() {
  // The guardian tears its runtime down; the waiter's group, ending, kills an
  // unguarded runtime's group itself. Either way the waiter is then joined.
  closeGuardianLife();
}

base::Error ManagedVLLM::Prepare(const base::ContextPtr& ctx, const base::HttpClient&, const std::string&,
                                 const std::string&) {
  return EnsureMacRuntime(ctx, Python);
}

// Reported only when QualifiedLimits is present; OwnedInstanceID returns the id regardless.
std::string ManagedVLLM::InstanceID() const { return QualifiedLimits ? instance_ : ""; }

base::Error ManagedVLLM::PrepareArtifacts(const base::ContextPtr& ctx, const std::string&, const std::string& digest) {
  return FetchModel(ctx, Root, Source, Manifest, digest);
}

base::Result<int> ManagedVLLM::prepareModel(const base::ContextPtr& ctx, const std::string& model,
                                            const std::string& digest) {
  // An empty Source means the files are expected in Root already, so only verification runs.
  if (!Source.empty()) {
    if (base::Error err = FetchModel(ctx, Root, Source, Manifest, digest)) return err;
  }
  if (base::Error err = Manifest.Verify(Root, digest)) return err;
  // Rebuilt on each prepare after verification: the device, inode, size and mtime of each file,
  // which ModelDigest later compares.
  files_.clear();
  for (const auto& f : Manifest.Files) {
    const std::string path = base::JoinPath(Root, f.Path);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return base::ErrnoError("stat", path, errno);
    files_[f.Path] = FileIdentity{st.st_dev, st.st_ino, st.st_size, base::TimesOf(st).modified};
  }
  auto port = FreeLoopbackPort();
  if (!port.ok()) return port.error();
  endpoint_ = "http://127.0.0.1:" + std::to_string(*port);
  model_ = model;
  digest_ = digest;
  return *port;
}

void ManagedVLLM::setProcess(base::ProcessSpec command, base::ContextPtr bound) {
  process_ = std::move(command);
  processContext_ = std::move(bound);
}

base::Error ManagedVLLM::startVerifiedProcess(const base::ContextPtr& ctx, const base::HttpClient& client) {
  // One start per record: the service builds a new one for the next attempt.
  if (run_) return base::NewError("could not start verified runtime");
  // A process group of its own lets stop kill the runtime and its children with one kill(-pid).
  process_.new_process_group = true;
  auto instance = runtimeInstanceID();
  if (!instance.ok()) return instance.error();
  instance_ = *instance;
  // Any start error, including a guardian's refusal, is reported with this one message.
  if (startOwnedProcess()) return base::NewError("could not start verified runtime");

  // Example with readinessLimit 300 s: wakes at 1 s, 2 s, and so on, and finally at the deadline;
  // each wake checks liveness, then health.
  const auto deadline = Clock::now() + readinessLimit;
  auto next_tick = Clock::now() + kReadinessTick;
  for (;;) {
    const auto wake = std::min(next_tick, deadline);
    // WaitFor returning true means ctx ended first, so the runtime is stopped and the context's
    // error returned.
    if (ctx->WaitFor(wake - Clock::now())) {
      (void)Stop();
      return ctx->Err();
    }
    // Only a wake that was the deadline itself times out.
    if (wake == deadline && Clock::now() >= deadline) {
      (void)Stop();
      return base::NewError("verified runtime startup timed out");
    }
    next_tick += kReadinessTick;
    // A process that has already exited is not stopped again.
    if (!alive()) return base::NewError("verified runtime exited during startup");
    if (healthy(ctx, client)) return nullptr;
  }
}

base::Error ManagedVLLM::startOwnedProcess() {
  // Without QualifiedLimits or RequireGuardian the runtime is a direct child, and the waiter waits
  // for it.
  if (!QualifiedLimits && !RequireGuardian) {
    auto started = base::Process::Start(process_);
    if (!started.ok()) return started.error();
    startWaiter(std::move(*started), false);
    return nullptr;
  }
  if (OwnerRecordPath.empty() || OwnerDevice.empty() || OwnerPlan.empty()) {
    return base::NewError("durable runtime ownership required");
  }
  // The record starts with an empty state; stop later requires the guardian to have written
  // "stopped" with this instance id.
  RuntimeOwnership record{OwnerDevice, OwnerPlan, instance_, "", 0};
  GuardedStart s = StartGuardedRuntime(process_, OwnerRecordPath, record, guardianLaunch);
  if (s.guardian) {
    // From now on the process waited for is the guardian; after a refused
    // start too, so that Stop can still prove its end.
    guarded_ = true;
    // The lifetime pipe's descriptor moves into the atomic, and closeGuardianLife closes it.
    guardianLife_.store(s.life.release());
    // The runtime's own pid lets ownsListener check the runtime, not the guardian, for the
    // listening socket.
    runtimePID_ = s.runtime_pid;
    startWaiter(std::move(s.guardian), true);
  }
  return s.err;
}

void ManagedVLLM::startWaiter(std::shared_ptr<base::Process> process, bool guarded) {
  // A fresh Run for each start. The lambda holds its own shared_ptr, so the waiter can still write
  // to it after the supervisor drops it.
  run_ = std::make_shared<Run>();
  processPID_ = process->pid();
  {
    std::lock_guard<std::mutex> lock(run_->mu);
    run_->running = true;
  }
  // A guarded or unbound run waits under Background, so only an unguarded run with a bound context
  // is cut short by that context.
  const base::ContextPtr parent = guarded || !processContext_ ? base::Context::Background() : processContext_;
  waiter_ = std::make_unique<base::TaskGroup>(parent);
  waiter_->Go([run = run_, process = std::move(process), guarded,
               report = ExitReportPath](const base::ContextPtr& ctx) -> base::Error {
    // A guardian answers to nothing but its lifetime pipe. An unguarded
    // runtime's group is killed when the context it is bound to ends, or
    // when the supervisor goes.
    std::optional<int> code = process->Wait(guarded ? base::Context::Background() : ctx);
    // No code means ctx ended before the process exited: it is sent SIGKILL and waited for again
    // under Background.
    if (!code) {
      process->Signal(SIGKILL);
      code = process->Wait(base::Context::Background());
    }
    {
      std::lock_guard<std::mutex> lock(run->mu);
      run->running = false;
    }
    std::optional<ExitState> state;
    // Without an exit code there is no ExitState, and the log reads status_unavailable.
    if (code) state = ExitState{*code, process->TermSignal()};
    logManagedExit(state, report);
    // exited is set last, so a waitExited that returns true means the exit report write has been
    // attempted.
    std::lock_guard<std::mutex> lock(run->mu);
    run->exited = true;
    run->cv.notify_all();
    return nullptr;
  });
}

bool ManagedVLLM::alive() const {
  if (!run_) return false;
  std::lock_guard<std::mutex> lock(run_->mu);
  return run_->running;
}

bool ManagedVLLM::waitExited(std::chrono::milliseconds limit) const {
  if (!run_) return false;
  std::unique_lock<std::mutex> lock(run_->mu);
  // False when the limit passes before the exit, or when nothing was ever started.
  return run_->cv.wait_for(lock, limit, [&] { return run_->exited; });
}

void ManagedVLLM::closeGuardianLife() const {
  // exchange makes repeated or concurrent callers, such as stop and the destructor, close the
  // descriptor at most once.
  int fd = guardianLife_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool ListensOn(const base::ContextPtr& parent, int64_t pid, const std::string& endpoint) {
  std::string rest = endpoint;
  const std::string scheme = "http://";
  if (rest.rfind(scheme, 0) == 0) rest = rest.substr(scheme.size());
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon + 1 >= rest.size()) return false;
  const std::string port = rest.substr(colon + 1);
  if (pid <= 0) return false;

  base::ProcessSpec lsof{.path = platform::probes::LsofPath(),
                         .args = {"-nP", "-a", "-p", std::to_string(pid), "-iTCP:" + port, "-sTCP:LISTEN", "-Fn"}};
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kListenerCheckLimit);
  auto run = base::RunProcess(ctx, lsof, base::RunOptions{.stderr_limit = 4096});
  cancel();
  if (!run.ok() || run->exit_code != 0) return false;
  return run->out.find("n127.0.0.1:" + port + "\n") != std::string::npos;
}

bool ManagedVLLM::ownsListener(const base::ContextPtr& ctx) const {
  // A guarded run checks the runtime pid from the guardian; an unguarded one checks the child the
  // waiter waits for.
  return ListensOn(ctx, runtimePID_ > 0 ? runtimePID_ : processPID_, endpoint_);
}

bool ManagedVLLM::Healthy(const base::HttpClient& client) const {
  return healthy(base::Context::Background(), client);
}

bool ManagedVLLM::healthy(const base::ContextPtr& ctx, const base::HttpClient& client) const {
  // The listener proof comes before the request, so a /health answer from another process on the
  // port is never counted.
  if (!alive() || !ownsListener(ctx)) return false;
  base::HttpRequest req;
  req.url = endpoint_ + "/health";
  auto resp = client.Do(ctx, req, 1);
  if (!resp.ok() || resp->status != 200) return false;
  // Rechecked after the answer, so a runtime that exited while answering is not healthy.
  return alive();
}

base::Result<std::string> ManagedVLLM::ModelDigest(const base::HttpClient&, const std::string& model) const {
  if (!alive() || model != model_) return base::NewError("verified runtime is not running");
  for (const auto& [rel, id] : files_) {
    struct stat st;
    const std::string path = base::JoinPath(Root, rel);
    // lstat rather than stat, so a symlink swapped in fails S_ISREG. Any change of device, inode,
    // size or mtime counts as changed.
    const bool same = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == id.dev &&
                      st.st_ino == id.ino && st.st_size == id.size &&
                      base::SameTime(base::TimesOf(st).modified, id.mtime);
    if (!same) {
      (void)stop();
      return base::NewError("verified model files changed");
    }
  }
  return digest_;
}

base::Result<BudgetResult> ManagedVLLM::Budget(const base::ContextPtr& ctx, const base::HttpClient& client,
                                               const std::string& body, const std::string& policy) {
  BudgetTarget target{endpoint_, model_, ContextLimit, std::nullopt};
  // The output limit is passed only when limits are qualified.
  if (QualifiedLimits) target.QualifiedOutput = QualifiedLimits->Output;
  // The request's context: a cancelled request is not held by a hung check.
  return BudgetVLLMRequest(ctx, client, healthy(ctx, client), target, body, policy);
}

base::Error ManagedVLLM::Stop() { return stop(); }

// Takes no lock and changes nothing but the lifetime pipe, so it may run
// while a health check runs.
base::Error ManagedVLLM::stop() const {
  // Once a guardian was started, the end is proved only through it: exit within the wait, then a
  // record reading "stopped" for this instance id.
  if (guarded_) {
    // The guardian reads end of file, kills the group, proves it gone and
    // records "stopped".
    closeGuardianLife();
    if (!waitExited(kGuardedStopWait)) return base::NewError("owned runtime termination unconfirmed");
    auto record = ReadRuntimeOwnership(OwnerRecordPath);
    if (!record.ok() || record->State != "stopped" || record->Instance != instance_) {
      return base::NewError("owned termination proof unavailable");
    }
    return nullptr;
  }
  if (!run_) return nullptr;  // nothing was started
  // A negative pid signals the whole process group; ESRCH means it is already gone and is not an
  // error.
  if (::kill(-processPID_, SIGKILL) != 0 && errno != ESRCH) return SystemError(errno);
  if (!waitExited(kUnguardedExitWait)) return base::NewError("runtime termination unconfirmed");
  // Example: a group still present after the waiter exits is probed every 20 ms. ESRCH from signal
  // 0 returns success, and 5 s without it fails.
  for (const auto until = Clock::now() + kGroupProof;;) {
    if (::kill(-processPID_, 0) != 0 && errno == ESRCH) return nullptr;
    if (Clock::now() >= until) return base::NewError("runtime process group termination unconfirmed");
    std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace adapters
