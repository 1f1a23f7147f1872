/*
 * Starts child processes through posix_spawn with an explicit descriptor map, an empty signal mask
 * and default signal actions, then either drives them to completion or keeps a handle. Spawn
 * resolves the program, copies each source descriptor above every target, and closes all other
 * descriptors in the child. RunProcess and Process::Start fill in the standard streams. RunProcess
 * polls the stdin pipe, the output pipes, an exit descriptor and a cancel waker in one loop, and
 * kills and reaps the child when the context ends. Process keeps the reaped wait status under a
 * mutex so Signal never reaches an id already reaped.
 */
#include "base/process.h"

#include "base/fd.h"
#include "base/sys.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace base {

// Spawn passes this error to Wrap together with a message built from its text.
const Error ErrNotFound = NewError("executable file not found in $PATH");

namespace {

// strerror_r returns the text (GNU) or a status with the text in buf (XSI,
// macOS); the overload taken tells which.
[[maybe_unused]] const char* StrerrorText(const char* text, const char*) { return text; }
// In the XSI form a nonzero status means buf holds nothing usable, so a fixed text is returned
// instead.
[[maybe_unused]] const char* StrerrorText(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }

// The first letter is lowered only when the second is not also a capital. So "No such file"
// becomes "no such file", while a text that starts with two capitals keeps its case.
std::string ErrnoText(int e) {
  char buf[256];
  std::string s = StrerrorText(strerror_r(e, buf, sizeof buf), buf);
  // Lower-case like the rest of our messages ("no such file or directory").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

using Fd = UniqueFd;

bool MakePipe(Fd* r, Fd* w) { return sys::Pipe(r, w); }

// Adds O_NONBLOCK and keeps the other status flags. If F_GETFL fails, the descriptor is left as it
// was.
void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Callers treat an invalid result as "no exit descriptor" and fall back to polling with a 10 ms
// cap.
Fd PidFd(pid_t pid) { return sys::ProcessExitFd(pid); }

// Woken once when the context is cancelled, so a poll wakes up. Shared with
// the cancel hook, which may still run after the hook is removed.
using Waker = sys::Waker;

// Ties a waker to ctx for the lifetime of this object: it registers a cancel callback that wakes
// the waker and removes that callback on destruction. The callback holds its own shared_ptr, so
// the waker outlives this object while a callback is still running.
class CancelHook {
 public:
  CancelHook(const ContextPtr& ctx, const std::shared_ptr<Waker>& waker) : ctx_(ctx) {
    // With no context, or a waker without a descriptor, nothing is registered and id_ stays 0, so
    // the destructor does nothing.
    if (ctx_ && waker->fd() >= 0) id_ = ctx_->OnCancel([waker] { waker->Wake(); });
  }
  ~CancelHook() {
    if (ctx_ && id_) ctx_->RemoveOnCancel(id_);
  }

 private:
  ContextPtr ctx_;
  int id_ = 0;
};

// Poll timeout in milliseconds until ctx's deadline (rounded up), capped.
int PollTimeout(const ContextPtr& ctx, int cap_ms) {
  // With no context or no deadline the cap itself is returned, so a cap of -1 then means poll
  // waits with no timeout.
  if (!ctx) return cap_ms;
  auto left = ctx->Remaining();
  if (!left) return cap_ms;
  // Rounding up stops poll returning just before the deadline and spinning. With 1.2 ms left,
  // adding 999 µs gives 2.199 ms, which is cut to 2 ms.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left + std::chrono::microseconds(999));
  long long v = ms.count();
  // A negative cap means no cap. The INT_MAX clamp fits a far deadline into poll's int argument.
  if (cap_ms >= 0 && v > cap_ms) v = cap_ms;
  return static_cast<int>(std::min<long long>(v, INT_MAX));
}

bool Done(const ContextPtr& ctx) { return ctx && ctx->Done(); }

// A failing sigpending counts as not pending.
bool PipeSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

// The signal is blocked for this thread and, when the write caused it, taken
// off the queue: the write raises it for this thread, so it is pending by
// the time the write returns and sigwait takes it at once.
ssize_t WriteNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // Recorded so that a SIGPIPE already pending before the write is left alone; only one raised by
  // this write is taken off the queue.
  const bool was_pending = PipeSignalPending();
  ssize_t r = ::write(fd, p, n);
  // errno is saved straight after the write and restored last, because the signal calls in between
  // may change it.
  int e = errno;
  // sigwait removes the pending signal, so restoring the old mask below does not deliver it.
  if (r < 0 && e == EPIPE && !was_pending && PipeSignalPending()) {
    int sig = 0;
    (void)sigwait(&pipe_set, &sig);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

namespace {

// Only EINTR is retried. Any other result, including 0 under WNOHANG, goes back to the caller.
pid_t WaitPid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// When the child leads a group, the group gets SIGKILL first (negative pid), then the child
// itself. Results of kill are not checked. The blocking wait reaps the child either way, so no
// zombie is left.
void KillAndReap(pid_t pid, bool group, int* status) {
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  WaitPid(pid, status, 0);
}

// Directories are refused even when they carry the execute bit. AT_EACCESS checks against the
// effective ids, as exec does.
bool IsExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Pairs init with destroy, so every early return in Spawn releases the actions.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Pairs init with destroy for the spawn attributes, as above.
class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&a_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// Starts cmd with the child's descriptors taken from `fds` (child fd -> our
// fd); every other descriptor is closed in the child.
Result<pid_t> Spawn(const ProcessSpec& cmd, std::map<int, int> fds) {
  std::string path = cmd.path;
  if (path.empty()) return NewError("exec: no command");
  // A name without a slash goes through LookPath on our PATH. A name with a slash is used as
  // given, and exec reports any failure.
  if (path.find('/') == std::string::npos) {
    path = LookPath(cmd.path);
    if (path.empty()) return Wrap("exec: " + Quote(cmd.path) + ": " + ErrNotFound->Message(), ErrNotFound);
  }
  // Checking the directory before spawning gives a chdir error with its own errno, such as
  // ENOTDIR, rather than a spawn failure.
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return NewError("chdir " + cmd.dir + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return NewError("chdir " + cmd.dir + ": " + ErrnoText(ENOTDIR));
  }
  // extra_fds is applied after the caller's defaults, so its entries win. For example, {2:
  // STDERR_FILENO} replaces the stderr pipe.
  for (const auto& [child, ours] : cmd.extra_fds) fds[child] = ours;

  // Starting at 2 puts every copy at 3 or above, clear of the standard streams, even for a map
  // that names only 0.
  int max_target = 2;
  for (const auto& [child, ours] : fds) {
    // A single negative entry refuses the whole spawn, before anything is duplicated.
    if (child < 0 || ours < 0) return NewError("exec: invalid descriptor mapping");
    max_target = std::max(max_target, child);
  }
  // Each source is first copied above every target, so the dup2 calls in the
  // child cannot overwrite a source that a later one still needs.
  const int high = max_target + 1;
  std::vector<Fd> copies;
  SpawnFileActions fa;
  for (const auto& [child, ours] : fds) {
    // Example: with the map {0:5, 1:0}, a direct dup2(5,0) in the child would overwrite our 0
    // before dup2(0,1) reads it. Copying both sources to 3 and above first keeps them intact.
    // F_DUPFD_CLOEXEC keeps the copies out of other children, and dup2 clears that flag on each
    // target.
    int c = ::fcntl(ours, F_DUPFD_CLOEXEC, high);
    if (c < 0) return NewError("exec: descriptor " + std::to_string(ours) + ": " + ErrnoText(errno));
    // copies owns the duplicates and closes them when Spawn returns, after posix_spawn has made
    // the child's own.
    copies.emplace_back(c);
    posix_spawn_file_actions_adddup2(fa.get(), c, child);
  }
  // Descriptors opened elsewhere without close-on-exec must not leak.
  // Keep this after the dup2 actions above: macOS keeps the kept
  // descriptors by inherit actions, which fail the whole spawn for a
  // descriptor not yet open in the child, and the actions run in order.
  std::set<int> kept;
  for (const auto& [child, ours] : fds) kept.insert(child);
  sys::SpawnFence fence;
  // The flags returned here are merged with the signal flags below before setflags, so this call
  // must come first.
  short flags = sys::CloseOthersInChild(fa.get(), kept);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), cmd.dir.c_str());

  SpawnAttr attr;
  // Both flags are needed for the mask and default sets below to take effect.
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A program we start owes nothing to our C library: every signal starts
  // at its default.
  sigset_t empty, all;
  sigemptyset(&empty);
  sys::EverySignal(&all);
  posix_spawnattr_setsigmask(attr.get(), &empty);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  // new_session wins over new_process_group: setsid already makes the child a group leader, so no
  // separate group is requested.
  if (cmd.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // A pgroup of 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> argv;
  // argv[0] is the name as given, not the path resolved by LookPath.
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = sys::Environment();
  // envp points into the strings of cmd.env, which outlive the posix_spawn call below.
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (or chdir) as its result.
  int rc = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), env);
  if (rc != 0) return NewError("fork/exec " + path + ": " + ErrnoText(rc));
  return pid;
}

// O_CLOEXEC keeps this descriptor out of children spawned concurrently; Spawn hands the child its
// own duplicate.
Fd OpenDevNull(int flags) { return Fd(::open("/dev/null", flags | O_CLOEXEC)); }

// One output pipe of RunProcess. Bytes go to buf up to limit, and truncated is set once any byte
// is dropped. An invalid fd marks a stream that is closed, or stderr under merge_stderr, which is
// never opened.
struct Sink {
  Fd fd;
  std::string* buf = nullptr;
  size_t limit = 0;
  bool* truncated = nullptr;

  // Reads what is there now; false at end of file or on error.
  bool ReadAvailable(size_t max_bytes = SIZE_MAX) {
    char chunk[65536];
    size_t total = 0;
    // max_bytes bounds one call, so one busy stream cannot hold up the poll loop. The last chunk
    // may take total past it, by at most 64 KiB.
    while (total < max_bytes) {
      ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      total += static_cast<size_t>(n);
      // Reading goes on past the limit so the child never blocks on a full pipe. With limit 10 and
      // 6 bytes kept, an 8-byte read keeps 4, drops 4 and sets truncated.
      size_t room = limit > buf->size() ? limit - buf->size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      buf->append(chunk, keep);
      if (keep < static_cast<size_t>(n)) *truncated = true;
    }
    return true;
  }
};

}  // namespace

Result<RunResult> RunProcess(const ContextPtr& ctx, const ProcessSpec& cmd, const RunOptions& opts) {
  if (Done(ctx)) return ctx->Err();
  RunResult res;
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  // With no input the child reads /dev/null and sees end of file at once. Otherwise the pipe is
  // fed in the loop below.
  if (opts.stdin_data.empty()) {
    in_r = OpenDevNull(O_RDONLY);
  } else if (!MakePipe(&in_r, &in_w)) {
    return NewError("exec: pipe: " + ErrnoText(errno));
  }
  if (!in_r.valid()) return NewError("exec: open /dev/null: " + ErrnoText(errno));
  if (!MakePipe(&out_r, &out_w)) return NewError("exec: pipe: " + ErrnoText(errno));
  if (!opts.merge_stderr && !MakePipe(&err_r, &err_w)) return NewError("exec: pipe: " + ErrnoText(errno));

  std::map<int, int> fds{{0, in_r.get()}, {1, out_w.get()}, {2, opts.merge_stderr ? out_w.get() : err_w.get()}};
  auto started = Spawn(cmd, fds);
  if (!started) return started.error();
  const pid_t pid = *started;
  // Our copies of the child's ends must close right after spawning. Otherwise the read ends never
  // reach end of file and the child never sees end of input.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Sink sinks[2];
  // Under merge_stderr, err_r was never opened, so sinks[1] is never polled and res.err stays
  // empty.
  sinks[0] = Sink{std::move(out_r), &res.out, opts.stdout_limit, &res.out_truncated};
  sinks[1] = Sink{std::move(err_r), &res.err, opts.stderr_limit, &res.err_truncated};
  for (auto& s : sinks)
    if (s.fd.valid()) SetNonBlocking(s.fd.get());
  if (in_w.valid()) SetNonBlocking(in_w.get());
  size_t in_off = 0;

  Fd pidfd = PidFd(pid);
  auto waker = std::make_shared<Waker>();
  CancelHook hook(ctx, waker);
  int status = 0;
  bool exited = false;

  while (!exited) {
    if (Done(ctx)) {
      KillAndReap(pid, cmd.new_process_group || cmd.new_session, &status);
      return ctx->Err();
    }
    std::vector<pollfd> pfds;
    int in_idx = -1, sink_idx[2] = {-1, -1}, pid_idx = -1;
    if (in_w.valid()) {
      in_idx = static_cast<int>(pfds.size());
      pfds.push_back({in_w.get(), POLLOUT, 0});
    }
    for (int i = 0; i < 2; ++i) {
      if (sinks[i].fd.valid()) {
        sink_idx[i] = static_cast<int>(pfds.size());
        pfds.push_back({sinks[i].fd.get(), POLLIN, 0});
      }
    }
    if (pidfd.valid()) {
      pid_idx = static_cast<int>(pfds.size());
      pfds.push_back({pidfd.get(), POLLIN, 0});
    }
    if (waker->fd() >= 0) pfds.push_back({waker->fd(), POLLIN, 0});
    // Without an exit descriptor, poll wakes every 10 ms so WNOHANG can be tried. With one, it
    // sleeps until an event or the deadline.
    int timeout = PollTimeout(ctx, pidfd.valid() ? -1 : 10);
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      KillAndReap(pid, cmd.new_process_group || cmd.new_session, &status);
      return NewError("exec: poll: " + ErrnoText(errno));
    }
    if (in_idx >= 0 && pfds[in_idx].revents) {
      if (pfds[in_idx].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // POLLHUP or POLLERR on the write end means the reader is gone, so the remaining input is
        // dropped.
        in_w.reset();  // the child closed its end; the rest is not wanted
      } else {
        ssize_t w = WriteNoSigpipe(in_w.get(), opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // EAGAIN and EINTR keep the pipe for the next round. Any other error, or the last byte
        // written, closes it so the child sees end of input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == opts.stdin_data.size()) in_w.reset();
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (sink_idx[i] >= 0 && pfds[sink_idx[i]].revents) {
        // At most 1 MiB per stream per round. End of file or a read error closes that stream.
        if (!sinks[i].ReadAvailable(1 << 20)) sinks[i].fd.reset();
      }
    }
    // When there is no exit descriptor (pid_idx < 0), every round tries a non-blocking wait.
    if (pid_idx < 0 || pfds[pid_idx].revents) {
      pid_t r = WaitPid(pid, &status, WNOHANG);
      if (r == pid) exited = true;
      else if (r < 0) {
        // Reaped by someone else: nothing to report.
        return NewError("exec: wait: " + ErrnoText(errno));
      }
    }
  }
  // The child's own output is in the pipes by now; a descendant still
  // holding them open must not keep us here.
  if (opts.output_close_wait) {
    // Waits until both streams reach end of file, the time runs out, or ctx ends. Only the last
    // two set output_left_open.
    auto until = Clock::now() + *opts.output_close_wait;
    while (true) {
      std::vector<pollfd> pfds;
      for (auto& s : sinks)
        if (s.fd.valid()) pfds.push_back({s.fd.get(), POLLIN, 0});
      if (pfds.empty()) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || Done(ctx)) {
        res.output_left_open = true;
        break;
      }
      // A poll error other than EINTR ends the wait. The final drain below still runs.
      if (::poll(pfds.data(), pfds.size(), static_cast<int>(left)) < 0 && errno != EINTR) break;
      for (auto& s : sinks)
        if (s.fd.valid() && !s.ReadAvailable(1 << 20)) s.fd.reset();
    }
  }
  // A final non-blocking drain of whatever is already buffered, up to 4 MiB per stream, so a
  // descendant holding a pipe open cannot stall it.
  for (auto& s : sinks)
    if (s.fd.valid()) s.ReadAvailable(4 << 20);

  res.pid = pid;
  // A normal exit gives its code. A signal death gives -1 and the signal. Any other status keeps
  // the default exit_code of -1 and signal 0.
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.signal = WTERMSIG(status);
  }
  return res;
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessSpec& cmd) {
  // Standard streams default to the null device, and extra_fds may replace them. These descriptors
  // close when Start returns, after the child holds its own copies.
  Fd in = OpenDevNull(O_RDONLY);
  Fd null_out = OpenDevNull(O_WRONLY);
  if (!in.valid() || !null_out.valid()) return NewError("exec: open /dev/null: " + ErrnoText(errno));
  std::map<int, int> fds{{0, in.get()}, {1, null_out.get()}, {2, null_out.get()}};
  auto started = Spawn(cmd, fds);
  if (!started) return started.error();
  std::unique_ptr<Process> p(new Process());
  p->pid_ = *started;
  // Recorded so Signal and the destructor reach the whole group the child leads.
  p->group_ = cmd.new_process_group || cmd.new_session;
  return p;
}

// Only a child that is neither reaped (status_ empty) nor released (pid_ -1) is killed and reaped.
Process::~Process() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ > 0 && !status_) {
    int status = 0;
    KillAndReap(pid_, group_, &status);
  }
}

namespace {
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
}  // namespace

// The status is cached once reaped, so later calls never call waitpid again for an id that may
// have been reused.
std::optional<int> Process::TryWait() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_ && pid_ > 0) {
    int status = 0;
    pid_t r = WaitPid(pid_, &status, WNOHANG);
    // A result of 0 means still running. An error leaves status_ empty, so nullopt is returned.
    if (r == pid_) status_ = status;
  }
  if (!status_) return std::nullopt;
  return ExitCodeOf(*status_);
}

int Process::TermSignal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_ && WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
}

// Each round first checks with TryWait, which reaps, and only then checks ctx. So an exit that
// lands together with cancellation is still reported.
std::optional<int> Process::Wait(const ContextPtr& ctx) {
  if (auto code = TryWait()) return code;
  if (pid_ <= 0) return std::nullopt;
  Fd pidfd = PidFd(pid_);
  auto waker = std::make_shared<Waker>();
  CancelHook hook(ctx, waker);
  for (;;) {
    if (auto code = TryWait()) return code;
    if (Done(ctx)) return std::nullopt;
    pollfd pfds[2];
    nfds_t n = 0;
    if (pidfd.valid()) pfds[n++] = {pidfd.get(), POLLIN, 0};
    if (waker->fd() >= 0) pfds[n++] = {waker->fd(), POLLIN, 0};
    ::poll(pfds, n, PollTimeout(ctx, pidfd.valid() ? -1 : 10));
  }
}

// With pid_ at -1 the destructor, Signal and the wait methods leave the child alone.
void Process::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  pid_ = -1;
}

// WNOWAIT leaves the child unreaped, so its id and group stay reserved. info starts zeroed, so a
// return of 0 with si_pid still 0 means no exit yet.
bool Process::Exited() {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_) return true;
  if (pid_ <= 0) return false;
  siginfo_t info{};
  for (;;) {
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid == pid_;
    // ECHILD means the child is no longer ours to wait for, e.g. reaped elsewhere, so it counts as
    // exited.
    if (errno != EINTR) return errno == ECHILD;  // not ours any more: gone
  }
}

// The same poll pattern as Wait, but it checks with Exited, so the child stays unreaped.
bool Process::WaitExited(const ContextPtr& ctx) {
  if (Exited()) return true;
  if (pid_ <= 0) return false;
  Fd pidfd = PidFd(pid_);
  auto waker = std::make_shared<Waker>();
  CancelHook hook(ctx, waker);
  for (;;) {
    if (Exited()) return true;
    if (Done(ctx)) return false;
    pollfd pfds[2];
    nfds_t n = 0;
    if (pidfd.valid()) pfds[n++] = {pidfd.get(), POLLIN, 0};
    if (waker->fd() >= 0) pfds[n++] = {waker->fd(), POLLIN, 0};
    ::poll(pfds, n, PollTimeout(ctx, pidfd.valid() ? -1 : 10));
  }
}

void Process::Signal(int sig) {
  // Once reaped the pid may belong to someone else.
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ <= 0 || status_) return;
  if (group_) ::kill(-pid_, sig);
  else ::kill(pid_, sig);
}

// Each EAGAIN sleeps in poll until the pipe has room, the waker fires or the deadline passes. The
// context check at the top of the loop then ends the write.
Error WriteToPipe(const ContextPtr& ctx, int fd, std::string_view data) {
  SetNonBlocking(fd);
  auto waker = std::make_shared<Waker>();
  CancelHook hook(ctx, waker);
  size_t off = 0;
  while (off < data.size()) {
    if (Done(ctx)) return ctx->Err();
    ssize_t n = WriteNoSigpipe(fd, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return NewError("write: " + ErrnoText(errno));
    // When the waker has no descriptor, only the pipe is polled.
    pollfd pfds[2] = {{fd, POLLOUT, 0}, {waker->fd(), POLLIN, 0}};
    ::poll(pfds, waker->fd() >= 0 ? 2 : 1, PollTimeout(ctx, -1));
  }
  return nullptr;
}

bool WaitReadable(const ContextPtr& ctx, int fd) {
  auto waker = std::make_shared<Waker>();
  CancelHook hook(ctx, waker);
  for (;;) {
    if (Done(ctx)) return false;
    pollfd pfds[2] = {{fd, POLLIN, 0}, {waker->fd(), POLLIN, 0}};
    // Without a waker descriptor, poll wakes every 100 ms so the context can be checked.
    int r = ::poll(pfds, waker->fd() >= 0 ? 2 : 1, PollTimeout(ctx, waker->fd() >= 0 ? -1 : 100));
    if (r < 0 && errno != EINTR) return true;  // let the read report it
    if (r > 0 && pfds[0].revents != 0) return true;
  }
}

std::string LookPath(const std::string& name, const char* path_env) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutable(name) ? name : "";
  // A given path_env wins over the PATH variable. With neither, the search finds nothing.
  std::string path = path_env ? path_env : (std::getenv("PATH") ? std::getenv("PATH") : "");
  size_t start = 0;
  // The <= visits an empty field after a trailing colon, which is then skipped. start moves past
  // size after the last field and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Relative entries ("" and ".") would run whatever sits in the current
    // directory; they are skipped.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return "";
}

std::vector<std::string> EnvironWithout(const std::vector<std::string>& names) {
  std::set<std::string> drop(names.begin(), names.end());
  std::vector<std::string> out;
  for (char** e = sys::Environment(); e && *e; ++e) {
    std::string entry = *e;
    // An entry without '=' uses its whole text as the key.
    std::string key = entry.substr(0, entry.find('='));
    if (!drop.count(key)) out.push_back(std::move(entry));
  }
  return out;
}


}  // namespace base
