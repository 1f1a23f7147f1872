#pragma once
// Where the programs' threads run: a task group runs tasks on one context,
// the first failure cancels the rest, and waiting joins them all; a ticker
// paces a periodic task without drifting.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Tasks run on threads of their own, all on the group's context. A group
// never leaves a thread behind: destroying it cancels the context and joins
// every task. Tasks return their failure; they do not throw.
class TaskGroup {
 public:
  explicit TaskGroup(const ContextPtr& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The tasks' context: it ends with the parent's, on Cancel, or at the
  // first failure.
  const ContextPtr& context() const { return ctx_; }

  // Starts task(context()) on its own thread. Safe from any thread, a task
  // of this group included.
  void Go(std::function<Error(const ContextPtr&)> task);
  // Ends the context; running tasks see it there and are still joined.
  void Cancel();
  // Joins every task started so far (and those they start); the first
  // failure, or nullptr. Not from a task of this group.
  Error Wait();

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::mutex wait_mu_;  // one waiter joins at a time
  std::mutex mu_;
  std::vector<std::thread> threads_;
  Error first_;
};

// Ticks every `interval`, anchored to the ticker's creation, until ctx ends.
// Ticks missed while the caller was busy collapse into one that is due at
// once; the rhythm stays anchored to the start.
class Ticker {
 public:
  Ticker(ContextPtr ctx, Duration interval);
  // Waits for the next tick: true when it came, false once ctx has ended.
  bool Next();

 private:
  ContextPtr ctx_;
  Duration interval_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace base
