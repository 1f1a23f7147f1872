#pragma once
// What the service requires of a coding client on this Mac, as it comes
// beside the model in an exchange or compatibility reply. A client is
// connected or refreshed only when the object matches this build exactly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace setupapp {

struct ClientContract {
  int64_t version = 0;
  std::vector<std::string> requiredChecks;
  int64_t context = 0;  // tokens
  int64_t output = 0;   // tokens
  int64_t timeout = 0;  // seconds per request
  std::string plan;     // hash of the approved plan

  // Validates the compatibility object (nothing when the reply had none)
  // against the model of the same reply, for "claude_code", "pi" or
  // "opencode". Throws ClaudeSetupFailure (no code).
  ClientContract(const std::optional<base::json::Value>& compatibility, const std::string& model,
                 const std::string& clientID = "claude_code");
};

}  // namespace setupapp
