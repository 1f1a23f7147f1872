#include "device-agent/supervisor.h"

#include <map>
#include <optional>

#include "agent/api.h"
#include "agent/capability.h"
#include "agent/configuration.h"
#include "base/files.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "device-agent/llama_plan.h"
#include "device-agent/reconciliation.h"
#include "device-agent/service_attempt.h"
#include "device-agent/serving.h"
#include "device-agent/staging.h"
#include "device-agent/status.h"
#include "product/product.h"

namespace deviceagent {
namespace {

using Clock = std::chrono::steady_clock;

// The pinned key is one base64 line; anything much longer is not it.
constexpr size_t kPinnedKeyLimit = 4096;

// The attempts a plan gets before it is given up until it changes.
constexpr int kPlanAttempts = 3;

class supervisor {
 public:
  supervisor(const base::ContextPtr& ctx, const agent::DeviceClient& device, const std::string& state_path,
             const serviceStatusWriter& status, const serviceTimings& timings)
      : ctx_(ctx), device_(device), state_path_(state_path), status_(status), timings_(timings) {}

  // One pass; an error ends the service. Its calls do not end with the
  // service's context (they keep its clock): a pass that has begun runs to
  // its end.
  base::Error Pass();

 private:
  base::Error Attempt(const agent::Configuration& config, const std::string& key);

  const base::ContextPtr& ctx_;
  const agent::DeviceClient& device_;
  const std::string& state_path_;
  const serviceStatusWriter& status_;
  const serviceTimings& timings_;
  std::map<std::string, int> attempts_;           // per plan hash, for the life of the process
  std::optional<Clock::time_point> next_report_;  // none: due at once
};

base::Error supervisor::Pass() {
  const base::ContextPtr pass = base::Context::WithoutCancel(ctx_);
  auto key = agent::Presence(pass, device_);
  if (!key.ok()) {
    if (base::Is(key.error(), agent::ErrDeviceInactive)) return key.error();
    return nullptr;  // waited out; nothing is written on this pass
  }
  status_.Write(product::kStatusWaitingForPlan);
  if (base::Error err = pinDeviceKey(product::PublicKeyPath(state_path_), *key)) return err;

  if (!next_report_ || Clock::now() > *next_report_) {
    // A failed report is tried again on the next pass.
    if (!agent::SubmitCapabilityProbe(pass, device_)) {
      next_report_ = Clock::now() + timings_.ReportInterval;
    }
  }

  auto config = agent::FetchConfiguration(pass, device_, *key);
  if (!config.ok()) {
    (void)preparePendingArtifacts(ctx_, device_, *key, &status_);
    return nullptr;
  }
  if (attempts_[config->PlanHash] >= kPlanAttempts) {
    status_.Write(product::kStatusPreparationFailed);
    return nullptr;
  }
  if (!managedDeviceRuntime(config->Plan)) return nullptr;
  return Attempt(*config, *key);
}

base::Error supervisor::Attempt(const agent::Configuration& config, const std::string& key) {
  serviceAttempt attempt =
      prepareServiceAttempt(ctx_, device_, key, state_path_, status_, config, attempts_, llamaAvailableBudget);
  // A poll still running when serving ends finishes against the stopped
  // runtime (its request then gets its error answer) before the pass ends.
  base::TaskGroup lingering(base::Context::WithoutCancel(ctx_));
  if (attempt.ran() && !attempt.outcome) {
    const auto began = Clock::now();
    status_.Write(product::kStatusServing);
    servingOptions serving;
    serving.PollRearm = timings_.PollRearm;
    serving.ProbeInterval = timings_.ReportInterval;
    serving.Status = &status_;
    serving.Lingering = &lingering;
    // Whatever ended serving, the runtime is stopped and settled below; a
    // stop of the service itself ends it without an error.
    if (base::Error err = runDedicatedAgentContext(ctx_, device_, key, attempt.runtime, timings_.Schedule, serving)) {
      base::LogPrint(servingEndedLine(err, device_.agent_token));
    }
    if (Clock::now() - began >= timings_.ServingReset) attempts_[config.PlanHash] = 0;
  }
  return endServiceAttempt(ctx_, device_, state_path_, status_, config, attempt);
}

}  // namespace

std::string servingEndedLine(const base::Error& err, const std::string& token) {
  std::string why = base::Text(err);
  const std::string hidden = "[redacted]";
  if (!token.empty()) {
    for (size_t at = why.find(token); at != std::string::npos; at = why.find(token, at + hidden.size())) {
      why.replace(at, token.size(), hidden);
    }
  }
  return "serving ended: " + why;
}

base::Error pinDeviceKey(const std::string& path, const std::string& key) {
  // Only this function creates the file, whole: anything else in its place
  // (a FIFO, a link, a huge file) is unreadable, never waited on, and left.
  auto pinned = base::ReadRegularFile(path, kPinnedKeyLimit + 1, /*follow_links=*/false);
  if (pinned.ok()) {
    if (pinned->size() > kPinnedKeyLimit) return base::NewError("cannot read verification key");
    if (base::TrimSpace(*pinned) == key) return nullptr;
    return base::NewError("verification key changed; owner review required");
  }
  if (!base::IsNotExist(pinned.error())) return base::NewError("cannot read verification key");
  // Created whole: a cut write must never read later as a changed key.
  return base::CreateFileWhole(path, key + "\n", 0600);
}

base::Error deviceService(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                          const std::string& state_path, const serviceTimings& timings) {
  auto state = agent::LoadState(state_path);
  if (!state.ok()) return base::NewError("device registration is unavailable");
  auto lock = base::FileLock::TryAcquire(product::ServiceLockPath(state_path));
  if (!lock.ok()) {
    if (base::Is(lock.error(), base::ErrLockHeld)) return base::NewError("background agent is already running");
    return lock.error();
  }
  const agent::DeviceClient device{client, api_url, state->DeviceID, state->AgentToken};
  if (base::Error err = pendingTermination(ctx, product::TerminationPath(state_path), device)) return err;
  // The status file's one writer.
  const serviceStatusWriter status(state_path);
  // Until a presence call succeeds the service cannot know that nothing it
  // owned is left unsettled with the service.
  status.Write(product::kStatusCompletionUnknown);
  if (base::Error err = retryRuntimeRecovery(ctx, product::RuntimeOwnerPath(state_path), device)) {
    return err;
  }

  base::Error result;
  {
    base::TaskGroup maintenance(ctx);
    maintenance.Go([&device](const base::ContextPtr& task) {
      agent::MaintainCapability(task, device);
      return base::Error();
    });
    supervisor sup(ctx, device, state_path, status, timings);
    for (;;) {
      if (base::Error err = sup.Pass()) {
        result = err;
        break;
      }
      if (ctx->WaitFor(timings.PassWait)) break;
    }
    // A clean stop only: an error leaves its last word, so the setup app
    // never shows "stopped" for a runtime whose end is not settled.
    if (ctx->Done() && !result) status.Write(product::kStatusStopped);
    maintenance.Cancel();
    (void)maintenance.Wait();
  }
  return result;  // the lock is released on the way out
}

}  // namespace deviceagent
