#include "setup-app/core/blocking.h"

#include <atomic>

#include "base/tasks.h"
#include "platform/window/window.h"

namespace setupapp {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(50);

bool OnMainThread() {
  window::Backend* backend = window::Current();
  return backend != nullptr && backend->OnMainThread();
}

// Until ended() on the main thread, the run loop turning; elsewhere blocked
// on ctx, whose end is the only way ended() turns true there.
void WaitFor(const base::ContextPtr& ctx, const std::function<bool()>& ended) {
  if (OnMainThread()) {
    window::WaitUntil(ended, std::chrono::steady_clock::time_point::max(), kSlice);
  } else {
    ctx->Wait();
  }
}

}  // namespace

namespace internal {

bool runSliced(const base::ContextPtr& parent, std::chrono::milliseconds wait,
               const std::function<void(const base::ContextPtr&)>& work) {
  // The wait counts on the parent's clock. The parent's end reaches the
  // work, which then ends its own way: the wait is for that, not cut by it.
  auto [waiting, wake] = base::Context::WithTimeout(base::Context::WithoutCancel(parent), wait);
  std::atomic<bool> done{false};
  base::TaskGroup task(parent);
  task.Go([&, wake = wake](const base::ContextPtr& ctx) -> base::Error {
    work(ctx);
    done = true;
    wake();
    return nullptr;
  });
  WaitFor(waiting, [&, waiting = waiting] { return done.load() || waiting->Done(); });
  const bool finished = done.load();
  task.Cancel();
  (void)task.Wait();  // the task reports nothing; its outcome is in `done`
  wake();
  return finished;
}

}  // namespace internal

bool waitForNativeCheck(const base::ContextPtr& ctx, double seconds) {
  const auto d = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  auto [waiting, cancel] = base::Context::WithTimeout(ctx, d);
  WaitFor(waiting, [waiting = waiting] { return waiting->Done(); });
  cancel();
  return ctx->Done();
}

}  // namespace setupapp
