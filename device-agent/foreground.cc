// The foreground agent: one approved plan prepared and served from the
// command line, without the background service's lock, status, recovery or
// retries. Every failure ends the process.
#include "base/log.h"
#include "device-agent/foreground.h"
#include "device-agent/modes.h"
#include "device-agent/preparation.h"
#include "device-agent/serving.h"

namespace deviceagent {
namespace {

// Each foreground client follows standard redirects, at most 10, with the caller's timeout.
base::HttpClient ForegroundClient(std::chrono::seconds timeout) {
  base::HttpClientOptions options;
  options.timeout = timeout;
  options.redirects = base::RedirectPolicy::kStandard;
  options.max_redirects = 10;
  return base::HttpClient(options);
}

}  // namespace

base::Error runDedicatedAgent(const agent::DeviceClient& device, const std::string& key,
                              const preparedRuntime& prepared, const agentSchedule& schedule) {
  // Uses a background context, so nothing here cancels the agent; it returns only when
  // runDedicatedAgentContext does.
  return runDedicatedAgentContext(base::Context::Background(), device, key, prepared, schedule);
}

// Steps run in order: validate the schedule, load state, prepare the approved runtime, then serve.
// Any failure goes to LogFatal, and a clean return from the agent simply returns.
void runClaimedAgent(const std::string& api_url, const std::string& state_flag, const std::string& verification_key,
                     std::chrono::nanoseconds heartbeat, std::chrono::nanoseconds poll,
                     std::chrono::nanoseconds max_idle_poll) {
  const agentSchedule schedule{heartbeat, poll, max_idle_poll};
  if (base::Error err = schedule.validate()) {
    base::LogFatal("device agent scheduling is invalid: " + base::Text(err));
  }
  auto state = agent::LoadState(deviceAgentStatePath(state_flag));
  if (!state.ok()) base::LogFatal("could not load device agent state: " + base::Text(state.error()));
  base::LogPrint("retrieving approved configuration for device " + state->DeviceID);
  // Preparation gets a 600-second timeout, which allows for long downloads. Serving later gets a
  // separate 55-second client with the same device identity and token.
  const agent::DeviceClient preparing{ForegroundClient(std::chrono::seconds(600)), api_url, state->DeviceID,
                                      state->AgentToken};
  auto prepared = prepareApprovedRuntime(base::Context::Background(), preparing, verification_key);
  if (!prepared.ok()) base::LogFatal("could not prepare approved runtime: " + base::Text(prepared.error()));
  // The adapter name comes from the prepared runtime, so the log reports the runtime actually
  // chosen.
  base::LogPrint("approved " + prepared->Adapter->Name() + " runtime is ready; starting the outbound Device Agent");
  const agent::DeviceClient serving{ForegroundClient(std::chrono::seconds(55)), api_url, state->DeviceID,
                                    state->AgentToken};
  if (base::Error err = runDedicatedAgent(serving, verification_key, *prepared, schedule)) {
    base::LogFatal("dedicated hardware agent stopped: " + base::Text(err));
  }
}

}  // namespace deviceagent
