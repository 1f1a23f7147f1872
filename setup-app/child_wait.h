#pragma once
// Waiting for a child process from a flow: on the main thread the window's
// run loop keeps turning in slices, so windows stay drawn; on any other
// thread the caller sleeps between looks.
#include <chrono>
#include <functional>
#include <optional>

#include "base/process.h"

namespace setupapp {

// The child's exit status (-1 when a signal ended it), or nothing when the
// deadline passed first or each_slice asked to stop; the child is then left
// running for the caller. each_slice, when given, runs before every slice
// (to feed the child) and returns false to stop waiting.
std::optional<int> waitForChild(base::Process& child, std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds slice = std::chrono::milliseconds(50),
                                const std::function<bool()>& each_slice = {});

}  // namespace setupapp
