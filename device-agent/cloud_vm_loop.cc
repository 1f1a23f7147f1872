// The cloud VM's serving loop: each pass fetches and verifies the signed
// plan, prepares the container for a new one, reports readiness and relays
// one request to the local vLLM server. It ends only on an error, normally
// the first plan fetched after its session's end.
#include <memory>

#include "base/log.h"
#include "base/tasks.h"
#include "device-agent/cloud_vm.h"
#include "device-agent/forwarding.h"
#include "device-agent/legacy_relay.h"

namespace deviceagent {
namespace {

using base::json::Value;

// A one-shot timer that stops a container at the session's end. Stopping
// the timer joins its task, so a stop already under way finishes first.
class StopTimer {
 public:
  // On the loop's clock; only the timer's own end stops it.
  StopTimer(const base::ContextPtr& loop, std::chrono::nanoseconds after, std::string container)
      : group_(std::make_unique<base::TaskGroup>(base::Context::WithoutCancel(loop))) {
    group_->Go([after, container](const base::ContextPtr& ctx) -> base::Error {
      if (!ctx->WaitFor(after)) stopCloudContainer(ctx, container);
      return nullptr;
    });
  }
  ~StopTimer() {
    group_->Cancel();
    (void)group_->Wait();  // the task never fails
  }
  StopTimer(const StopTimer&) = delete;
  StopTimer& operator=(const StopTimer&) = delete;

 private:
  std::unique_ptr<base::TaskGroup> group_;
};

// The loop's end: the timer first, then the container.
struct ExitAction {
  const base::ContextPtr& ctx;
  std::unique_ptr<StopTimer>& timer;
  const std::string& container;
  ~ExitAction() {
    timer.reset();
    stopCloudContainer(ctx, container);
  }
};

// A plan the loop has not prepared yet: another plan, or another session.
bool NewPlan(const std::optional<cloudVMContract>& current, const cloudVMContract& verified) {
  return !current || current->PlanDigest != verified.PlanDigest || current->Session.ID != verified.Session.ID ||
         current->Session.Generation != verified.Session.Generation;
}

std::string AgentURL(const std::string& api_url, const cloudVMState& state, const std::string& leaf) {
  return api_url + "/agents/" + state.AgentID + leaf;
}

}  // namespace

base::Error cloudReady(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                       const cloudVMState& state, const cloudVMContract& contract) {
  const std::string local = cloudRuntimeBase();
  base::HttpRequest health;
  health.url = local + "/health";
  auto resp = client.Do(ctx, health, 1);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return base::NewError("vLLM is starting");

  Value list;
  auto listed = cloudJSON(ctx, client, "GET", local + "/v1/models", "", nullptr, cloudValueTarget(&list));
  if (!listed.ok() || *listed != 200) return base::NewError("model readiness unavailable");
  auto ids = decodeModelIDs(list);
  if (!ids.ok()) return base::NewError("model readiness unavailable");

  Value body = Value::object();
  body["health"] = Value{{"healthy", true}};
  body["model_ids"] = *ids;
  body["plan_digest"] = contract.PlanDigest;
  auto status = cloudJSON(ctx, client, "POST", AgentURL(api_url, state, "/ready"), state.AgentToken, &body, nullptr);
  if (!status.ok()) return status.error();
  if (*status != 202) return base::NewError("cloud runtime readiness returned " + std::to_string(*status));
  return nullptr;
}

base::Error serveCloudVM(const base::ContextPtr& ctx, const base::HttpClient& client, const cloudVMOptions& options,
                         cloudVMState& state) {
  const cloudVMSchedule& schedule = options.Schedule;
  std::optional<cloudVMContract> current;
  std::unique_ptr<StopTimer> timer;
  // The container this agent runs: the one its record names until a plan
  // is prepared, then always the one made for the prepared contract (a
  // re-enrolment may change the record's agent id, never this).
  std::string container = cloudContainerName(state.AgentID);
  ExitAction exit_action{ctx, timer, container};

  while (true) {
    if (auto err = ctx->Err()) return err;

    Value answer;
    auto status = cloudJSON(ctx, client, "GET", AgentURL(options.APIURL, state, "/configuration"), state.AgentToken,
                            nullptr, cloudValueTarget(&answer));
    if (!status.ok()) return status.error();
    if (*status == 409) {
      stopCloudContainer(ctx, container);
      // The next approval starts the container again.
      current.reset();
      if (auto err = base::Sleep(ctx, schedule.ConflictPause)) return err;
      continue;
    }
    if (*status == 401) {
      if (auto err = reclaimCloudVM(ctx, client, options, state)) {
        return base::Wrap("cloud VM configuration returned 401 (re-enrollment failed: " + base::Text(err) + ")", err);
      }
      continue;
    }
    if (*status != 200) return base::NewError("cloud VM configuration returned " + std::to_string(*status));

    auto plan = decodeSignedCloudPlan(answer);
    if (!plan.ok()) return plan.error();
    auto verified = verifyCloudContract(plan->Contract, plan->ContractHash, plan->Signature, state,
                                        options.VerificationKey);
    if (!verified.ok()) return verified.error();

    if (NewPlan(current, *verified)) {
      const std::string name = cloudContainerName(verified->ClaimID);
      timer.reset();
      timer = std::make_unique<StopTimer>(ctx, base::TimeUntil(*verified->Session.StopAt, std::chrono::hours(2)), name);
      state.Generation = verified->Session.Generation;
      state.SessionID = verified->Session.ID;
      if (auto err = persistCloudVMState(options.StatePath, state)) return err;
      if (auto err = cloudProbe(ctx, client, options.APIURL, state, options.Sources)) return err;
      container = name;
      if (auto err = prepareCloudRuntime(ctx, *verified)) return err;
      current = *verified;
    }

    if (auto err = cloudReady(ctx, client, options.APIURL, state, *current)) {
      base::LogPrint("cloud runtime not ready: " + base::Text(err));
      if (auto wait = base::Sleep(ctx, schedule.ReadinessPause)) return wait;
      continue;
    }

    std::optional<requestEnvelope> envelope;
    auto polled = cloudJSON(ctx, client, "GET", AgentURL(options.APIURL, state, "/requests/next"), state.AgentToken,
                            nullptr, [&envelope](const base::Result<Value>& value, std::string_view text) -> base::Error {
                              auto decoded = decodeRequestEnvelope(value, text);
                              if (!decoded.ok()) return decoded.error();
                              envelope = std::move(*decoded);
                              return nullptr;
                            });
    if (!polled.ok()) return polled.error();
    if (*polled == 200) {
      if (!envelope || !validRequestID(envelope->ID)) {
        // The id would go into the completion URL; such a request gets no answer.
        base::LogPrint("cloud request dropped: invalid request identity");
      } else {
        const std::string response_url = AgentURL(options.APIURL, state, "/requests/" + envelope->ID + "/response");
        if (auto err = forwardRuntimeResponse(ctx, client, cloudRuntimeBase(), response_url, state.AgentToken,
                                              *envelope)) {
          return err;
        }
      }
    } else if (*polled != 204) {
      return base::NewError("cloud request poll returned " + std::to_string(*polled));
    }
    if (auto err = base::Sleep(ctx, schedule.PollPause)) return err;
  }
}

}  // namespace deviceagent
