#include "setup-app/core/child_process.h"

#include <signal.h>

#include <algorithm>

#include "base/context.h"
#include "setup-app/core/blocking.h"

namespace setupapp {

namespace {

// The input may be a secret (a claim code): no copy of it outlives the run.
struct WipedOptions {
  base::RunOptions options;
  ~WipedOptions() { std::fill(options.stdin_data.begin(), options.stdin_data.end(), '\0'); }
};

}  // namespace

base::Result<ChildOutcome> runChild(const base::ContextPtr& ctx, const ChildRun& run) {
  base::ProcessSpec program = run.program;
  // The limit reaches the child's descendants too, unless one left the group.
  if (!program.new_session) program.new_process_group = true;

  WipedOptions opts;
  opts.options.stdin_data.assign(run.input.data(), run.input.size());
  opts.options.stdout_limit = run.outputLimit;
  opts.options.stderr_limit = run.errorLimit;
  opts.options.output_close_wait = kChildOutputGrace;
  opts.options.merge_stderr = run.mergeError;

  // The child's own deadline ends it; the wait around it only guards against
  // a runner that would not come back, with room for the grace.
  const auto wait = run.limit + kChildOutputGrace + std::chrono::seconds(5);
  auto ran = runBlocking(ctx, wait, [&](const base::ContextPtr& running) {
    auto [limited, cancel] = base::Context::WithTimeout(running, run.limit);
    auto result = base::RunProcess(limited, program, opts.options);
    // After a failed start nothing ran; after a run ended by the deadline
    // or the caller's end the child's group has been killed.
    const bool timedOut = !result.ok() && limited->Done();
    cancel();
    return std::make_pair(std::move(result), timedOut);
  });

  ChildOutcome outcome;
  if (!ran) {
    outcome.killed = true;  // the runner was stopped and killed the child
    return outcome;
  }
  auto& [result, timedOut] = *ran;
  if (timedOut) {
    outcome.killed = true;
    return outcome;
  }
  if (!result.ok()) return result.error();
  // The group still holds the child's id while any of it lives.
  if (run.endGroup) ::kill(-result->pid, SIGKILL);
  outcome.exitCode = result->exit_code;
  outcome.signal = result->signal;
  outcome.out = std::move(result->out);
  outcome.err = std::move(result->err);
  return outcome;
}

base::Result<ChildOutcome> runChild(const ChildRun& run) { return runChild(base::Context::Background(), run); }

namespace {

// Waits in slices until the child has exited (not reaping it, so its group
// id stays taken), `limit` has passed or ctx has ended; true for the first.
bool WaitExited(const base::ContextPtr& ctx, base::Process& child, std::chrono::milliseconds limit) {
  auto exited = runBlocking(ctx, limit, [&](const base::ContextPtr& waiting) { return child.WaitExited(waiting); });
  return exited && *exited;
}

}  // namespace

base::Result<GroupOutcome> runGroupChild(const base::ContextPtr& ctx, const GroupRun& run) {
  base::ProcessSpec program = run.program;
  program.new_process_group = true;
  auto started = base::Process::Start(program);
  if (!started.ok()) return started.error();
  base::Process& child = **started;

  GroupOutcome outcome;
  if (!WaitExited(ctx, child, run.limit)) {
    outcome.killed = true;
    bool ended = false;
    // The grace is the child's own, so the caller's end does not cut it.
    if (run.terminateGrace.count() > 0) {
      child.Signal(SIGTERM);
      ended = WaitExited(base::Context::WithoutCancel(ctx), child, run.terminateGrace);
    }
    if (!ended) child.Signal(SIGKILL);
  }
  // Not reaped yet: the signal reaches only what is left of its group. The
  // child is gone or killed, so these waits end whatever the caller does.
  const base::ContextPtr reaping = base::Context::WithoutCancel(ctx);
  child.WaitExited(reaping);
  child.Signal(SIGKILL);
  outcome.exitCode = child.Wait(reaping).value_or(-1);
  outcome.signal = child.TermSignal();
  return outcome;
}

base::Result<GroupOutcome> runGroupChild(const GroupRun& run) {
  return runGroupChild(base::Context::Background(), run);
}

}  // namespace setupapp
