#pragma once
// An approved llama.cpp plan checked against the model releases built into
// the agent, against this Mac's architecture (an Intel Mac takes only its
// own evaluation plan) and against the fixed runtime envelope, then turned
// into the managed llama-server runtime that the service prepares. The
// mapping makes no network call and writes no file, so one configuration
// always gives the same runtime settings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/model_manifest.h"
#include "agent/capability.h"
#include "agent/configuration.h"
#include "base/error.h"
#include "base/json.h"
#include "device-agent/preparation.h"

namespace deviceagent {

// The only profile word an Intel plan may carry.
inline constexpr char kIntelEvaluationProfile[] = "b11457-devstral-16k-v1";
inline constexpr int64_t kIntelContext = 16384;

struct macModelRelease {
  std::string Digest;      // "sha256:" + 64 hex digits of the release's manifest
  std::string Repository;  // the model hub repository
  std::string Revision;    // the hub revision, 40 hex digits
};
struct approvedModelRelease : macModelRelease {
  adapters::ModelManifest Manifest;
};

// The release data compiled into this build (JSON text).
const char* modelReleaseData();
// The built-in release of an identity, decoded when asked for; an identity
// without one gives "unapproved llama.cpp model identity".
base::Result<approvedModelRelease> approvedRelease(std::string_view identity);
base::Result<approvedModelRelease> approvedReleaseFrom(std::string_view data, std::string_view identity);

// The model hub's download base, an https URL ending in "/".
std::string modelHubDownloadBase();

// The plan for this operating system and architecture ("amd64" or "arm64").
base::Error validateLlamaPlatform(const base::json::Value& plan, const std::string& operating_system,
                                  const std::string& architecture);

// Bytes the managed runtime may use now, measured afresh; 0 when any memory
// fact is missing or the memory is under pressure.
int64_t llamaAvailableBudget();
// The rule over measured facts.
int64_t llamaBudgetFrom(const std::optional<agent::Capacity>& facts);

// The managed llama.cpp runtime of a configuration for this Mac, or the
// first refusal.
base::Result<preparedRuntime> managedLlamaRuntime(const agent::Configuration& config);
// The same for a given architecture word (the rules of both run here) and
// given release data.
base::Result<preparedRuntime> managedLlamaRuntimeFor(const agent::Configuration& config,
                                                     const std::string& architecture);
base::Result<preparedRuntime> managedLlamaRuntimeFrom(const agent::Configuration& config,
                                                      const std::string& architecture, std::string_view release_data);

#ifdef OLVENRAY_TEST_HOOKS
// Test builds: OLVENRAY_TEST_MEMORY_BYTES=<bytes> stands for this machine's
// installed and available memory in the measured facts (the reserve follows
// from it), so the approved models' figures can be met or missed here.
inline constexpr char kTestMemoryVariable[] = "OLVENRAY_TEST_MEMORY_BYTES";
#endif

}  // namespace deviceagent
