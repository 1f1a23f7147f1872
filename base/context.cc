#include "base/context.h"

#include <algorithm>

namespace base {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

ContextPtr Context::Background() {
  static ContextPtr bg = std::make_shared<Context>();
  return bg;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>();
  ctx->parent_ = parent;
  if (parent) {
    ctx->deadline_ = parent->deadline_;
    std::weak_ptr<Context> weak = ctx;
    ctx->parent_hook_ = parent->OnCancel([weak] {
      if (auto c = weak.lock()) c->Cancel(ErrCanceled);
    });
  }
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx->deadline_ || deadline < *ctx->deadline_) ctx->deadline_ = deadline;
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (parent_ && parent_hook_) parent_->RemoveOnCancel(parent_hook_);
}

void Context::Cancel(const Error& reason) {
  std::vector<std::pair<int, std::function<void()>>> hooks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return;
    err_ = reason;
    hooks.swap(on_cancel_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : hooks) fn();
}

Error Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return err_;
  }
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return nullptr;
}

bool Context::Done() const { return Err() != nullptr; }

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return std::max<Duration>(left, Duration::zero());
}

bool Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  bool by_deadline = false;
  if (deadline_ && *deadline_ <= until) {
    until = *deadline_;
    by_deadline = true;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [&] { return err_ != nullptr; });
  if (err_) return true;
  return by_deadline && Clock::now() >= *deadline_;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [&] { return err_ != nullptr; });
  } else {
    cv_.wait(lock, [&] { return err_ != nullptr; });
  }
}

int Context::OnCancel(std::function<void()> fn) {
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

void Context::RemoveOnCancel(int id) {
  std::lock_guard<std::mutex> lock(mu_);
  on_cancel_.erase(std::remove_if(on_cancel_.begin(), on_cancel_.end(), [&](auto& p) { return p.first == id; }),
                   on_cancel_.end());
}

Error Sleep(const ContextPtr& ctx, Duration d) {
  if (ctx->WaitFor(d)) return ctx->Err();
  return nullptr;
}

}  // namespace base
