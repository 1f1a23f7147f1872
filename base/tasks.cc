#include "base/tasks.h"

namespace base {

TaskGroup::TaskGroup(const ContextPtr& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Cancel();
  (void)Wait();  // whoever wanted the failure has waited already
}

void TaskGroup::Go(std::function<Error(const ContextPtr&)> task) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task(ctx_);
    if (!err) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (first_) return;
      first_ = err;
    }
    cancel_();
  });
}

void TaskGroup::Cancel() { cancel_(); }

Error TaskGroup::Wait() {
  std::lock_guard<std::mutex> waiting(wait_mu_);
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) return first_;
      batch.swap(threads_);
    }
    for (std::thread& t : batch) t.join();
  }
}

Ticker::Ticker(ContextPtr ctx, Duration interval)
    : ctx_(std::move(ctx)), interval_(interval), start_(ctx_->Now()), next_(start_ + interval) {}

bool Ticker::Next() {
  if (ctx_->Done()) return false;
  if (const auto now = ctx_->Now(); now < next_ && ctx_->WaitFor(next_ - now)) return false;
  // The tick due now, and those passed while the caller was busy or the
  // wait ended late, as one.
  next_ = start_ + ((ctx_->Now() - start_) / interval_ + 1) * interval_;
  return true;
}

}  // namespace base
