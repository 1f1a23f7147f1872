/*
 * Keeps one process-wide backend behind a mutex and builds waiting on top of it. WaitUntil polls a
 * predicate and calls WaitSlice between polls; WaitSlice turns the backend's run loop when called
 * on its main thread and sleeps otherwise. AccessoryView's helpers index its control list: the
 * index Add hands back is the one SelectedTitle later takes.
 */
#include "platform/window/window.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace window {

// The index is the control's position after push_back, so the first control gets 0 and the third
// gets 2.
size_t AccessoryView::Add(Control c) {
  controls.push_back(std::move(c));
  return controls.size() - 1;
}

std::string AccessoryView::SelectedTitle(size_t index) const {
  if (index >= controls.size()) return "";
  const Control& c = controls[index];
  // An out-of-range control index or selection gives "". For example, selected = -1, or selected =
  // 3 with three items.
  if (c.selected < 0 || static_cast<size_t>(c.selected) >= c.items.size()) return "";
  return c.items[static_cast<size_t>(c.selected)];
}

namespace {
std::mutex g_mu;
std::shared_ptr<Backend> g_backend;
}  // namespace

void Install(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_backend = std::move(backend);
}

Backend* Current() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Only a raw pointer leaves the lock; g_backend's shared_ptr is what holds the object, and a
  // later Install lets go of that hold.
  return g_backend.get();
}

void WaitSlice(std::chrono::milliseconds slice) {
  Backend* b = Current();
  // Spin is for the main thread only, so any other thread, and any thread with no backend
  // installed, sleeps instead.
  if (b != nullptr && b->OnMainThread()) {
    b->Spin(slice);
  } else {
    std::this_thread::sleep_for(slice);
  }
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline,
               std::chrono::milliseconds slice) {
  for (;;) {
    // done() is checked before the deadline, so a condition that is already true answers true even
    // after the deadline.
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    // ceil rounds the remainder up. With 50 ms slices and 20.3 ms left, the last wait is 21 ms,
    // and the next pass sees now >= deadline.
    if (now >= deadline) return false;
    // The last slice is cut to the deadline.
    WaitSlice(std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

}  // namespace window
