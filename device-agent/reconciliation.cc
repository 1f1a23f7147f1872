#include "device-agent/reconciliation.h"

#include <cerrno>
#include <cstdio>
#include <regex>

#include "adapters/ownership.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "device-agent/plan_values.h"
#include "product/product.h"

namespace deviceagent {
namespace {

const std::regex kHashPattern("^[0-9a-f]{64}$");

base::Error OwnerReview() { return base::NewError("termination record requires owner review"); }
base::Error OwnershipReview() { return base::NewError("completion_unknown: owned runtime termination needs review"); }

std::string ReconciliationURL(const std::string& api_url, const agent::State& state) {
  return agent::DeviceURL(api_url, state.DeviceID, "/reconciliation");
}

// A whole non-negative integer, as written (1.0 and 1e2 are not).
bool NonNegativeInteger(const base::json::Value& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<int64_t>() >= 0;
}

// Removes path; the removal's own error when it fails.
base::Error Remove(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return base::ErrnoError("remove", path, errno);
  return nullptr;
}

}  // namespace

std::string encodeTerminationRecord(const terminationRecord& record) {
  base::json::Value v = base::json::Value::object();
  v["Device"] = record.Device;
  v["Plan"] = record.Plan;
  v["Instance"] = record.Instance;
  return base::json::Write(v);
}

base::Result<terminationRecord> decodeTerminationRecord(std::string_view text) {
  auto doc = base::json::ParseExact(text);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return terminationRecord{};
  if (!doc->is_object()) return base::NewError("termination record is not an object");
  terminationRecord record;
  for (const auto& [key, value] : doc->items()) {
    std::string* field = nullptr;
    if (base::EqualFoldASCII(key, "Device")) field = &record.Device;
    else if (base::EqualFoldASCII(key, "Plan")) field = &record.Plan;
    else if (base::EqualFoldASCII(key, "Instance")) field = &record.Instance;
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return base::NewError("termination record field " + key + " is not a string");
    *field = value.get<std::string>();
  }
  return record;
}

base::Error confirmRuntimeStopped(const base::HttpClient& client, const std::string& api_url,
                                  const agent::State& state, const std::string& plan_hash,
                                  const std::string& instance) {
  base::json::Value body = base::json::Value::object();
  body["plan_hash"] = plan_hash;
  body["process_stopped"] = true;
  body["runtime_instance"] = instance;
  const base::HttpClient copy = client.Copy(kReconciliationTimeout);
  auto resp = agent::DeviceCall(copy, nullptr, "POST", ReconciliationURL(api_url, state), state.AgentToken,
                                base::json::Write(body), kReconciliationAnswerLimit);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return base::NewError("termination reconciliation not acknowledged");
  auto reply = base::json::ParsePrefix(resp->body);
  if (!reply.ok() || !reply->is_object() || !reply->contains("reconciled") ||
      !NonNegativeInteger((*reply)["reconciled"])) {
    return base::NewError("invalid termination acknowledgement");
  }
  return nullptr;
}

bool runtimeNeedsReconciliation(const base::HttpClient& client, const std::string& api_url,
                                const agent::State& state) {
  const base::HttpClient copy = client.Copy(kReconciliationTimeout);
  auto resp = agent::DeviceCall(copy, nullptr, "GET", ReconciliationURL(api_url, state), state.AgentToken,
                                std::nullopt, kReconciliationAnswerLimit);
  if (!resp.ok() || resp->status != 200) return true;
  auto reply = base::json::ParsePrefix(resp->body);
  if (!reply.ok() || !reply->is_object()) return true;
  auto it = reply->find("required");
  if (it == reply->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

base::Error pendingTermination(const std::string& path, const base::HttpClient& client, const std::string& api_url,
                               const agent::State& state) {
  auto text = base::ReadFile(path, kTerminationRecordLimit + 1);
  if (!text.ok()) {
    if (base::IsNotExist(text.error())) return nullptr;
    return text.error();
  }
  if (text->size() > kTerminationRecordLimit) return OwnerReview();
  auto record = decodeTerminationRecord(*text);
  if (!record.ok()) return OwnerReview();
  if (record->Device != state.DeviceID) return OwnerReview();
  if (!std::regex_match(record->Plan, kHashPattern) || !std::regex_match(record->Instance, kHashPattern)) {
    return OwnerReview();
  }
  if (base::Error err = confirmRuntimeStopped(client, api_url, state, record->Plan, record->Instance)) return err;
  return Remove(path);
}

base::Error recordTermination(const std::string& path, const base::HttpClient& client, const std::string& api_url,
                              const agent::State& state, const std::string& plan_hash, const std::string& instance) {
  if (instance.empty()) return nullptr;
  const std::string record = encodeTerminationRecord({state.DeviceID, plan_hash, instance});
  // On disk and flushed before the service is asked: an unconfirmed end is
  // found again at the next start.
  if (base::Error err = base::WriteFileExclusive(path, record, 0600)) return err;
  return pendingTermination(path, client, api_url, state);
}

base::Error recoverRuntimeOwnership(const std::string& path, const base::HttpClient& client,
                                    const std::string& api_url, const agent::State& state) {
  auto record = adapters::ReadRuntimeOwnership(path);
  if (!record.ok()) {
    if (base::IsNotExist(record.error())) return nullptr;
    return OwnershipReview();
  }
  if (record->Device != state.DeviceID || record->State != "stopped") return OwnershipReview();
  if (base::Error err = confirmRuntimeStopped(client, api_url, state, record->Plan, record->Instance)) return err;
  return Remove(path);
}

base::Error retryRuntimeRecovery(const base::ContextPtr& ctx, const std::string& path,
                                 const base::HttpClient& client, const std::string& api_url,
                                 const agent::State& state) {
  return retryRuntimeRecoveryEvery(ctx, kRecoveryRetryWait, path, client, api_url, state);
}

base::Error retryRuntimeRecoveryEvery(const base::ContextPtr& ctx, std::chrono::nanoseconds wait,
                                      const std::string& path, const base::HttpClient& client,
                                      const std::string& api_url, const agent::State& state) {
  base::Error last;
  for (int attempt = 1; attempt <= kRecoveryAttempts; ++attempt) {
    last = recoverRuntimeOwnership(path, client, api_url, state);
    if (!last) return nullptr;
    if (attempt == kRecoveryAttempts) break;
    if (ctx->WaitFor(wait)) break;
  }
  return last;
}

base::Error acknowledgeLegacyReplacement(const std::string& state_path, const base::HttpClient& client,
                                         const std::string& api_url, const agent::State& state,
                                         const agent::Configuration& served, const preparedRuntime& runtime) {
  const base::json::Value* identity = planObject(served.Plan, "model_identity");
  const std::string name = planString(served.Plan, "runtime");
  const std::string model = identity ? planString(*identity, "runtime_model") : std::string();
  if (name != "vllm" || model != "qwen3:4b-instruct-2507") return nullptr;
  auto* owned = adapters::Find<adapters::OwnedInstanceIdentifier>(runtime.Adapter.get());
  if (owned == nullptr) return nullptr;
  const std::string instance = owned->OwnedInstanceID();
  if (instance.empty()) return nullptr;
  if (served.PlanHash.empty()) return base::NewError("completion_unknown: stopped runtime plan unavailable");
  return recordTermination(product::TerminationPath(state_path), client, api_url, state, served.PlanHash, instance);
}

}  // namespace deviceagent
