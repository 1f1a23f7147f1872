#pragma once
// Blocking work without a frozen window. The work runs on a task of its own
// while the caller waits: on the main thread in 0.05 s slices, the window's
// run loop turning in each (dialogs stay live, posted work runs); on any
// other thread the caller sleeps. Waits count on the caller's context's
// clock. Service calls and the setup flows run everything that may take time
// through here.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include "base/context.h"

namespace setupapp {

// Runs work(ctx) and waits for it at most `wait`. ctx is a child of
// `parent`, so the parent's end reaches the work, which answers it its own
// way (and its answer is returned). Returns work's value, or nothing when the
// wait ran out first; then ctx is cancelled. Either way the work is joined before this returns, so it
// may use the caller's locals. An exception thrown by the work is rethrown
// here, on the caller's thread.
template <class Work>
auto runBlocking(const base::ContextPtr& parent, std::chrono::milliseconds wait, Work&& work)
    -> std::optional<std::invoke_result_t<Work&, const base::ContextPtr&>>;

// Waits `seconds` the same way, with nothing to run, or until ctx ends;
// true when ctx ended.
bool waitForNativeCheck(const base::ContextPtr& ctx, double seconds);

namespace internal {
// Runs work on a task and waits in slices; true when it finished in time.
bool runSliced(const base::ContextPtr& parent, std::chrono::milliseconds wait,
               const std::function<void(const base::ContextPtr&)>& work);
}  // namespace internal

template <class Work>
auto runBlocking(const base::ContextPtr& parent, std::chrono::milliseconds wait, Work&& work)
    -> std::optional<std::invoke_result_t<Work&, const base::ContextPtr&>> {
  using T = std::invoke_result_t<Work&, const base::ContextPtr&>;
  static_assert(!std::is_void_v<T>, "the work returns its outcome");
  std::optional<T> out;
  std::exception_ptr thrown;
  const bool finished = internal::runSliced(parent, wait, [&](const base::ContextPtr& ctx) {
    try {
      out.emplace(work(ctx));
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  // Whatever the work produced after the wait ended changes nothing.
  if (!finished) return std::nullopt;
  if (thrown) std::rethrow_exception(thrown);
  return out;
}

}  // namespace setupapp
