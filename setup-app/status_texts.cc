/*
 * Maps status codes and the device agent's status record to advice for the owner, and reads the
 * record file with a size cap. localHostRecoveryMessage falls back to the runtime-unavailable
 * advice for a record it cannot use: absent, undecodable, future-dated, stale or with an unknown
 * word.
 */
#include "setup-app/status_texts.h"

#include "base/files.h"
#include "product/service_status.h"

namespace setupapp {

namespace {

// How long after its UpdatedAt the agent's record still counts as current.
constexpr auto kFreshFor = std::chrono::seconds(60);

}  // namespace

// Exact, case-sensitive matches; any other code, including an empty one, gets the final general
// advice.
std::string hostStatusMessage(const std::string& code) {
  if (code == "ready") return "The approved model host is ready for new requests.";
  if (code == "queue_expired") {
    return "The request expired while waiting and was not started. Review available capacity before submitting new "
           "work.";
  }
  if (code == "cancelled") return "The request was cancelled. Other users retain their individual access.";
  if (code == "runtime_unavailable") {
    return "Wake the model host and check its Agent. Your client authorization is unchanged.";
  }
  if (code == "capacity_full") {
    return "Active capacity and the waiting queue are full. Wait before submitting new work.";
  }
  if (code == "completion_unknown") {
    return "Completion is unconfirmed. Olvenray is reconciling the host. Do not automatically repeat this request.";
  }
  if (code == "authorization_denied") return "Ask the account owner to review this client\u2019s access.";
  if (code == "configuration_stale") return "Ask an owner to review the changed host configuration.";
  return "Your existing client settings are unchanged. Review the selected host\u2019s status in Olvenray.";
}

std::string localHostRecoveryMessage(const std::optional<std::string>& data, base::SysTime now) {
  const std::string unavailable = hostStatusMessage("runtime_unavailable");
  if (!data) return unavailable;
  auto record = product::DecodeServiceStatus(*data);
  if (!record.ok()) return unavailable;
  const std::string& word = record->Status;
  const base::Timestamp at = base::Timestamp::Of(now);
  // Checked before completion_unknown, so a future-dated record never shows that advice.
  if (record->UpdatedAt > at) return unavailable;
  // This advice holds even for a stale record, since it is tested before freshness.
  if (word == product::kStatusCompletionUnknown) return hostStatusMessage("completion_unknown");
  // A record updated at T still counts when read at T+60 s, but at T+61 s it reads as unavailable.
  if (at > record->UpdatedAt.Plus(kFreshFor)) return unavailable;
  if (word == product::kStatusServing) return hostStatusMessage("ready");
  if (word == product::kStatusWaitingForMemory) {
    return "The approved model is waiting for enough available memory. Save your work and close unused "
           "applications. The Agent will recheck automatically; your approved plan and connections are unchanged.";
  }
  if (word == product::kStatusPreparationFailed) {
    return "Model preparation did not finish. Review the Agent diagnostics before retrying. Your approved plan and "
           "connections are unchanged.";
  }
  if (word == product::kStatusPreparingRuntime) {
    return "The approved model is preparing. Existing client authorization is retained.";
  }
  if (word == product::kStatusWaitingForPlan) return "The Agent is waiting for the approved model configuration.";
  if (word == product::kStatusStopped) {
    return "The background Agent is stopped. Enable it to resume with the existing device registration.";
  }
  // Status words not listed above read as unavailable.
  return unavailable;
}

std::optional<std::string> readAgentStatusFile(const std::string& path) {
  // The agent replaces the record by rename, so it is always a plain file.
  auto data = base::ReadRegularFile(path, product::kServiceStatusLimit + 1, /*follow_links=*/false);
  // Any read failure, including a link or a non-regular file, becomes nothing, which the caller
  // shows as unavailable.
  if (!data.ok()) return std::nullopt;
  return std::move(*data);
}

}  // namespace setupapp
