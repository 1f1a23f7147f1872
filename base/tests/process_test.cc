/*
 * Exercises the process runner at two levels. The one-call run collects bounded standard output
 * and error and turns exits, signals and context ends into results or errors. The process handle
 * lets a test drive waits, signals and release directly. Helpers for writing to pipes, waiting for
 * readability, searching PATH and filtering the environment are tested as well. Where one thread
 * must act while another blocks, it first waits until that thread sleeps in poll, read from /proc,
 * so a signal, write or cancel reaches a wait already under way.
 */
#include "base/process.h"
#include "base/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/scratch.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// path is initialised after dir because of declaration order.
struct TempDir {
  testing_support::ScratchDir dir{"olv-proc"};
  std::string path = dir.path();
};

struct Pipe {
  int r = -1, w = -1;
  // Both ends are close-on-exec, so a child gets one only through an explicit extra_fds mapping.
  // -1 marks a closed end, so CloseWrite and the destructor can run in any order.
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    CloseWrite();
    if (r >= 0) ::close(r);
  }
  // Tests call this once the child holds its own copy, so end of file on the read side then means
  // every child's copy is closed too.
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // Reads until end of file or `limit` bytes; fails the test if nothing
  // ends within 20 s.
  std::string ReadAll(size_t limit = SIZE_MAX) {
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
      pollfd p{r, POLLIN, 0};
      // A poll that times out or fails ends the read with a recorded failure instead of blocking
      // the test.
      if (::poll(&p, 1, 20000) != 1) {
        ADD_FAILURE() << "pipe did not reach end of file";
        break;
      }
      // Never asks for more than the remaining limit, so ReadAll(8) takes at most 8 bytes and
      // leaves later data in the pipe.
      ssize_t n = ::read(r, buf, std::min(sizeof buf, limit - out.size()));
      // Zero means end of file; a read error also ends the loop.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Whether thread `tid` of this process sleeps in poll now, as every wait
// here does once it has begun.
bool InPoll(pid_t tid) {
  // On Linux this file begins with the number of the system call the thread is blocked in.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;  // the file says "running" while it runs
  if (!(in >> nr)) return false;
#ifdef SYS_poll
  // Some architectures have no poll system call, only ppoll, hence the guard.
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

// Returns once thread `tid` waits in poll; false if it has not after a minute.
bool AwaitPolling(pid_t tid) {
  // 60000 tries with a 1 ms sleep each give at least the minute.
  for (int i = 0; i < 60000; ++i) {
    if (InPoll(tid)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A bare name is searched in PATH, as the not-found case below shows.
ProcessSpec Cmd(const std::string& path, std::vector<std::string> args = {}) {
  return ProcessSpec{.path = path, .args = std::move(args)};
}
// Runs the script with sh -c, found through PATH.
ProcessSpec Sh(const std::string& script) { return Cmd("sh", {"-c", script}); }

// The name /proc gives a pipe descriptor: "[inode]".
std::string PipeId(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? "[" + std::to_string(st.st_ino) + "]" : "?";
}

// Each row goes through RunProcess with the background context and checks the exit code, the
// signal, both outputs and both truncation flags; exit_code is -1 when a signal ended the child.
TEST(RunProcessTest, OutcomeTable) {
  ::setenv("OLV_PROC_INHERITED", "yes", 1);
  TempDir dir;
  // pwd is compared with the canonical form, so a symbolic link in the scratch path does not cause
  // a mismatch.
  std::string real_dir = std::filesystem::canonical(dir.path).string();
  struct Case {
    std::string name;
    ProcessSpec cmd;
    RunOptions opts;
    int exit_code, signal;
    std::string out, err;
    bool out_trunc = false, err_trunc = false;
  };
  // stdout is cut at 1000 bytes and stderr at 10. The output-limits row overruns both; the last
  // row meets stderr's limit exactly and is not flagged.
  RunOptions small_limits;
  small_limits.stdout_limit = 1000;
  small_limits.stderr_limit = 10;
  RunOptions merged;
  merged.merge_stderr = true;
  RunOptions with_input;
  with_input.stdin_data = "line one\nline two\n";
  RunOptions big_input;
  // 3 MiB of input, far more than a pipe buffer holds, so input must keep flowing while the child
  // reads. The 4 MiB stdout limit lets the echo come back whole.
  big_input.stdin_data = std::string(3 << 20, 'z');
  big_input.stdout_limit = 4 << 20;
  ProcessSpec env_spec = Sh("echo \"$FOO|$OLV_PROC_INHERITED|$HOME\"");
  // With env given, only these two variables reach the child: FOO prints as bar, and
  // OLV_PROC_INHERITED and HOME print empty, hence "bar||".
  env_spec.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  ProcessSpec dir_spec = Sh("pwd");
  dir_spec.dir = dir.path;

  // Killed by a signal: sh sends SIGTERM to itself, giving exit_code -1 and signal SIGTERM. No
  // stdin data: cat meets end of file at once. Output limits: five million x characters are cut to
  // 1000 and 3000 NUL bytes to 10, both flagged as truncated, while the run still succeeds with
  // exit code 0.
  const std::vector<Case> cases = {
      {"stdout and exit 0", Sh("echo hello"), {}, 0, 0, "hello\n", ""},
      {"stderr and exit 3", Sh("echo oops >&2; exit 3"), {}, 3, 0, "", "oops\n"},
      {"exit 255", Sh("exit 255"), {}, 255, 0, "", ""},
      {"killed by a signal", Sh("kill -TERM $$"), {}, -1, SIGTERM, "", ""},
      {"explicit environment", env_spec, {}, 0, 0, "bar||\n", ""},
      {"inherited environment", Sh("echo \"$OLV_PROC_INHERITED\""), {}, 0, 0, "yes\n", ""},
      {"working directory", dir_spec, {}, 0, 0, real_dir + "\n", ""},
      {"stdin data", Cmd("cat"), with_input, 0, 0, "line one\nline two\n", ""},
      {"no stdin data reads /dev/null", Sh("cat; echo end"), {}, 0, 0, "end\n", ""},
      {"stdin larger than a pipe", Cmd("cat"), big_input, 0, 0,
       std::string(3 << 20, 'z'), ""},
      // The child never reads its input: the write fails quietly.
      {"stdin refused", Sh("exec 0<&-; echo closed"), big_input, 0, 0, "closed\n", ""},
      {"child exits before reading", Sh("exit 4"), big_input, 4, 0, "", ""},
      {"merged stderr", Sh("echo a; echo b >&2; echo c"), merged, 0, 0, "a\nb\nc\n", ""},
      {"output limits", Sh("head -c 5000000 /dev/zero | tr '\\0' x; head -c 3000 /dev/zero >&2"), small_limits, 0, 0,
       std::string(1000, 'x'), std::string(10, '\0'), true, true},
      {"output exactly at the limit", Sh("printf 0123456789 >&2"), small_limits, 0, 0, "", "0123456789", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Context::Background(), c.cmd, c.opts);
    ASSERT_TRUE(r.ok()) << Text(r.error());
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->out.size(), c.out.size());
    // Compared with == and printed only as a 200-byte prefix, so a mismatch of several megabytes
    // does not flood the log.
    EXPECT_TRUE(r->out == c.out) << r->out.substr(0, 200);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->out_truncated, c.out_trunc);
    EXPECT_EQ(r->err_truncated, c.err_trunc);
  }
}

// Each start failure comes back as an error and nothing runs. RunProcess and Process::Start give
// the same text, and only the failed PATH search is also ErrNotFound.
TEST(RunProcessTest, StartFailuresAreErrors) {
  TempDir dir;
  std::string plain = dir.path + "/plain";
  // A script without execute permission, so exec fails with permission denied.
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  ::chmod(plain.c_str(), 0644);
  std::string garbage = dir.path + "/garbage";
  // The execute bit is set, but the content is something the kernel cannot run, so exec fails with
  // exec format error.
  std::ofstream(garbage) << "\x7f" "ELFnot really";
  ::chmod(garbage.c_str(), 0755);
  ProcessSpec bad_dir = Sh("true");
  bad_dir.dir = dir.path + "/missing";

  struct Case {
    ProcessSpec cmd;
    std::string message;
    bool not_found;
  };
  const std::vector<Case> cases = {
      {Cmd("olv-no-such-program"),
       "exec: \"olv-no-such-program\": executable file not found in $PATH", true},
      {Cmd(dir.path + "/missing"),
       "fork/exec " + dir.path + "/missing: no such file or directory", false},
      {Cmd(plain), "fork/exec " + plain + ": permission denied", false},
      {Cmd(garbage), "fork/exec " + garbage + ": exec format error", false},
      {bad_dir, "chdir " + dir.path + "/missing: no such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = RunProcess(Context::Background(), c.cmd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(Text(r.error()), c.message);
    EXPECT_EQ(Is(r.error(), ErrNotFound), c.not_found);
    auto p = Process::Start(c.cmd);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(Text(p.error()), c.message);
  }
}

// The output limit alone does not end the run. yes writes forever, and the 300 ms deadline ends it
// with ErrDeadlineExceeded.
TEST(RunProcessTest, EndlessWriterIsStoppedByDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  RunOptions opts;
  opts.stdout_limit = 100;
  auto r = RunProcess(ctx, Cmd("yes"), opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << Text(r.error());
  cancel();
}

// A context cancelled before the call gives ErrCanceled, and the script never runs, as the missing
// marker file shows.
TEST(RunProcessTest, AlreadyCancelledStartsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  TempDir dir;
  std::string marker = dir.path + "/ran";
  auto r = RunProcess(ctx, Sh("touch " + marker));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The child starts a grandchild, both holding fd 3; once the context ends
// the whole group must be gone, which closes the pipe's last writer.
TEST(RunProcessTest, ContextEndKillsTheProcessGroup) {
  // Covers both ways a context ends: an explicit cancel, and a deadline of 2 s.
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    Pipe pipe;
    // The background sleep inherits fd 3 and is never killed by sh. Only ending the whole group
    // closes its copy.
    ProcessSpec cmd = Sh("sleep 1000 & echo started >&3; wait");
    cmd.new_process_group = true;
    cmd.extra_fds[3] = pipe.w;
    auto [ctx, cancel] = by_deadline ? Context::WithTimeout(Context::Background(), 2s)
                                     : Context::WithCancel(Context::Background());
    Result<RunResult> result = NewError("not run");
    // RunProcess blocks, so it runs on its own thread while this one watches the pipe. ctx is
    // captured by an init-capture because a structured binding cannot be captured directly before
    // C++20.
    std::thread runner([&, ctx = ctx] { result = RunProcess(ctx, cmd); });
    // Our write end stays open until the child has it (it has written).
    EXPECT_EQ(pipe.ReadAll(8), "started\n");
    pipe.CloseWrite();
    if (!by_deadline) cancel();
    // The empty read shows that sh and sleep are both gone; in the deadline case it waits out the
    // 2 s.
    EXPECT_EQ(pipe.ReadAll(), "");  // end of file: no writer is left
    runner.join();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(Is(result.error(), by_deadline ? ErrDeadlineExceeded : ErrCanceled)) << Text(result.error());
    cancel();
  }
}

// A daemonised descendant keeping stdout open does not hold up the result;
// with a close wait it is reported once the wait has passed.
TEST(RunProcessTest, DescendantHoldingOutputDoesNotBlock) {
  for (bool close_wait : {false, true}) {
    SCOPED_TRACE(close_wait);
    Pipe done;
    // The subshell closes fd 3 but keeps stdout. Only the done pipe learns its pid, and the
    // runner's stdout pipe stays open after sh exits.
    ProcessSpec cmd = Sh("echo parent; (exec 3>&-; sleep 1000) & echo \"$!\" >&3");
    cmd.extra_fds[3] = done.w;
    RunOptions opts;
    // With a 100 ms close wait, the runner waits that long for the output to close and then
    // reports output_left_open. Without it, the flag stays false.
    if (close_wait) opts.output_close_wait = std::chrono::milliseconds(100);
    auto r = RunProcess(Context::Background(), cmd, opts);
    done.CloseWrite();
    ASSERT_TRUE(r.ok()) << Text(r.error());
    EXPECT_EQ(r->out, "parent\n");
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->output_left_open, close_wait);
    // The sleeper's pid is read only after RunProcess has returned, and the sleeper is then killed
    // so it does not outlive the test.
    std::string pid = done.ReadAll();
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGKILL);
  }
}

// Output that closes with the child is not reported as left open.
TEST(RunProcessTest, CloseWaitPassesWhenOutputCloses) {
  RunOptions opts;
  opts.output_close_wait = std::chrono::milliseconds(100);
  auto r = RunProcess(Context::Background(), Sh("echo out; echo err >&2"), opts);
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  // The output closed within the wait, so the flag stays false.
  EXPECT_FALSE(r->output_left_open);
}

// Only extra_fds entries reach the child: 3 and 4 are mapped, while 5 to 7 and a copy at 50 or
// above without close-on-exec must all be absent.
TEST(RunProcessTest, OnlyRequestedDescriptorsReachTheChild) {
  Pipe to_child3, to_child4;
  // F_DUPFD clears close-on-exec on the copy, so only the runner's own closing keeps it out of the
  // child.
  int leaked = ::fcntl(to_child3.w, F_DUPFD, 50);  // no close-on-exec
  ASSERT_GE(leaked, 50);
  // The trailing true keeps the exit status at 0 when the last check fails.
  ProcessSpec cmd = Sh("echo three >&3; echo four >&4; for fd in 5 6 7 " + std::to_string(leaked) +
                        "; do [ -e /proc/$$/fd/$fd ] && echo leaked $fd; done; true");
  cmd.extra_fds[3] = to_child3.w;
  cmd.extra_fds[4] = to_child4.w;
  auto r = RunProcess(Context::Background(), cmd);
  ::close(leaked);
  to_child3.CloseWrite();
  to_child4.CloseWrite();
  ASSERT_TRUE(r.ok()) << Text(r.error());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(to_child3.ReadAll(), "three\n");
  EXPECT_EQ(to_child4.ReadAll(), "four\n");
}

// Another thread making pipes while children start: none of its
// descriptors may reach a child, also where the close-on-exec flag is set
// only after the pipe is made.
TEST(RunProcessTest, PipesMadeDuringStartsStayOutOfTheChildren) {
  std::atomic<bool> stop{false};
  // Keeps making pipes until told to stop, so new descriptors appear while children start.
  std::thread maker([&] {
    while (!stop.load()) {
      base::UniqueFd r, w;
      if (!base::sys::Pipe(&r, &w)) break;
    }
  });
  std::vector<std::string> leaks;
  // Up to 200 runs, stopping at the first leak. A child holding only descriptors 0, 1 and 2 lists
  // exactly those.
  for (int i = 0; i < 200 && leaks.empty(); ++i) {
    auto r = RunProcess(Context::Background(), Sh("ls /proc/$$/fd"));
    ASSERT_TRUE(r.ok()) << Text(r.error());
    if (r->out != "0\n1\n2\n") leaks.push_back(r->out);
  }
  stop = true;
  maker.join();
  EXPECT_EQ(leaks, std::vector<std::string>{});
}

// Mapping two descriptors onto each other's numbers must not mix them up.
TEST(RunProcessTest, CrossedDescriptorMapping) {
  Pipe a, b;
  // Move our write ends to 3 and 4 unless taken, then swap them in the child.
  ProcessSpec cmd = Sh("echo to-b >&3; echo to-a >&4");
  // b's write end goes to 3 and a's to 4. If a source number is already the other's target,
  // copying one descriptor at a time would overwrite the second before it is copied.
  cmd.extra_fds[3] = b.w;
  cmd.extra_fds[4] = a.w;
  auto r = RunProcess(Context::Background(), cmd);
  a.CloseWrite();
  b.CloseWrite();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(a.ReadAll(), "to-a\n");
  EXPECT_EQ(b.ReadAll(), "to-b\n");
}

// Wait returns the exit code, and TryWait repeats it afterwards; TermSignal is 0 after a normal
// exit. For a child killed by a signal, Wait returns -1 and TermSignal names the signal. An ended
// context makes Wait return nullopt and leaves the child running.
TEST(ProcessTest, StartWaitSignal) {
  auto p = Process::Start(Sh("exit 5"));
  ASSERT_TRUE(p.ok()) << Text(p.error());
  EXPECT_EQ((*p)->Wait(Context::Background()), 5);
  EXPECT_EQ((*p)->TryWait(), 5);
  EXPECT_EQ((*p)->TermSignal(), 0);

  auto sleeper = Process::Start(ProcessSpec{.path = "sleep", .args = {"1000"}, .new_process_group = true});
  ASSERT_TRUE(sleeper.ok());
  // new_process_group makes the child lead a group whose id is its own pid.
  EXPECT_EQ(::getpgid((*sleeper)->pid()), (*sleeper)->pid());
  EXPECT_EQ((*sleeper)->TryWait(), std::nullopt);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_EQ((*sleeper)->Wait(ctx), std::nullopt);
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  // Cancelling only after the main thread sleeps in poll checks that a cancel wakes a wait already
  // in progress, not just one that checks the context before blocking.
  std::thread canceller([c = cancel2, waiter = ::gettid()] {
    EXPECT_TRUE(AwaitPolling(waiter)) << "the wait";
    c();
  });
  EXPECT_EQ((*sleeper)->Wait(ctx2), std::nullopt);
  canceller.join();
  (*sleeper)->Signal(SIGTERM);
  EXPECT_EQ((*sleeper)->Wait(Context::Background()), -1);
  EXPECT_EQ((*sleeper)->TermSignal(), SIGTERM);
  (*sleeper)->Signal(SIGTERM);  // after reaping: a no-op
  cancel();
  cancel2();
}

// After Release, Signal does nothing and the end of the handle leaves the process running, so the
// test must kill and reap it itself.
TEST(ProcessTest, ASessionLeaderThatIsLetGoOutlivesItsHandle) {
  pid_t pid = -1;
  {
    auto p = Process::Start(ProcessSpec{.path = "sleep", .args = {"1000"}, .new_session = true});
    ASSERT_TRUE(p.ok()) << Text(p.error());
    pid = (*p)->pid();
    // new_session makes the child lead both a session and a group, each with its pid as id.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(::getpgid(pid), pid);
    (*p)->Release();
    (*p)->Signal(SIGKILL);  // no longer ours to signal
  }
  EXPECT_EQ(::kill(pid, 0), 0);  // the handle's end did not kill it
  int status = 0;
  ::kill(pid, SIGKILL);
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
}

// An exited leader that is not yet reaped keeps its group in being; only
// the reap releases it.
TEST(ProcessTest, WaitExitedLeavesTheChildUnreaped) {
  auto p = Process::Start(ProcessSpec{.path = "sh", .args = {"-c", "exit 7"}, .new_process_group = true});
  ASSERT_TRUE(p.ok());
  const pid_t pid = (*p)->pid();
  // Calling WaitExited twice shows it does not use up the exit status that Wait returns later.
  EXPECT_TRUE((*p)->WaitExited(Context::Background()));
  EXPECT_TRUE((*p)->WaitExited(Context::Background()));
  EXPECT_EQ(::kill(-pid, 0), 0) << "the group of an unreaped leader is still there";
  EXPECT_EQ((*p)->Wait(Context::Background()), 7);
  // Once Wait has reaped the leader, signalling the group fails with ESRCH.
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE((*p)->WaitExited(Context::Background()));

  auto sleeper = Process::Start(Cmd("sleep", {"1000"}));
  ASSERT_TRUE(sleeper.ok());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // Returns false when the context ends first.
  EXPECT_FALSE((*sleeper)->WaitExited(ctx));
  cancel();
  // The kill comes only once this thread is blocked in WaitExited, so the wake-up comes from the
  // exit itself.
  std::thread killer([&, waiter = ::gettid()] {
    EXPECT_TRUE(AwaitPolling(waiter)) << "the wait";
    (*sleeper)->Signal(SIGKILL);
  });
  EXPECT_TRUE((*sleeper)->WaitExited(Context::Background()));
  killer.join();
  EXPECT_EQ((*sleeper)->Wait(Context::Background()), -1);
  EXPECT_EQ((*sleeper)->TermSignal(), SIGKILL);
}

// A signal sent from another thread while Wait blocks wakes the wait, which returns -1, and the
// signal is recorded.
TEST(ProcessTest, SignalWhileAnotherThreadWaits) {
  auto p = Process::Start(Cmd("sleep", {"1000"}));
  ASSERT_TRUE(p.ok());
  std::optional<int> code;
  std::atomic<pid_t> waiting{0};
  std::thread waiter([&] {
    waiting = ::gettid();
    code = (*p)->Wait(Context::Background());
  });
  while (waiting == 0) std::this_thread::yield();
  EXPECT_TRUE(AwaitPolling(waiting)) << "the wait";
  (*p)->Signal(SIGKILL);
  waiter.join();
  EXPECT_EQ(code, -1);
  EXPECT_EQ((*p)->TermSignal(), SIGKILL);
}

// The same pipe is mapped onto both 1 and 2, so both streams go into it. The parent's write end is
// closed after Start, so the read ends once the child exits.
TEST(ProcessTest, OutputCanGoToAMappedDescriptor) {
  Pipe out;
  ProcessSpec cmd = Sh("echo to-stdout; echo to-stderr >&2");
  cmd.extra_fds[1] = out.w;
  cmd.extra_fds[2] = out.w;
  auto p = Process::Start(cmd);
  ASSERT_TRUE(p.ok());
  out.CloseWrite();
  EXPECT_EQ((*p)->Wait(Context::Background()), 0);
  EXPECT_EQ(out.ReadAll(), "to-stdout\nto-stderr\n");
}

// Standard streams that are not mapped are opened on /dev/null. The first run maps only 1, so
// readlink prints /dev/null, the pipe, then /dev/null. The second maps only fd 3, so all three
// lines are /dev/null.
TEST(ProcessTest, StandardStreamsDefaultToTheNullDevice) {
  Pipe out;
  // Standard output mapped, the other two streams left to the default.
  ProcessSpec mapped = Cmd("readlink", {"/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"});
  mapped.extra_fds[1] = out.w;
  auto p = Process::Start(mapped);
  ASSERT_TRUE(p.ok()) << Text(p.error());
  EXPECT_EQ((*p)->Wait(Context::Background()), 0);
  // Nothing mapped but fd 3.
  ProcessSpec plain = Sh("echo \"$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\" >&3");
  plain.extra_fds[3] = out.w;
  p = Process::Start(plain);
  ASSERT_TRUE(p.ok()) << Text(p.error());
  EXPECT_EQ((*p)->Wait(Context::Background()), 0);
  out.CloseWrite();
  // PipeId reads the read end's inode. Both ends of a pipe share one inode, so it matches the link
  // of the child's write end.
  EXPECT_EQ(out.ReadAll(), "/dev/null\npipe:" + PipeId(out.r) + "\n/dev/null\n/dev/null\n/dev/null\n/dev/null\n");
}

// Whatever we ignore or block stays ours: the guardian ignores SIGPIPE, and
// the runtime it starts must still be ended by it (and by every other signal).
TEST(ProcessTest, ChildrenStartWithDefaultSignalsAndAnEmptyMask) {
  // Here SIGPIPE and SIGTERM are ignored and SIGUSR1 and SIGINT are blocked. The child's status
  // lines must still show empty blocked and ignored sets.
  struct sigaction ignore{}, old_pipe{}, old_term{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_term), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  const std::string want = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
  ProcessSpec grep = Cmd("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  // Both ways of starting a child are checked under the altered signal state: RunProcess, and
  // Process::Start with a new process group.
  auto run = RunProcess(Context::Background(), grep);
  Pipe out;
  grep.extra_fds[1] = out.w;
  grep.new_process_group = true;
  auto started = Process::Start(grep);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);

  ASSERT_TRUE(run.ok()) << Text(run.error());
  EXPECT_EQ(run->out, want);
  ASSERT_TRUE(started.ok()) << Text(started.error());
  EXPECT_EQ((*started)->Wait(Context::Background()), 0);
  out.CloseWrite();
  EXPECT_EQ(out.ReadAll(), want);
}

// Dropping the handle without waiting kills and reaps the child, with or without its own group.
TEST(ProcessTest, DestructorKillsAndReaps) {
  for (bool group : {false, true}) {
    pid_t pid;
    {
      auto p = Process::Start(ProcessSpec{.path = "sleep", .args = {"1000"}, .new_process_group = group});
      ASSERT_TRUE(p.ok());
      pid = (*p)->pid();
    }
    int status;
    // Already reaped: no child of ours by that id remains.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// A reader that has gone, or one that never reads, must neither end this
// process (SIGPIPE) nor hold the writer past its context.
TEST(WriteToPipeTest, GoneOrStuckReader) {
  {
    Pipe gone;
    ::close(gone.r);
    gone.r = -1;
    // The error text names the write step and the system message, and this process keeps running.
    Error err = WriteToPipe(Context::Background(), gone.w, "contract");
    EXPECT_EQ(Text(err), "write: broken pipe");
  }
  {
    Pipe stuck;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    // 1 MiB is more than the pipe holds and nobody reads, so the write blocks until the 200 ms
    // deadline ends it.
    Error err = WriteToPipe(ctx, stuck.w, std::string(1 << 20, 'x'));
    EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << Text(err);
    cancel();
  }
  {
    Pipe ok;
    std::string big(3 << 20, 'y');
    std::string got;
    // A concurrent reader drains the 3 MiB while WriteToPipe writes. The write end is closed only
    // after the write returns, so the reader sees end of file.
    std::thread reader([&] { got = ok.ReadAll(); });
    EXPECT_EQ(WriteToPipe(Context::Background(), ok.w, big), nullptr);
    ok.CloseWrite();
    reader.join();
    EXPECT_EQ(got, big);
  }
}

// Each ends a wait that has begun: the other thread acts once this one
// sleeps in poll.
TEST(WaitReadableTest, DataEndOfFileOrTheContextsEnd) {
  const pid_t self = ::gettid();
  {
    Pipe data;
    std::thread writer([&] {
      EXPECT_TRUE(AwaitPolling(self)) << "the wait";
      EXPECT_EQ(::write(data.w, "x", 1), 1);
    });
    // Data written by the other thread makes the wait return true.
    EXPECT_TRUE(WaitReadable(Context::Background(), data.r));
    writer.join();
  }
  {
    Pipe closed;
    std::thread closer([&] {
      EXPECT_TRUE(AwaitPolling(self)) << "the wait";
      closed.CloseWrite();
    });
    // End of file also counts as readable.
    EXPECT_TRUE(WaitReadable(Context::Background(), closed.r));
    closer.join();
  }
  {
    Pipe quiet;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      EXPECT_TRUE(AwaitPolling(self)) << "the wait";
      cancel();
    });
    // Returns false when the context ends with no data written.
    EXPECT_FALSE(WaitReadable(ctx, quiet.r));
    canceller.join();
  }
}

// LookPath searches each absolute PATH entry in order for an executable regular file with the
// name. An absolute name is returned as is if it is executable, and the empty string otherwise.
TEST(LookPathTest, Table) {
  TempDir dir;
  std::string exe = dir.path + "/tool";
  std::ofstream(exe) << "#!/bin/sh\n";
  ::chmod(exe.c_str(), 0755);
  std::string plain = dir.path + "/plain";
  std::ofstream(plain) << "data";
  ::chmod(plain.c_str(), 0644);
  std::filesystem::create_directory(dir.path + "/sub");
  ::chmod((dir.path + "/sub").c_str(), 0755);
  std::string second = dir.path + "/sub/plain";
  std::ofstream(second) << "#!/bin/sh\n";
  ::chmod(second.c_str(), 0755);

  std::string p = dir.path + ":" + dir.path + "/sub";
  EXPECT_EQ(LookPath("tool", p.c_str()), exe);
  EXPECT_EQ(LookPath("plain", p.c_str()), second);  // the non-executable one is passed over
  EXPECT_EQ(LookPath("sub", p.c_str()), "");         // a directory is not a program
  EXPECT_EQ(LookPath("missing", p.c_str()), "");
  EXPECT_EQ(LookPath("tool", ""), "");
  EXPECT_EQ(LookPath(exe, ""), exe);
  EXPECT_EQ(LookPath(plain, p.c_str()), "");
  EXPECT_EQ(LookPath("sh", "/nonexistent:/bin"), "/bin/sh");
  // Relative entries are never searched.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  EXPECT_EQ(LookPath("tool", ".:sub::"), "");
  std::filesystem::current_path(cwd);
}

TEST(EnvironTest, WithoutDropsNamedVariables) {
  ::setenv("OLV_PROC_DROP", "secret", 1);
  ::setenv("OLV_PROC_KEEP", "a=b", 1);
  // Only exact name matches are dropped. "OLV_PROC" removes nothing, so OLV_PROC_KEEP stays
  // exactly once, with the '=' inside its value intact.
  auto env = EnvironWithout({"OLV_PROC_DROP", "OLV_PROC"});
  EXPECT_EQ(std::count(env.begin(), env.end(), "OLV_PROC_KEEP=a=b"), 1);
  // rfind with position 0 only matches at the start, so this is a starts-with check.
  for (const auto& e : env) EXPECT_NE(e.rfind("OLV_PROC_DROP=", 0), 0u) << e;
}

}  // namespace
}  // namespace base
