/*
 * Contexts form a tree in which WithCancel hooks each child onto its parent, so cancelling a
 * parent runs its hooks and cancels each child still alive. Deadlines are copied down and can only
 * be tightened. A deadline is never stored as an error: Err compares the present with it on every
 * call. Time comes from the steady clock unless a ManualClock is set. In that case each wait
 * registers a Waiter on the clock and re-checks its state whenever the clock is advanced or the
 * context is cancelled.
 */
#include "base/context.h"

#include <algorithm>

namespace base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

ContextPtr Context::Background() {
  // One shared instance for all callers, with no parent, deadline or clock; no CancelFunc is ever
  // handed out for it, so it never ends.
  static ContextPtr bg = std::make_shared<Context>();
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>();
  ctx->parent_ = parent;
  if (parent) {
    ctx->deadline_ = parent->deadline_;
    ctx->clock_ = parent->clock_;
    // The hook holds only a weak pointer, so the parent's hook list does not keep the child alive;
    // the destructor takes the hook back out.
    std::weak_ptr<Context> weak = ctx;
    ctx->parent_hook_ = parent->OnCancel([weak] {
      if (auto c = weak.lock()) c->Cancel(ErrCanceled);
    });
  }
  // The returned cancel is weak too, so calling it after the child is gone does nothing.
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // The child keeps the earlier of the two: with the parent due at t+5s and t+10s asked, it stays
  // t+5s.
  if (!ctx->deadline_ || deadline < *ctx->deadline_) ctx->deadline_ = deadline;
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  // The timeout is counted from the parent's clock, so under a manual clock it is manual time.
  return WithDeadline(parent, (parent ? parent->Now() : Clock::now()) + timeout);
}

std::pair<ContextPtr, CancelFunc> Context::WithClock(const ContextPtr& parent, ManualClockPtr clock) {
  auto [ctx, cancel] = WithCancel(parent);
  // The parent's remaining time is carried over: with 30s left, the deadline becomes clock->Now()
  // + 30s.
  if (ctx->deadline_) ctx->deadline_ = clock->Now() + *parent->Remaining();
  ctx->clock_ = std::move(clock);
  return {ctx, cancel};
}

ContextPtr Context::WithoutCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>();
  // No parent_, deadline or hook is set, so only the clock is shared.
  if (parent) ctx->clock_ = parent->clock_;
  return ctx;
}

Context::~Context() {
  if (parent_ && parent_hook_) parent_->RemoveOnCancel(parent_hook_);
}

void Context::Cancel(const Error& reason) {
  std::vector<std::pair<int, std::function<void()>>> hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first reason wins; later calls return here, so each hook runs at most once.
    if (err_) return;
    err_ = reason;
    // Hooks are moved out and run after unlocking, because a hook cancels a child (taking that
    // child's mutex) or may call back into this context.
    hooks.swap(on_cancel_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : hooks) fn();
}

Clock::time_point Context::Now() const { return clock_ ? clock_->Now() : Clock::now(); }

Error Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return err_;
  }
  // A deadline is only noticed here and is never recorded, which is why OnCancel hooks do not fire
  // on it.
  if (deadline_ && Now() >= *deadline_) return ErrDeadlineExceeded;
  return nullptr;
}

bool Context::Done() const { return Err() != nullptr; }

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Now();
  return std::max<Duration>(left, Duration::zero());
}

bool Context::WaitFor(Duration d) const {
  auto until = Now() + d;
  bool by_deadline = false;
  // The wait is capped at the deadline, and by_deadline marks that reaching `until` means the
  // context ended: with 5s left and d = 10s, it waits 5s and returns true.
  if (deadline_ && *deadline_ <= until) {
    until = *deadline_;
    by_deadline = true;
  }
  if (clock_) {
    // WaitManual reports only a cancel; reaching `until` counts as ending only when `until` is the
    // deadline.
    if (WaitManual(until)) return true;
    return by_deadline;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [&] { return err_ != nullptr; });
  if (err_) return true;
  // The real clock is checked again so that a wake before the deadline does not report the context
  // as ended.
  return by_deadline && Clock::now() >= *deadline_;
}

void Context::Wait() const {
  if (clock_) {
    (void)WaitManual(deadline_);
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [&] { return err_ != nullptr; });
  } else {
    cv_.wait(lock, [&] { return err_ != nullptr; });
  }
}

bool Context::WaitManual(std::optional<Clock::time_point> until) const {
  // The waiter is shared by the hook, the clock and this frame, so whichever side pokes it keeps
  // it alive.
  auto waiter = std::make_shared<ManualClock::Waiter>();
  waiter->until = until;
  // Runs at once when the context has already ended.
  const int hook = AddHook([waiter] {
    waiter->cancelled = true;
    waiter->Poke();
  });
  clock_->Add(waiter);
  bool cancelled = false;
  // Advance pokes every waiter, not only the due ones, so each wake re-checks both the cancel and
  // this wait's own end.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled = err_ != nullptr;
    }
    if (cancelled || (until && clock_->Now() >= *until)) break;
    // The poked flag latches, so a Poke that lands between the check above and this call is not
    // lost.
    waiter->AwaitPoke();
  }
  // Removal stops the clock from counting this wait in AwaitWaits and NextWake.
  clock_->Remove(waiter);
  RemoveHook(hook);
  return cancelled;
}

int Context::OnCancel(std::function<void()> fn) { return AddHook(std::move(fn)); }

void Context::RemoveOnCancel(int id) { RemoveHook(id); }

// When the context is already cancelled, fn runs at once on the caller's thread and 0 is returned;
// ids start at 1, so 0 is never a real id and RemoveHook ignores it.
int Context::AddHook(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) {
      int id = next_id_++;
      on_cancel_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveHook(int id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  on_cancel_.erase(std::remove_if(on_cancel_.begin(), on_cancel_.end(), [&](auto& p) { return p.first == id; }),
                   on_cancel_.end());
}

Error Sleep(const ContextPtr& ctx, Duration d) {
  if (ctx->WaitFor(d)) return ctx->Err();
  return nullptr;
}

ManualClock::ManualClock() : now_(Clock::now()) {}

ManualClockPtr ManualClock::Jumping() {
  auto clock = std::make_shared<ManualClock>();
  clock->jumping_ = true;
  return clock;
}

Clock::time_point ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::Advance(Duration d) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every waiter is poked, whether or not its end has come; each one decides for itself.
    now_ += d;
    // The list is copied so pokes run outside the clock's lock, since a woken waiter calls Now(),
    // which takes that lock.
    woken = waiters_;
  }
  for (auto& w : woken) w->Poke();
}

size_t ManualClock::BlockedLocked() const {
  // A wait whose end equals now is due, not blocked: with now = 10 and until = 10, it is not
  // counted.
  return std::count_if(waiters_.begin(), waiters_.end(),
                       [&](const auto& w) { return !w->cancelled && (!w->until || *w->until > now_); });
}

bool ManualClock::AwaitWaits(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return waits_changed_.wait_for(lock, limit, [&] { return BlockedLocked() >= n; });
}

std::optional<Clock::time_point> ManualClock::NextWake() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Clock::time_point> next;
  for (const auto& w : waiters_) {
    // Due, cancelled and cancel-only waits are skipped.
    if (w->cancelled || !w->until || *w->until <= now_) continue;
    if (!next || *w->until < *next) next = w->until;
  }
  return next;
}

void ManualClock::Add(const std::shared_ptr<Waiter>& w) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.push_back(w);
    // On a jumping clock, time moves straight to a later end (now T, a wait until T+1h: now
    // becomes T+1h), and all waiters are poked so that the due ones finish.
    if (jumping_ && w->until && *w->until > now_) {
      now_ = *w->until;
      woken = waiters_;
    }
  }
  waits_changed_.notify_all();
  for (auto& other : woken) other->Poke();
}

void ManualClock::Remove(const std::shared_ptr<Waiter>& w) {
  std::lock_guard<std::mutex> lock(mu_);
  // Waiters are matched by pointer identity.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

void ManualClock::Waiter::Poke() {
  {
    std::lock_guard<std::mutex> lock(mu);
    poked = true;
  }
  cv.notify_all();
}

void ManualClock::Waiter::AwaitPoke() {
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return poked; });
  // The flag is reset so the next AwaitPoke blocks until a fresh Poke.
  poked = false;
}

}  // namespace base
