#pragma once
// The foreground agent's serving: the serving loop on a context that is
// never cancelled.
#include <string>

#include "agent/api.h"
#include "base/error.h"
#include "base/http.h"
#include "device-agent/preparation.h"
#include "device-agent/schedule.h"

namespace deviceagent {

base::Error runDedicatedAgent(const agent::DeviceClient& device, const std::string& key,
                              const preparedRuntime& prepared, const agentSchedule& schedule);

}  // namespace deviceagent
