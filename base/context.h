#pragma once
// Cancellable context: cancel and deadline, inherited by children. Every wait
// in the programs goes through one of these.
#include <atomic>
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
class ManualClock;
using ManualClockPtr = std::shared_ptr<ManualClock>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);
  // A child whose time, and its children's, is `clock` rather than the
  // steady clock: for tests whose subject is a schedule. A deadline of the
  // parent carries over as the time it had left, counted on `clock`.
  static std::pair<ContextPtr, CancelFunc> WithClock(const ContextPtr& parent, ManualClockPtr clock);
  // A context on the parent's clock that the parent's end does not reach,
  // neither its cancel nor its deadline: for work that must run to its own
  // end once begun (a completion, a confirmed stop), still paced by a
  // test's manual clock. It bounds that work with limits of its own.
  static ContextPtr WithoutCancel(const ContextPtr& parent);

  // True once cancelled or past the deadline (own or inherited).
  bool Done() const;
  // nullptr while live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline, if there is one (never negative).
  std::optional<Duration> Remaining() const;
  // The present on this context's clock; deadlines and waits count on it.
  Clock::time_point Now() const;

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
  int AddHook(std::function<void()> fn) const;
  void RemoveHook(int id) const;
  // A wait on a manual clock until `until` (none: until cancelled); true
  // when the context was cancelled.
  bool WaitManual(std::optional<Clock::time_point> until) const;

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  ManualClockPtr clock_;  // none: the steady clock
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Error err_;
  mutable int next_id_ = 1;
  mutable std::vector<std::pair<int, std::function<void()>>> on_cancel_;
  int parent_hook_ = 0;
};

// Sleeps d unless ctx ends first; returns ctx->Err() when it ended.
Error Sleep(const ContextPtr& ctx, Duration d);

// A clock that moves only when told. Given to a context (WithClock), it
// makes that context's deadlines, waits and tickers run on the test's
// command: exactly, and without a real sleep.
class ManualClock {
 public:
  // Starts at the steady clock's present, so the two stay comparable.
  ManualClock();
  // One on which a wait that would block moves the time on to that wait's
  // end at once, as if the time had passed: for code that waits on one
  // thread, so a schedule of hours runs straight through.
  static ManualClockPtr Jumping();

  Clock::time_point Now() const;
  // Moves the time on by d and wakes the waits that ends.
  void Advance(Duration d);
  // Blocks (in real time, at most `limit`) until at least n waits on this
  // clock are blocked: neither due nor cancelled. A test advances past a
  // wait once it knows the wait began. False at the limit.
  bool AwaitWaits(size_t n, Duration limit = std::chrono::seconds(60)) const;
  // When the earliest blocked wait ends; nullopt when none is blocked or
  // the blocked ones wait for a cancel only.
  std::optional<Clock::time_point> NextWake() const;

 private:
  friend class Context;
  struct Waiter {
    std::optional<Clock::time_point> until;
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;
    bool poked = false;
    void Poke();
    void AwaitPoke();
  };
  void Add(const std::shared_ptr<Waiter>& w);
  void Remove(const std::shared_ptr<Waiter>& w);
  size_t BlockedLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable waits_changed_;
  Clock::time_point now_;
  bool jumping_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base
