#pragma once
// Timing of the serving loop: set from flags by the foreground agent, fixed
// by the background service.
#include <chrono>

#include "base/error.h"

namespace deviceagent {

struct agentSchedule {
  std::chrono::nanoseconds HeartbeatInterval{};
  std::chrono::nanoseconds PollInterval{};
  std::chrono::nanoseconds MaxIdlePoll{};

  // Bounds are inclusive; the first failing one is reported.
  base::Error validate() const;
};

// The background service's fixed schedule.
agentSchedule ServiceSchedule();

}  // namespace deviceagent
