#include "adapters/guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/sys.h"
#include "base/tasks.h"
#include "platform/system/process.h"

namespace adapters {
namespace {

using base::Clock;
using std::chrono::milliseconds;

constexpr int kContractFd = 3;  // "private-runtime-contract"
constexpr int kLifetimeFd = 4;  // "parent-lifetime"
constexpr size_t kContractLimit = 1 << 20;
constexpr size_t kConfirmationLimit = 1024;
constexpr auto kTeardownProof = std::chrono::seconds(5);
constexpr auto kProbeInterval = milliseconds(20);

base::Error SystemError(const std::string& op, int err) { return base::NewError(op + ": " + std::strerror(err)); }

// Reads fd until what has been read starts with one complete JSON value (or
// can no longer become one), the stream ends, `limit` bytes are in, or the
// deadline passes; nothing after the first value is looked at. nullopt when
// no value was completed.
std::optional<base::json::Value> ReadFirstValue(int fd, size_t limit, std::optional<Clock::time_point> deadline) {
  std::string text;
  bool settled = false;  // a value or a fault was found
  std::optional<base::json::Value> found;
  auto attempt = [&] {
    auto value = base::json::ParseArrivingPrefix(text);
    settled = !value.ok() || value->has_value();
    if (value.ok() && *value) found = std::move(**value);
  };
  char chunk[65536];
  while (!settled && text.size() < limit) {
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
    }
    const size_t want = std::min(sizeof chunk, limit - text.size());
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Parsing after every full buffer of a long write would read the text
    // again and again; a short read (the writer paused or finished) is when
    // a value may be complete.
    if (static_cast<size_t>(n) < want || text.size() >= limit) attempt();
  }
  if (!settled && !text.empty()) attempt();
  return found;
}

bool GetStrings(const base::json::Value& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

bool DecodeGuardianInput(const base::json::Value& v, guardianInput& in) {
  if (!v.is_object() || !GetStrings(v, "Args", in.Args) || !GetStrings(v, "Env", in.Env) ||
      !base::json::GetString(v, "Path", in.Path)) {
    return false;
  }
  auto record = v.find("Record");
  return record == v.end() || record->is_null() || decodeRuntimeOwnership(*record, in.Record);
}

bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Kills the runtime's process group and proves it gone: reaps the runtime
// (an unreaped leader keeps its group in being) and the members orphaned to
// us, probing the group until it no longer exists. False when the kill is
// refused or the group outlives the proof's time.
bool TearDown(std::unique_ptr<base::Process>& runtime) {
  const pid_t group = runtime->pid();
  if (::kill(-group, SIGKILL) != 0 && errno != ESRCH) {
    // The handle would wait for a process we cannot end; let it go.
    (void)runtime.release();
    return false;
  }
  const auto until = Clock::now() + kTeardownProof;
  for (;;) {
    if (runtime->TryWait()) platform::ReapExitedChildren();
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    if (Clock::now() >= until) {
      (void)runtime.release();
      return false;
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

}  // namespace

bool isGuardianInvocation(int argc, const char* const* argv) {
  return argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], kGuardianArgument) == 0;
}

base::json::Value encodeGuardianInput(const guardianInput& input) {
  base::json::Value v = base::json::Value::object();
  v["Args"] = input.Args;
  v["Env"] = input.Env;
  v["Path"] = input.Path;
  v["Record"] = encodeRuntimeOwnership(input.Record);
  return v;
}

int runGuardian() {
  // A write to a departed agent is an error we handle, not our end.
  base::IgnoreBrokenPipes();
  if (!DescriptorOpen(kContractFd) || !DescriptorOpen(kLifetimeFd)) return 1;
  base::UniqueFd contract(kContractFd);
  ::fcntl(kContractFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kLifetimeFd, F_SETFD, FD_CLOEXEC);

  guardianInput input;
  auto value = ReadFirstValue(contract.get(), kContractLimit, std::nullopt);
  contract.reset();
  if (!value || !DecodeGuardianInput(*value, input) || input.Args.empty()) return 1;

  RuntimeOwnership record = input.Record;
  record.State = "starting";
  record.PID = 0;
  if (writeRuntimeOwnership(input.Path, true, record)) return 1;
  auto stopped_before_start = [&] {
    record.State = "stopped";
    (void)writeRuntimeOwnership(input.Path, false, record);
    return 1;
  };

  // The lifetime watcher: end of file (or an error) on descriptor 4 means the
  // agent is gone. The group's context also wakes it, so that the group
  // joins it when the guardian is done before the agent.
  auto [agent_gone, agent_left] = base::Context::WithCancel(base::Context::Background());
  base::UniqueFd lifetime(kLifetimeFd);
  base::TaskGroup watcher(base::Context::Background());
  watcher.Go([fd = lifetime.get(), left = agent_left](const base::ContextPtr& ctx) -> base::Error {
    char buf[256];
    while (base::WaitReadable(ctx, fd)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    left();
    return nullptr;
  });

  if (platform::AdoptOrphanedDescendants()) return stopped_before_start();
  if (agent_gone->Done()) return stopped_before_start();

  base::ProcessSpec spec;
  spec.path = input.Args[0];
  spec.args.assign(input.Args.begin() + 1, input.Args.end());
  spec.env = input.Env;
  spec.new_process_group = true;
  auto started = base::Process::Start(spec);
  if (!started.ok()) return stopped_before_start();
  std::unique_ptr<base::Process> runtime = std::move(*started);

  record.State = "running";
  record.PID = runtime->pid();
  bool confirmed = !writeRuntimeOwnership(input.Path, false, record);
  if (confirmed) {
    auto line = base::json::Write(encodeRuntimeOwnership(record));
    confirmed = line.ok() && !base::WriteAll(STDOUT_FILENO, *line + "\n", "standard output");
  }
  // Either event ends the wait: the runtime has exited (it is left unreaped,
  // so its id still names the group), or the agent is gone.
  if (confirmed) runtime->WaitExited(agent_gone);

  if (!TearDown(runtime)) return 1;
  record.State = "stopped";
  return writeRuntimeOwnership(input.Path, false, record) ? 1 : 0;
}

GuardedStart StartGuardedRuntime(const base::ProcessSpec& runtime, const std::string& record_path,
                                 const RuntimeOwnership& record, const GuardianLaunch& launch) {
  GuardedStart out;
  struct stat st;
  if (::lstat(record_path.c_str(), &st) == 0 || errno != ENOENT) {
    out.err = base::NewError("prior runtime ownership is unresolved");
    return out;
  }
  std::string executable = launch.executable.empty() ? platform::SelfExecutable() : launch.executable;
  if (executable.empty()) {
    out.err = SystemError("own executable path", errno);
    return out;
  }
  // Close-on-exec, so no other child of ours inherits an end; the guardian
  // gets its ends as descriptors 3 and 4.
  base::UniqueFd contract_r, contract_w, life_r, life_w, confirm_r, confirm_w;
  if (!base::sys::Pipe(&contract_r, &contract_w) || !base::sys::Pipe(&life_r, &life_w) ||
      !base::sys::Pipe(&confirm_r, &confirm_w)) {
    out.err = SystemError("pipe", errno);
    return out;
  }

  // Our environment and working directory, no context: nothing but the
  // lifetime pipe ties the guardian to us. A process group of its own, so
  // that a kill of ours (launchd ends what is left of a LaunchAgent's group)
  // leaves it to tear the runtime down.
  base::ProcessSpec guardian;
  guardian.path = executable;
  guardian.args = {kGuardianArgument};
  guardian.new_process_group = true;
  guardian.extra_fds = {{STDOUT_FILENO, confirm_w.get()}, {kContractFd, contract_r.get()},
                        {kLifetimeFd, life_r.get()}};
  auto started = base::Process::Start(guardian);
  if (!started.ok()) {
    out.err = started.error();
    return out;
  }
  out.guardian = std::move(*started);
  contract_r.reset();
  life_r.reset();
  confirm_w.reset();

  const auto deadline = Clock::now() + launch.confirm_wait;
  guardianInput input;
  input.Args.push_back(runtime.path);
  input.Args.insert(input.Args.end(), runtime.args.begin(), runtime.args.end());
  input.Env = runtime.env ? *runtime.env : base::EnvironWithout({});
  input.Path = record_path;
  input.Record = record;
  auto [send_ctx, cancel] = base::Context::WithDeadline(base::Context::Background(), deadline);
  auto contract = base::json::Write(encodeGuardianInput(input));
  base::Error sent =
      contract.ok() ? base::WriteToPipe(send_ctx, contract_w.get(), *contract + "\n") : contract.error();
  cancel();
  contract_w.reset();

  RuntimeOwnership confirmed;
  if (!sent) {
    // A guardian that ends without confirming closes its output: an empty
    // record at once, not after the wait.
    if (auto v = ReadFirstValue(confirm_r.get(), kConfirmationLimit, deadline)) {
      if (!decodeRuntimeOwnership(*v, confirmed)) confirmed = RuntimeOwnership{};
    }
  }
  if (!sent && confirmed.State == "running" && confirmed.PID > 0 && confirmed.Instance == record.Instance) {
    out.life = std::move(life_w);
    out.runtime_pid = confirmed.PID;
    return out;
  }
  // Closing the lifetime pipe tears down whatever the guardian has started.
  life_w.reset();
  out.err = base::NewError("owned runtime startup unconfirmed");
  return out;
}

}  // namespace adapters
