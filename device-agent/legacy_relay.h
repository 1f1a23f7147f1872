#pragma once
// The legacy relay: a private OpenAI-compatible runtime registered once with
// the older relay control plane, then every request the relay hands out
// forwarded to the runtime's chat completions and answered back.
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace deviceagent {

// The relay's settings after their check.
struct relaySettings {
  std::string ControlPlane;  // one trailing "/" removed
  std::string Runtime;       // one trailing "/" removed
  std::string Model;
  std::string Token;
};

// Trims one trailing "/" from both URLs and checks that all four are set
// ("control-plane, runtime, model, and OLVENRAY_RELAY_TOKEN are required")
// and that the control plane, which receives the token, is reached over
// https, or over http only on a loopback address.
base::Result<relaySettings> checkRelaySettings(const std::string& control_plane, const std::string& runtime,
                                               const std::string& model, const std::string& token);

// The mode's one client: 55 s per request, redirects followed (at most 10;
// the relay token goes along only to the first host and its subdomains).
// A redirect to plain http off a loopback address is refused.
base::HttpClient relayClient();

// Pauses of the poll loop.
struct relaySchedule {
  std::chrono::milliseconds EmptyPoll{500};   // after a poll that found no work
  std::chrono::milliseconds FailedPoll{2000};  // after a failed poll
};

// Every "id" of a model list {"data":[{"id":...},...]}, in order, duplicates
// included; null or missing members count as empty.
base::Result<std::vector<std::string>> decodeModelIDs(const base::json::Value& list);

// Checks the runtime (health, model list holding the approved model) and
// registers it with the relay.
base::Error registerRuntime(const base::ContextPtr& ctx, const base::HttpClient& client,
                            const relaySettings& settings);

// One poll and, if a request came, its whole handling (the empty-poll pause
// included).
base::Error relayPollOnce(const base::ContextPtr& ctx, const base::HttpClient& client, const relaySettings& settings,
                          const relaySchedule& schedule);

// Polls until ctx ends, logging "relay poll failed: %v" for each failure.
void relayLoop(const base::ContextPtr& ctx, const base::HttpClient& client, const relaySettings& settings,
               const relaySchedule& schedule);

}  // namespace deviceagent
