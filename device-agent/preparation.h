#pragma once
// From the approved configuration to a runtime that can serve: the plan
// mapped to a runtime adapter, the memory pre-check before any download,
// Prepare run while the device stays present and its approval unchanged,
// the hand-over to installation activation, and the record of the last
// preparation failure beside the state path.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/runtime.h"
#include "agent/api.h"
#include "agent/configuration.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/time.h"

namespace deviceagent {

// The runtime being prepared and served. Empty whenever it comes with an
// error.
struct preparedRuntime {
  std::shared_ptr<adapters::RuntimeAdapter> Adapter;
  std::string Model;   // the model identity the runtime must serve
  std::string Digest;  // the model digest the runtime must report
};

// The preparation watcher's rhythm and the limit of one preparation.
inline constexpr std::chrono::seconds kPreparationCheckInterval{20};
inline constexpr std::chrono::seconds kPreparationLimit{1500};

// The stages of a preparation failure record.
inline constexpr char kStageConfiguration[] = "configuration";
inline constexpr char kStageCapacity[] = "capacity";
inline constexpr char kStageStartup[] = "startup";
inline constexpr char kStageActivation[] = "activation";

// Maps a configuration's plan to its runtime: "llamacpp" to the managed
// llama.cpp runtime; the Mac vLLM package refused; any other runtime to the
// registry's adapter of that name for the plan's model and digest.
base::Result<preparedRuntime> runtimeFromConfiguration(const agent::Configuration& config);
// The Mac vLLM runtime cannot be had in this package: always its refusal.
base::Error managedMacRuntime(const agent::Configuration& config);

// Memory pre-check of a llama.cpp plan before anything is downloaded: the
// model's requirement at the plan's context against budget(); other
// runtimes pass. A budget below the need gives adapters::ErrInsufficientMemory.
base::Error preparationCapacity(const std::function<int64_t()>& budget, const agent::Configuration& config);

// What the preparation watcher asks on every tick, and when it gives up;
// the service's are presence, the configuration fetch, 20 s and 25 minutes.
// Each call is made on the watcher's context, which ends with the watch.
struct presenceChecks {
  std::function<base::Result<std::string>(const base::ContextPtr&)> presence;  // the verification key
  std::function<base::Result<agent::Configuration>(const base::ContextPtr&)> configuration;
  std::chrono::nanoseconds interval = kPreparationCheckInterval;
  std::chrono::nanoseconds limit = kPreparationLimit;
};
presenceChecks servicePresenceChecks(const agent::DeviceClient& device, const std::string& key);

// Runs the adapter's Prepare on the calling task while a watcher checks,
// every 20 s, that the device is present with the pinned key and that the
// configuration still carries plan_hash; it cancels the preparation when
// either fails and after 25 minutes. Returns the stop function, which
// cancels the preparation's context (call it once the runtime is no longer
// needed, before stopping it), and Prepare's error.
struct preparationHandle {
  std::function<void()> stop;
  base::Error err;
};
preparationHandle prepareWithPresence(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                      const std::string& key, const std::string& plan_hash,
                                      const preparedRuntime& runtime);
// The same with the watcher's checks given.
preparationHandle prepareWithChecks(const base::ContextPtr& ctx, const base::HttpClient& client,
                                    const presenceChecks& checks, const std::string& key,
                                    const std::string& plan_hash, const preparedRuntime& runtime);

// Takes a preparation's outcome to activation: a memory shortage gives its
// attempt back (attempts[plan_hash]) and is returned without activation;
// otherwise activate(err) decides. Failures are recorded (stage "startup",
// or "activation" when only the activation failed).
using activationFunc = std::function<base::Error(const base::Error& preparation_err)>;
base::Error finishServicePreparation(const std::string& state_path, const std::string& plan_hash,
                                     std::map<std::string, int>& attempts, const base::Error& preparation_err,
                                     const activationFunc& activate);

// The failure code of an error in the preparation record.
std::string preparationFailureCode(const base::Error& err);
// {"code","plan_hash","stage","updated_at"}, compact.
base::Result<std::string> encodePreparationFailure(std::string_view code, std::string_view plan_hash,
                                                   std::string_view stage, base::SysTime now);
// Replaces state path + ".preparation-failure.json" (mode 0600) for err;
// no error, nothing. Silent: a record that cannot be written leaves the
// previous one.
void recordPreparationFailure(const std::string& state_path, std::string_view stage, const std::string& plan_hash,
                              const base::Error& err);

// The foreground agent's preparation: fetch, map and Prepare, without
// pre-check, watcher, limit or failure record.
base::Result<preparedRuntime> prepareApprovedRuntime(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                                     const std::string& key);

// The progress callback handed to adapters: one agent-log line each.
void logPreparationProgress(const std::string& message);

}  // namespace deviceagent
