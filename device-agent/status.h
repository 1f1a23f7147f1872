#pragma once
// The background service's status file, state path + ".status": one record
// {"status","updated_at"} that the setup app reads to show the Mac's state.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace deviceagent {

// The status words.
inline constexpr char kStatusCompletionUnknown[] = "completion_unknown";
inline constexpr char kStatusWaitingForPlan[] = "waiting_for_approved_plan";
inline constexpr char kStatusPreparingReplacement[] = "preparing_replacement_artifacts";
inline constexpr char kStatusPreparationFailed[] = "preparation_failed";
inline constexpr char kStatusWaitingForMemory[] = "waiting_for_memory";
inline constexpr char kStatusPreparingRuntime[] = "preparing_approved_runtime";
inline constexpr char kStatusServing[] = "serving";
inline constexpr char kStatusRuntimeUnavailable[] = "runtime_unavailable";
inline constexpr char kStatusStopped[] = "stopped";

// {"status":word,"updated_at":RFC 3339 UTC, whole seconds}: compact, no line
// feed at the end.
base::Result<std::string> encodeServiceStatus(std::string_view word, base::SysTime now);

// Replaces the status file in one rename (mode 0600). Every failure is
// silent: the service goes on whatever happens to its status. Writes are
// serialised within the process, so the supervisor's words and the serving
// loop's refresh of "serving" after each heartbeat never interleave.
void serviceStatus(const std::string& state_path, std::string_view word);

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
// Told every status word as it is written (with its state path), so tests
// see the words in order; nullptr removes it.
void SetStatusObserver(std::function<void(const std::string& state_path, std::string_view word)> observer);
}  // namespace testhooks
#endif

}  // namespace deviceagent
