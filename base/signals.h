#pragma once
// A context that the first of some signals ends, for a program that must
// finish its work when asked to stop. The handler only writes to a pipe and
// one thread of a task group reads it, so the signal reaches us whichever
// thread the system picks, a library thread included; nothing blocks the
// signals (children start with default dispositions anyway).
#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"

namespace base {

// macOS raises the SIGPIPE of a write to a pipe or socket whose reader has
// gone for the whole process, not for the writing thread: any thread that
// does not block it may take it, and its default action ends the program.
// So every program of ours ignores it from its first line, and such a write
// only fails with EPIPE. Children start with every signal at its default
// anyway; a program run in our place (exec) is given the default back
// first, and our own setting again if the exec fails.
void IgnoreBrokenPipes();
void DefaultBrokenPipes();

class SignalContext {
 public:
  // Installs the handler for each signal; while it lives those signals no
  // longer end the process. One at a time per process.
  static Result<std::unique_ptr<SignalContext>> Start(const ContextPtr& parent, const std::vector<int>& signals);
  // Gives the signals their earlier handling back.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  // Ends on the first of the signals (or with the parent).
  const ContextPtr& context() const { return ctx_; }
  // The first signal received, 0 before one came.
  int received() const;

 private:
  SignalContext() = default;

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::vector<std::pair<int, struct sigaction>> old_;
  std::shared_ptr<std::atomic<int>> received_;
  std::unique_ptr<TaskGroup> reader_;
};

}  // namespace base
