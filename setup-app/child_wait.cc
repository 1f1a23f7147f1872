/*
 * Polls the child between window wait slices until it exits, the deadline passes or each_slice
 * returns false.
 */
#include "setup-app/child_wait.h"

#include "platform/window/window.h"

namespace setupapp {

std::optional<int> waitForChild(base::Process& child, std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds slice, const std::function<bool()>& each_slice) {
  for (;;) {
    // Exit is checked before the deadline, so a child that has already finished still wins.
    if (auto status = child.TryWait()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (each_slice && !each_slice()) return std::nullopt;
    window::WaitSlice(slice);
  }
}

}  // namespace setupapp
