#pragma once
// Child processes without a shell: run to completion with bounded output and
// a context, or start and keep a handle.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// A program name not found on PATH ("exec: \"x\": executable file not found in $PATH").
extern const Error ErrNotFound;

// Everything about how one child is started, in one value. Every child
// starts with the default action for every signal and an empty signal mask
// (whatever this process ignores or blocks), and holds none of our
// descriptors but those named in extra_fds.
struct ProcessSpec {
  // Executable; looked up on our PATH (not the child's env) if it has no "/".
  std::string path;
  std::vector<std::string> args;  // argv[1..]
  // Full environment for the child; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  std::string dir;                // working directory; empty keeps ours
  bool new_process_group = false; // child gets its own group (pgid == pid)
  bool new_session = false;       // child leads a new session (and group): no controlling terminal
  // Descriptors handed to the child: child fd -> our fd (dup2'd). Standard
  // streams not named here are the null device for Process::Start and our
  // pipes for RunProcess; an entry for 0, 1 or 2 replaces that default
  // (STDERR_FILENO for 2 shares our standard error).
  std::map<int, int> extra_fds;
};

struct RunOptions {
  std::string stdin_data;         // written to the child's standard input, then closed
  size_t stdout_limit = 1 << 20;  // bytes kept; the rest is read and dropped
  size_t stderr_limit = 1 << 20;
  bool merge_stderr = false;      // stderr into the stdout buffer
  // When set: after the child exits, wait at most this long for its output
  // streams to close; a descendant still holding them open then sets
  // output_left_open. Unset: whatever is in the pipes at exit is taken.
  std::optional<std::chrono::milliseconds> output_close_wait;
};

struct RunResult {
  int exit_code = -1;             // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
  bool out_truncated = false, err_truncated = false;
  bool output_left_open = false;  // see RunOptions::output_close_wait
  // The child's id, reaped by now; while anything of a group it led lives,
  // the group keeps that id and no new process is given it.
  pid_t pid = -1;
};

// Runs cmd until it exits or ctx ends; on ctx end the child (its group when
// it has one) gets SIGKILL, is reaped, and ctx->Err() is returned.
// A start failure (no such program) is an error too.
Result<RunResult> RunProcess(const ContextPtr& ctx, const ProcessSpec& cmd, const RunOptions& opts = {});

// A started child. Reaped on Wait; the destructor kills and reaps a child
// still running, so none is left a zombie. Signal may be called from another
// thread while one waits.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  static Result<std::unique_ptr<Process>> Start(const ProcessSpec& cmd);
  ~Process();
  pid_t pid() const { return pid_; }
  // Non-blocking: the exit code once it has exited (-1 when a signal ended
  // it; TermSignal tells which).
  std::optional<int> TryWait();
  // Waits for exit or ctx end (nullopt then).
  std::optional<int> Wait(const ContextPtr& ctx);
  // Waits until the child has exited or ctx ends, without reaping it: its
  // id, and the process group it leads, stay taken until Wait or TryWait
  // reaps it. True once it has exited (or was reaped, by us or elsewhere).
  bool WaitExited(const ContextPtr& ctx);
  void Signal(int sig);          // to the child (its group when it has one)
  int TermSignal() const;        // the signal that ended it, 0 otherwise
  // Lets the child go: it is neither killed nor reaped by this handle any
  // more (a launcher that hands its child over to the system).
  void Release();

 private:
  Process() = default;
  bool Exited();
  pid_t pid_ = -1;
  bool group_ = false;
  mutable std::mutex mu_;         // guards status_: no signal after reaping
  std::optional<int> status_;     // raw wait status once reaped
};

// write(2) that never raises SIGPIPE in this process (a pipe whose reader
// is gone fails with EPIPE instead). It blocks the signal for the calling
// thread only, which holds on Linux; on macOS the signal goes to the whole
// process, so this holds there only in a program that ignores it from its
// first line (base::IgnoreBrokenPipes, base/signals.h).
ssize_t WriteNoSigpipe(int fd, const char* data, size_t len);
// Writes all of data to fd, the write end of a pipe to a child, until it is
// written, the reader has gone (EPIPE), or ctx ends (its error). Never
// raises SIGPIPE in this process and never blocks past ctx; fd is left
// non-blocking.
Error WriteToPipe(const ContextPtr& ctx, int fd, std::string_view data);

// Sleeps until fd has something to read (end of file and errors included)
// or ctx ends, without waking in between; true for the first.
bool WaitReadable(const ContextPtr& ctx, int fd);

// Looks name up on PATH (or the given PATH value); "" when not found.
std::string LookPath(const std::string& name, const char* path_env = nullptr);
// Our environment minus the named variables, as "K=V" strings.
std::vector<std::string> EnvironWithout(const std::vector<std::string>& names);

}  // namespace base
