/*
 * Turns an approved configuration into a prepared runtime and runs its preparation.
 * runtimeFromConfiguration picks the managed llama.cpp path, refuses the vLLM Metal plan, or
 * builds a registry adapter from the model identity. prepareWithChecks runs the adapter's Prepare
 * while a sibling task repeatedly checks presence and configuration. The task cancels the
 * preparation when the device is gone, the key or plan hash differs, or the time limit passes.
 * Failures are turned into short codes and written, best effort, as a JSON record next to the
 * state file. finishServicePreparation records startup and activation failures, and a memory
 * shortage does not count as an attempt.
 */
#include "device-agent/preparation.h"

#include <chrono>

#include "adapters/llama_models.h"
#include "adapters/registry.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "device-agent/llama_plan.h"
#include "device-agent/plan_values.h"
#include "product/product.h"

namespace deviceagent {
namespace {

base::Error Msg(const char* text) { return base::NewError(text); }

// Watches one preparation until `watch` ends: cancels the preparation when
// the device is gone, its key changed, the configuration cannot be had or
// carries another plan, or the limit passed.
void WatchPreparation(const base::ContextPtr& watch, const base::CancelFunc& cancel_preparation,
                      const presenceChecks& checks, const std::string& key, const std::string& plan_hash) {
  // The watch as a whole is bounded by checks.limit; its end is told apart from the caller's
  // below.
  auto [limited, stop_limit] = base::Context::WithTimeout(watch, checks.limit);
  base::Ticker ticker(limited, checks.interval);
  while (ticker.Next()) {
    auto presence = checks.presence(limited);
    auto config = checks.configuration(limited);
    // Checked after the calls because the watch ending makes them fail; without this, a
    // preparation that finished normally would be cancelled as if the plan had changed.
    if (watch->Done()) break;
    // Any failed call, a different presence key or a different plan hash cancels the preparation
    // and ends the watch.
    if (!presence.ok() || *presence != key || !config.ok() || config->PlanHash != plan_hash) {
      cancel_preparation();
      break;
    }
  }
  // The limit passed while the watch was still wanted.
  if (!watch->Done() && limited->Done()) cancel_preparation();
  stop_limit();
}

}  // namespace

void logPreparationProgress(const std::string& message) { base::LogPrint(message); }

base::Error managedMacRuntime(const agent::Configuration&) {
  return Msg("this Agent package supports llama.cpp only; vLLM requires a separately qualified package");
}

// Dispatches on the plan's "runtime": "llamacpp" goes to the managed path, and "vllm" at
// "0.30.0-metal" always gets the refusal above. Any other runtime needs runtime, runtime_model and
// digest, all non-empty.
base::Result<preparedRuntime> runtimeFromConfiguration(const agent::Configuration& config) {
  const base::json::Value& plan = config.Plan;
  const std::string runtime = planString(plan, "runtime");
  if (runtime == "llamacpp") return managedLlamaRuntime(config);
  if (runtime == "vllm" && planString(plan, "runtime_version") == "0.30.0-metal") return managedMacRuntime(config);

  const base::json::Value* identity = planObject(plan, "model_identity");
  const std::string model = identity ? planString(*identity, "runtime_model") : std::string();
  const std::string digest = identity ? planString(*identity, "digest") : std::string();
  if (runtime.empty() || model.empty() || digest.empty()) {
    return Msg("approved configuration is missing runtime model identity");
  }
  adapters::RuntimeOptions options;
  options.Progress = logPreparationProgress;
  auto adapter = adapters::NewRuntime(runtime, options);
  if (!adapter.ok()) return adapter.error();
  return preparedRuntime{*adapter, model, digest};
}

base::Error preparationCapacity(const std::function<int64_t()>& budget, const agent::Configuration& config) {
  const base::json::Value& plan = config.Plan;
  if (planString(plan, "runtime") != "llamacpp") return nullptr;
  const base::json::Value* identity = planObject(plan, "model_identity");
  if (identity == nullptr) return Msg("invalid capacity identity");
  const base::json::Value* model = planValue(*identity, "runtime_model");
  if (model == nullptr || !model->is_string()) return Msg("invalid capacity model");
  auto context_value = planNumber(plan, "context_limit");
  auto context = context_value ? integralNumber(*context_value) : std::nullopt;
  if (!context) return Msg("invalid capacity context");
  auto need = adapters::LlamaModelMemoryRequired(model->get<std::string>(), *context);
  if (!need.ok()) return need.error();
  if (!budget || budget() < *need) return adapters::ErrInsufficientMemory;
  return nullptr;
}

presenceChecks servicePresenceChecks(const agent::DeviceClient& device, const std::string& key) {
  presenceChecks checks;
  // The closures hold copies of device and key, so the checks outlive this call.
  checks.presence = [device](const base::ContextPtr& ctx) { return agent::Presence(ctx, device); };
  checks.configuration = [device, key](const base::ContextPtr& ctx) {
    return agent::FetchConfiguration(ctx, device, key);
  };
  return checks;
}

preparationHandle prepareWithPresence(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                      const std::string& key, const std::string& plan_hash,
                                      const preparedRuntime& runtime) {
  return prepareWithChecks(ctx, device.client, servicePresenceChecks(device, key), key, plan_hash, runtime);
}

preparationHandle prepareWithChecks(const base::ContextPtr& ctx, const base::HttpClient& client,
                                    const presenceChecks& checks, const std::string& key,
                                    const std::string& plan_hash, const preparedRuntime& runtime) {
  // The preparation context's cancel is returned to the caller along with the result.
  auto [preparation, cancel] = base::Context::WithCancel(ctx);
  base::Error err;
  {
    base::TaskGroup watcher(preparation);
    // checks, key and plan_hash are taken by reference, which holds because the group is waited
    // for before this block ends.
    watcher.Go([&checks, cancel = cancel, &key, &plan_hash](const base::ContextPtr& watch) {
      WatchPreparation(watch, cancel, checks, key, plan_hash);
      return base::Error();
    });
    err = runtime.Adapter->Prepare(preparation, client, runtime.Model, runtime.Digest);
    // On failure the context is cancelled before the watcher ends, so nothing started under it
    // goes on.
    if (err) cancel();
    // The end signal; the watcher's calls end with it.
    watcher.Cancel();
    (void)watcher.Wait();  // the watcher reports nothing
  }
  return {cancel, err};
}

base::Error finishServicePreparation(const std::string& state_path, const std::string& plan_hash,
                                     std::map<std::string, int>& attempts, const base::Error& preparation_err,
                                     const activationFunc& activate) {
  // Does nothing when preparation_err is null.
  recordPreparationFailure(state_path, kStageStartup, plan_hash, preparation_err);
  if (base::Is(preparation_err, adapters::ErrInsufficientMemory)) {
    // A shortage of memory is waited out, not counted.
    if (auto it = attempts.find(plan_hash); it != attempts.end() && it->second > 0) --it->second;
    return preparation_err;
  }
  // activate is told about a preparation failure too; in that case its result is returned without
  // an activation-stage record.
  base::Error activation_err = activate(preparation_err);
  if (preparation_err) return activation_err;
  recordPreparationFailure(state_path, kStageActivation, plan_hash, activation_err);
  return activation_err;
}

// Sentinel errors are matched first, then exact message texts, so a plain error whose text equals
// ErrInsufficientMemory's still maps to "insufficient_startup_memory"; anything else is
// "preparation_failed".
std::string preparationFailureCode(const base::Error& err) {
  if (base::Is(err, adapters::ErrInsufficientMemory)) return "insufficient_startup_memory";
  if (base::Is(err, base::ErrCanceled)) return "preparation_cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "preparation_deadline";
  const std::string text = base::Text(err);
  if (text == "could not start verified runtime") return "runtime_launch_failed";
  if (text == "installation approval changed") return "activation_rejected";
  if (text == base::Text(adapters::ErrInsufficientMemory)) return "insufficient_startup_memory";
  if (text == "verified runtime exited during startup") return "runtime_exited_before_ready";
  if (text == "verified runtime startup timed out") return "runtime_readiness_timeout";
  return "preparation_failed";
}

base::Result<std::string> encodePreparationFailure(std::string_view code, std::string_view plan_hash,
                                                   std::string_view stage, base::SysTime now) {
  base::json::Value record = base::json::Value::object();
  record["code"] = std::string(code);
  record["plan_hash"] = std::string(plan_hash);
  record["stage"] = std::string(stage);
  record["updated_at"] = base::FormatRFC3339(now);
  // Sorted keys make the same inputs always give the same bytes.
  return base::json::Write(record, base::json::KeyOrder::kSorted);
}

void recordPreparationFailure(const std::string& state_path, std::string_view stage, const std::string& plan_hash,
                              const base::Error& err) {
  if (!err) return;
  auto record =
      encodePreparationFailure(preparationFailureCode(err), plan_hash, stage, std::chrono::system_clock::now());
  if (!record.ok()) return;  // silent, as every failure here
  // For the owner's diagnosis only: a record that cannot be written leaves
  // the previous one, and preparation goes on.
  (void)base::WriteFileAtomic(product::PreparationFailurePath(state_path), *record, 0600,
                              {.temp_prefix = ".preparation-failure-", .sync = false});
}

// Fetches, maps and prepares in one pass with no presence watcher; the first failure is returned.
base::Result<preparedRuntime> prepareApprovedRuntime(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                                     const std::string& key) {
  auto config = agent::FetchConfiguration(ctx, device, key);
  if (!config.ok()) return config.error();
  auto runtime = runtimeFromConfiguration(*config);
  if (!runtime.ok()) return runtime.error();
  if (base::Error err = runtime->Adapter->Prepare(ctx, device.client, runtime->Model, runtime->Digest)) return err;
  return runtime;
}

}  // namespace deviceagent
