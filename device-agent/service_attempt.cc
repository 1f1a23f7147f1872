/*
 * Runs one background-service attempt at a plan in two halves that share a serviceAttempt.
 * prepareServiceAttempt maps the configuration to a runtime, checks the memory budget, counts the
 * attempt under the plan hash, prepares while reporting presence, then activates. Its returned
 * stop function marks that preparation ran. endServiceAttempt takes that same attempt: it calls
 * stop, stops the runtime through its stopper and settles ownership with the service. Both halves
 * write status words through the given writer, and both treat a memory shortage as a deferral
 * rather than a failure.
 */
#include "device-agent/service_attempt.h"

#include "adapters/runtime.h"
#include "device-agent/plan_values.h"
#include "device-agent/reconciliation.h"
#include "device-agent/staging.h"
#include "device-agent/status.h"
#include "product/product.h"

namespace deviceagent {

// Any other value, including an empty string, yields false.
bool managedDeviceRuntime(const base::json::Value& plan) {
  const std::string runtime = planString(plan, "runtime");
  return runtime == "llamacpp" || runtime == "vllm";
}

bool capacityDeferred(const base::Error& err) { return base::Is(err, adapters::ErrInsufficientMemory); }

void configureRuntimeDiagnostics(adapters::RuntimeAdapter* adapter, const std::string& state_path) {
  // A null adapter, or one that lacks the RuntimeDiagnostics capability, makes this a no-op.
  auto* diagnostics = adapter ? adapters::Find<adapters::RuntimeDiagnostics>(adapter) : nullptr;
  if (diagnostics == nullptr) return;
  diagnostics->SetDiagnosticPaths(product::RuntimeExitPath(state_path), product::RuntimeOwnerPath(state_path));
}

serviceAttempt prepareServiceAttempt(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                     const std::string& key, const std::string& state_path,
                                     const serviceStatusWriter& status, const agent::Configuration& config,
                                     std::map<std::string, int>& attempts,
                                     const std::function<int64_t()>& budget) {
  // An early return leaves stop unset, so ran() is false and endServiceAttempt returns at once
  // without writing anything.
  serviceAttempt attempt;
  auto runtime = runtimeFromConfiguration(config);
  if (!runtime.ok()) {
    recordPreparationFailure(state_path, kStageConfiguration, config.PlanHash, runtime.error());
    attempt.outcome = runtime.error();
    return attempt;
  }
  // Checked before the attempt is counted or "preparing" is written, so a refusal here leaves
  // attempts unchanged and "waiting_for_memory" as the only word.
  if (base::Error err = preparationCapacity(budget, config)) {
    recordPreparationFailure(state_path, kStageCapacity, config.PlanHash, err);
    status.Write(product::kStatusWaitingForMemory);
    attempt.outcome = err;
    return attempt;
  }
  // Set before preparation starts, so the runtime's exit report and ownership record land beside
  // the state path.
  configureRuntimeDiagnostics(runtime->Adapter.get(), state_path);
  ++attempts[config.PlanHash];
  status.Write(product::kStatusPreparingRuntime);

  attempt.runtime = *runtime;
  // The digest is copied out before the activation callback is built, and the callback captures
  // that copy by reference.
  preparationHandle handle = prepareWithPresence(ctx, device, key, config.PlanHash, attempt.runtime);
  attempt.stop = handle.stop;
  const std::string digest = attempt.runtime.Digest;
  // finishServicePreparation gets the preparation's error and a callback that activates with the
  // copied digest; its result becomes the outcome.
  attempt.outcome = finishServicePreparation(
      state_path, config.PlanHash, attempts, handle.err, [&](const base::Error& preparation_err) {
        return activatePreparedRuntime(ctx, device, digest, config, preparation_err);
      });
  // A memory shortage skips "preparation_failed" here; endServiceAttempt later writes
  // "waiting_for_memory" for it.
  if (attempt.outcome && !capacityDeferred(attempt.outcome)) status.Write(product::kStatusPreparationFailed);
  return attempt;
}

base::Error endServiceAttempt(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                              const std::string& state_path, const serviceStatusWriter& status,
                              const agent::Configuration& config, const serviceAttempt& attempt) {
  // Nothing was prepared, so nothing is stopped or settled, and the word written during
  // preparation stays last.
  if (!attempt.ran()) return nullptr;
  attempt.stop();
  // Only adapters with the RuntimeStopper capability are stopped, acknowledged and settled; any
  // other adapter goes straight to the memory check.
  if (auto* stopper = adapters::Find<adapters::RuntimeStopper>(attempt.runtime.Adapter.get())) {
    if (base::Error err = stopper->Stop()) {
      // Each failure returns early with "completion_unknown" as the last word, so
      // "waiting_for_memory" is never written after an unconfirmed end.
      status.Write(product::kStatusCompletionUnknown);
      return err;
    }
    if (base::Error err = acknowledgeLegacyReplacement(ctx, state_path, device, config, attempt.runtime)) {
      status.Write(product::kStatusCompletionUnknown);
      return err;
    }
    // "completion_unknown" is written before recovery, so it stays if settling fails. On success,
    // a memory shortage then follows it, as in the sequence preparing, completion_unknown,
    // waiting_for_memory.
    if (planValue(config.Plan, "qualified_profile") != nullptr || planString(config.Plan, "runtime") == "llamacpp") {
      status.Write(product::kStatusCompletionUnknown);
      if (base::Error err = retryRuntimeRecovery(ctx, product::RuntimeOwnerPath(state_path), device)) return err;
    }
  }
  if (capacityDeferred(attempt.outcome)) status.Write(product::kStatusWaitingForMemory);
  return nullptr;
}

}  // namespace deviceagent
