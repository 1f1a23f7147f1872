#include "setup-app/status_texts.h"

#include "base/files.h"
#include "base/json.h"

namespace setupapp {

namespace {

constexpr size_t kStatusRecordLimit = 2048;
constexpr auto kFreshFor = std::chrono::seconds(60);

}  // namespace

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
  if (!data || data->size() > kStatusRecordLimit) return unavailable;
  auto record = base::json::ParseExact(*data);
  if (!record.ok() || !record->is_object()) return unavailable;
  for (const auto& [key, value] : record->items()) {
    if (!value.is_string()) return unavailable;
  }
  auto status = record->find("status");
  auto updated = record->find("updated_at");
  if (status == record->end() || updated == record->end()) return unavailable;
  const std::string word = status->get<std::string>();
  const std::string when = updated->get<std::string>();
  // Whole seconds only: a fraction is not the form the agent writes.
  if (when.find('.') != std::string::npos) return unavailable;
  auto written = base::ParseRFC3339(when);
  const base::Timestamp at = base::Timestamp::Of(now);
  if (!written || *written > at) return unavailable;
  if (word == "completion_unknown") return hostStatusMessage("completion_unknown");
  if (at > written->Plus(kFreshFor)) return unavailable;
  if (word == "serving") return hostStatusMessage("ready");
  if (word == "waiting_for_memory") {
    return "The approved model is waiting for enough available memory. Save your work and close unused "
           "applications. The Agent will recheck automatically; your approved plan and connections are unchanged.";
  }
  if (word == "preparation_failed") {
    return "Model preparation did not finish. Review the Agent diagnostics before retrying. Your approved plan and "
           "connections are unchanged.";
  }
  if (word == "preparing_approved_runtime") {
    return "The approved model is preparing. Existing client authorization is retained.";
  }
  if (word == "waiting_for_approved_plan") return "The Agent is waiting for the approved model configuration.";
  if (word == "stopped") {
    return "The background Agent is stopped. Enable it to resume with the existing device registration.";
  }
  return unavailable;
}

std::optional<std::string> readAgentStatusFile(const std::string& path) {
  // The agent replaces the record by rename, so it is always a plain file.
  auto data = base::ReadRegularFile(path, kStatusRecordLimit + 1, /*follow_links=*/false);
  if (!data.ok()) return std::nullopt;
  return std::move(*data);
}

}  // namespace setupapp
