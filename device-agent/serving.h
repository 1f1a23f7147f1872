#pragma once
// The serving loop: while a prepared runtime serves, heartbeats prove the
// agent alive and report the runtime's health, the approved configuration is
// checked again on every tick, and the service is polled for inference
// requests while the last heartbeat found the runtime ready. A plan with a
// qualified profile asks for a pool of fenced pollers instead.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/api.h"
#include "agent/configuration.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/tasks.h"
#include "device-agent/polling.h"
#include "device-agent/preparation.h"
#include "device-agent/schedule.h"
#include "device-agent/status.h"

namespace deviceagent {

// How a loop is run beyond its schedule; the defaults are the service's.
struct servingOptions {
  // From the end of one poll to the next, and between looks at a runtime
  // that is not ready; also the pool's poll interval.
  std::chrono::nanoseconds PollRearm = std::chrono::seconds(5);
  // The pool's capacity probes.
  std::chrono::nanoseconds ProbeInterval = std::chrono::seconds(600);
  // Between the control checks of a fenced request the pool serves.
  std::chrono::nanoseconds CancelWatch = kCancelWatchInterval;
  // The background service's status writer: after every successful
  // heartbeat the plain path writes "serving" again, or
  // "runtime_unavailable" when the runtime is not ready, so that the status
  // neither goes stale while the Mac serves nor claims a runtime that has
  // gone. Null: no status (the foreground agent).
  const serviceStatusWriter* Status = nullptr;
  // Whether the pool of fenced pollers writes those status words too. Only a
  // runtime that keeps its own ownership record (a managed vLLM runtime)
  // wants it; any other (the managed llama.cpp runtime among them) leaves
  // the status as the supervisor wrote it.
  bool PoolWritesStatus = false;
  // Where the plain path's poller runs: a poll still running when the loop
  // returns goes on to its end there (its completion included) without
  // holding the loop. Null: the loop's own, joined when it returns.
  base::TaskGroup* Lingering = nullptr;
};

// Runs until ctx ends (no error) or something ends serving (its error).
// device.client is the caller's; every device-API call of the loop uses it.
base::Error runDedicatedAgentContext(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                     const std::string& key, const preparedRuntime& prepared,
                                     const agentSchedule& schedule, const servingOptions& options = {});

// One heartbeat: the runtime's health and model digest through the health
// client, memory in use only for a runtime that reports an instance id, and
// the record sent on device.client. ready is healthy and serving the
// prepared digest, whatever the call gave; err is the call's.
struct heartbeatResult {
  bool ready = false;
  base::Error err;
};
heartbeatResult sendDedicatedHeartbeat(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                       const preparedRuntime& prepared,
                                       std::optional<int32_t> in_flight = std::nullopt);
// The heartbeat's health client: client with a 5 s time-out, unless it has
// a shorter one.
base::HttpClient healthClient(const base::HttpClient& client);

// The pool's size: the plan's "max_concurrency" (1 to 64) for a profile of
// version 1 and a runtime fenced by a 64-hex-digit instance id.
base::Result<int> qualifiedWorkerLimit(const preparedRuntime& prepared, const agent::Configuration& configuration);

// The qualified worker pool, until ctx ends or the pool's supervisor ends it.
base::Error runQualifiedWorkers(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                const std::string& key, const preparedRuntime& prepared,
                                const agent::Configuration& configuration, const agentSchedule& schedule,
                                std::chrono::nanoseconds request_timeout, const servingOptions& options = {});

}  // namespace deviceagent
