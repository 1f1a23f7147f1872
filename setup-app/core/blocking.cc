#include "setup-app/core/blocking.h"

#include <atomic>

#include "base/tasks.h"
#include "platform/window/window.h"

namespace setupapp {

namespace {
constexpr auto kSlice = std::chrono::milliseconds(50);
}  // namespace

namespace internal {

bool runSliced(const base::ContextPtr& parent, std::chrono::milliseconds wait,
               const std::function<void(const base::ContextPtr&)>& work) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::atomic<bool> done{false};
  base::TaskGroup task(parent);
  task.Go([&](const base::ContextPtr& ctx) -> base::Error {
    work(ctx);
    done = true;
    return nullptr;
  });
  window::WaitUntil([&] { return done.load(); }, deadline, kSlice);
  const bool finished = done.load();
  task.Cancel();
  (void)task.Wait();  // the task reports nothing; its outcome is in `done`
  return finished;
}

}  // namespace internal

void waitForNativeCheck(double seconds) {
  const auto d = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  window::WaitUntil([] { return false; }, std::chrono::steady_clock::now() + d, kSlice);
}

}  // namespace setupapp
