#pragma once
// Mode entries chosen by the command line, each in its own file.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace deviceagent {

// Background service (launchd).
base::Error runDeviceService(const std::string& api_url, const std::string& state_flag,
                             const std::string& verification_key);
// Device setup from the setup app: JSON on `in`, fixed URL, default state path.
base::Error setupDevice(std::FILE* in, const base::HttpClient& client, const std::string& api_url,
                        const std::string& state_path);
base::Error runCloudVM(const std::string& api_url, const std::string& claim_code, const std::string& agent_identity,
                       const std::string& state_path, bool probe, const std::string& verification_key);
// Claim and probe commands end the process themselves on failure.
void claimDevice(const std::string& api_url, const std::string& claim_code, const std::string& device_name,
                 const std::string& agent_identity, const std::string& state_flag);
void submitProbe(const std::string& api_url, const std::string& state_flag);
void runClaimedAgent(const std::string& api_url, const std::string& state_flag, const std::string& verification_key,
                     std::chrono::nanoseconds heartbeat, std::chrono::nanoseconds poll,
                     std::chrono::nanoseconds max_idle_poll);
base::Error runLegacyRelay(const std::string& control_plane, const std::string& runtime, const std::string& model,
                           const std::string& relay_token);

// The state path rule: the flag unchanged when set, else
// <user config dir>/olvenray-device-agent/state.json. Ends the process with
// "could not determine a local agent state directory: %v" when HOME is unset.
std::string deviceAgentStatePath(const std::string& state_flag);

// The service's fixed device-agent API URL (production build setting).
std::string productionDeviceAgentURL();
// The client of device setup and the background service: 25 s overall, and
// a redirect answer is handed back instead of followed.
base::HttpClient deviceServiceClient();

}  // namespace deviceagent
