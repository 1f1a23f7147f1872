#pragma once
// One attempt of the background service at an accepted plan, around its
// serving: the plan mapped, checked for memory, prepared while the device
// stays present and activated; afterwards the preparation ended, the
// runtime stopped with proof and its end settled with the service. The
// status words of these steps are written here; serving itself, and the
// pass around it, are the supervisor's.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "adapters/runtime.h"
#include "agent/api.h"
#include "agent/configuration.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device-agent/preparation.h"
#include "device-agent/status.h"

namespace deviceagent {

// The plan's runtime is one the service serves: "llamacpp" or "vllm".
bool managedDeviceRuntime(const base::json::Value& plan);
// A memory shortage defers the plan instead of failing it.
bool capacityDeferred(const base::Error& err);
// A managed runtime writes its exit report and ownership record beside the
// state path; other adapters are left alone.
void configureRuntimeDiagnostics(adapters::RuntimeAdapter* adapter, const std::string& state_path);

struct serviceAttempt {
  preparedRuntime runtime;     // empty when the plan was not prepared at all
  std::function<void()> stop;  // the preparation's stop function, when one ran
  base::Error outcome;         // none: prepared and activated, ready to serve

  // A preparation ran, so the attempt must be ended with endServiceAttempt.
  bool ran() const { return static_cast<bool>(stop); }
};

// Maps the configuration (a refusal recorded at stage "configuration"),
// checks it against budget() (a refusal recorded at stage "capacity",
// status "waiting_for_memory"), counts the attempt in attempts, writes
// "preparing_approved_runtime", prepares with presence and hands the outcome
// to activation; a failed outcome other than a memory shortage writes
// "preparation_failed". The words go to status.
serviceAttempt prepareServiceAttempt(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                     const std::string& key, const std::string& state_path,
                                     const serviceStatusWriter& status, const agent::Configuration& config,
                                     std::map<std::string, int>& attempts,
                                     const std::function<int64_t()>& budget);

// After serving, or after a failed preparation: ends the preparation, stops
// the runtime with proof, acknowledges a legacy replacement and, for a
// llama.cpp plan or one with a qualified profile, writes
// "completion_unknown" and settles the runtime's ownership record with the
// service. An error here means an unconfirmed end ("completion_unknown" is
// left); a memory shortage ends with "waiting_for_memory".
base::Error endServiceAttempt(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                              const std::string& state_path, const serviceStatusWriter& status,
                              const agent::Configuration& config, const serviceAttempt& attempt);

}  // namespace deviceagent
