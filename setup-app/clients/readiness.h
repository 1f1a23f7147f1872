#pragma once
// The readiness wait: before a connect flow for the model on this Mac asks
// for a setup code, it waits in a small non-modal window until the service
// says this Mac is ready for that client, asking its preflight endpoint
// every 10 s for up to 20 minutes and showing the service's explanation.
#include <chrono>
#include <string>

#include "base/json.h"
#include "setup-app/core/transport.h"

namespace window {
class Backend;
}

namespace setupapp {

struct ReadinessTiming {
  std::chrono::milliseconds deadline{std::chrono::minutes(20)};  // checked before each request
  std::chrono::milliseconds pause{std::chrono::seconds(10)};     // between requests
  std::chrono::milliseconds slice{100};                          // run-loop turns of the pause
  ClaudeTransport::Timeouts transport;
};

// The Close button's target: pressing it only sets the flag, which the wait
// reads after each request and each slice of its pause.
struct ClaudeWaitControl {
  bool cancelled = false;
  void cancel() { cancelled = true; }
};

// The state word of a preflight reply ("ready", "waiting", "replacement",
// "blocked"). Throws ClaudeSetupFailure for any other reply.
std::string claudeSetupState(const base::json::Value& reply);

// Waits until the service reports "ready" (true) or the owner presses Close
// (false). client is the path segment ("claude-code", "opencode", "pi"),
// label the client's name ("Claude Code", "OpenCode", "Pi"). Throws
// ClaudeSetupFailure: the transport's own, a "blocked" reply's message, an
// unsupported reply or the deadline. Main thread only.
bool awaitClientReadiness(window::Backend& backend, const std::string& device, const std::string& token,
                          const std::string& client, const std::string& label, const ReadinessTiming& timing = {});

}  // namespace setupapp
