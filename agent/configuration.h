#pragma once
// The signed configuration (the approved plan) and the pending installation
// plan: decoding, verification and the three device-API calls around them.
#include <optional>
#include <string>
#include <string_view>

#include "agent/api.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

// Upper bound of an installation answer.
inline constexpr size_t kInstallationAnswerLimit = 262144;
// A lease may reach at most this far past now.
inline constexpr std::chrono::seconds kExecutionLeaseBound{180};
// First line of the lease's signed text (22 bytes with its line feed).
inline constexpr std::string_view kExecutionLeasePrefix = "olvenray-execution-v1\n";

struct ExecutionLease {
  std::string ExpiresAt;  // "expires_at", RFC 3339
  std::string Signature;  // "signature", base64 Ed25519 signature
};

// {installation_state, device_id, plan, plan_hash, signature, execution_lease}
struct Configuration {
  std::string InstallationState;  // not examined here
  std::string DeviceID;
  // A JSON object, or null when the answer carried none. Numbers read from
  // the wire are doubles: integral ones within +-2^53 stay integer values
  // (the same double), others are stored as doubles, "-0" included.
  base::json::Value Plan;
  std::string PlanHash;
  std::string Signature;
  std::optional<ExecutionLease> Lease;
};

// Decodes one configuration from the start of text (what follows it is not
// read). Unknown keys are ignored; missing or null keys leave fields empty;
// a value of the wrong JSON type fails.
base::Result<Configuration> DecodeConfiguration(std::string_view text);
// The same for a value already decoded (or its decoding error).
base::Result<Configuration> DecodeConfigurationValue(base::Result<base::json::Value> decoded);

// SHA-256 of the plan's canonical encoding, 64 lowercase hex digits.
base::Result<std::string> CanonicalPlanHash(const base::json::Value& plan);

// The checks, in order; the first failure is returned (nullptr: accepted).
base::Error ValidateConfiguration(const std::string& device_id, const std::string& public_key, base::SysTime now,
                                  const Configuration& c);
// The plan's expiry: RFC 3339, or the same without zone, or with a blank for
// the "T" and no zone (both read as UTC).
base::Result<base::Timestamp> parseConfigurationExpiry(std::string_view text);
// public_key is the decoded 32-byte key.
base::Error validateLease(std::string_view public_key, base::SysTime now, const Configuration& c);
// "olvenray-execution-v1\n" device_id "\n" plan_hash "\n" expires_at
std::string ExecutionLeaseText(std::string_view device_id, std::string_view plan_hash, std::string_view expires_at);

// GET {base}/devices/{id}/configuration on the caller's client, verified now.
base::Result<Configuration> FetchConfiguration(const base::ContextPtr& ctx, const DeviceClient& device,
                                               const std::string& public_key);
// GET {base}/devices/{id}/installation on a 20 s copy that never follows
// redirects. nullopt: no pending installation (204 or 404).
base::Result<std::optional<Configuration>> FetchInstallation(const base::ContextPtr& ctx,
                                                             const DeviceClient& device,
                                                             const std::string& public_key);
// POST {base}/devices/{id}/installation {"model_digest","phase","plan_hash"}.
base::Error ReportInstallation(const base::ContextPtr& ctx, const DeviceClient& device, const std::string& plan_hash,
                               const std::string& phase, const std::string& model_digest);

}  // namespace agent
