#pragma once
// The background service's main loop: one service per state path (a file
// lock), what an earlier run left settled first, then passes that keep the
// device present, pin the configuration key on first use, report
// capabilities, prepare the approved runtime (three attempts per plan),
// serve it, stop it with proof and settle its end with the service. What it
// is doing shows in the status file beside the state path.
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device-agent/service_timing.h"

namespace deviceagent {

// Runs the service until ctx ends (no error) or something ends it (its
// error). client is the service's client, used for every call; timings
// are the service's unless a test shortens them.
base::Error deviceService(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                          const std::string& state_path, const serviceTimings& timings = {});

// Trust on first use of the configuration verification key: the file holds
// the key and a line feed (0600), created whole and exclusively the first
// time and never rewritten. A different key afterwards is refused with
// "verification key changed; owner review required".
base::Error pinDeviceKey(const std::string& path, const std::string& key);

// The log line that says why serving ended: "serving ended: " and the
// error's text, the agent token in it (should a message ever carry it)
// replaced by "[redacted]".
std::string servingEndedLine(const base::Error& err, const std::string& token);

}  // namespace deviceagent
