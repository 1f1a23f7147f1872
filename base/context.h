#pragma once
// Cancellable context: cancel and deadline, inherited by children. Every wait
// in the programs goes through one of these.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// The two reasons a context ends; recognised by identity.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

  // True once cancelled or past the deadline (own or inherited).
  bool Done() const;
  // nullptr while live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline, if there is one (never negative).
  std::optional<Duration> Remaining() const;

  // Sleeps for d or until the context ends; true when it ended.
  bool WaitFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs fn once when the context is cancelled (not on a deadline, which is
  // only noticed by Done/WaitFor). Returns an id for RemoveOnCancel.
  int OnCancel(std::function<void()> fn);
  void RemoveOnCancel(int id);

  Context() = default;
  ~Context();

 private:
  void Cancel(const Error& reason);

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  int next_id_ = 1;
  std::vector<std::pair<int, std::function<void()>>> on_cancel_;
  int parent_hook_ = 0;
};

// Sleeps d unless ctx ends first; returns ctx->Err() when it ended.
Error Sleep(const ContextPtr& ctx, Duration d);

}  // namespace base
