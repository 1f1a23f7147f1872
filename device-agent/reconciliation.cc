/*
 * Settles the end of an agent-owned runtime with the service through two kinds of evidence file. A
 * termination record is written by recordTermination and settled by pendingTermination. An
 * ownership record is settled by recoverRuntimeOwnership, which retryRuntimeRecoveryEvery repeats.
 * Both paths pass through confirmRuntimeStopped's POST and remove the file only after it succeeds.
 * acknowledgeLegacyReplacement is the entry that turns a served vLLM adapter's owned instance into
 * a termination record.
 */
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

// Both the plan and the instance of a record must match this: 64 lowercase hex digits, so an
// uppercase digest fails.
const std::regex kHashPattern("^[0-9a-f]{64}$");

base::Error OwnerReview() { return base::NewError("termination record requires owner review"); }
base::Error OwnershipReview() { return base::NewError("completion_unknown: owned runtime termination needs review"); }

// A whole non-negative integer, as written (1.0 and 1e2 are not).
bool NonNegativeInteger(const base::json::Value& v) {
  // Unsigned values pass before any conversion, so a value above the int64_t range cannot be read
  // as negative.
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<int64_t>() >= 0;
}

// Removes path; the removal's own error when it fails.
base::Error Remove(const std::string& path) {
  // errno is read right after the failed remove, before any other call can change it.
  if (std::remove(path.c_str()) != 0) return base::ErrnoError("remove", path, errno);
  return nullptr;
}

}  // namespace

base::Result<std::string> encodeTerminationRecord(const terminationRecord& record) {
  base::json::Value v = base::json::Value::object();
  v["Device"] = record.Device;
  v["Plan"] = record.Plan;
  v["Instance"] = record.Instance;
  return base::json::Write(v);
}

base::Result<terminationRecord> decodeTerminationRecord(std::string_view text) {
  auto doc = base::json::ParseExact(text);
  if (!doc.ok()) return doc.error();
  // A bare null gives an empty record, which pendingTermination then refuses because the empty
  // plan fails the hash pattern.
  if (doc->is_null()) return terminationRecord{};
  if (!doc->is_object()) return base::NewError("termination record is not an object");
  terminationRecord record;
  for (const auto& [key, value] : doc->items()) {
    std::string* field = nullptr;
    if (base::EqualFoldASCII(key, "Device")) field = &record.Device;
    else if (base::EqualFoldASCII(key, "Plan")) field = &record.Plan;
    else if (base::EqualFoldASCII(key, "Instance")) field = &record.Instance;
    // Unknown keys and null values leave the field as it is.
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) return base::NewError("termination record field " + key + " is not a string");
    *field = value.get<std::string>();
  }
  return record;
}

base::Error confirmRuntimeStopped(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                  const std::string& plan_hash, const std::string& instance,
                                  std::chrono::milliseconds limit) {
  base::json::Value body = base::json::Value::object();
  body["plan_hash"] = plan_hash;
  body["process_stopped"] = true;
  body["runtime_instance"] = instance;
  auto text = base::json::Write(body);
  if (!text.ok()) return text.error();
  const agent::DeviceClient copy = device.Copy(limit);
  // WithoutCancel keeps the confirmation running when ctx is cancelled; only the copy's limit
  // bounds it.
  auto resp = agent::DeviceCall(base::Context::WithoutCancel(ctx), copy.client, "POST", copy.URL("/reconciliation"),
                                copy.agent_token, *text, 200, kReconciliationAnswerLimit);
  if (!resp.ok()) return resp.error();
  if (resp->head.status != 200) return base::NewError("termination reconciliation not acknowledged");
  const auto& reply = resp->value;
  // The reply must parse to an object with an integer "reconciled" of zero or more: {"reconciled":
  // 0} passes, while {"reconciled": 1.0} or {"reconciled": -1} fails.
  if (!reply || !reply->ok() || !(*reply)->is_object() || !(*reply)->contains("reconciled") ||
      !NonNegativeInteger((**reply)["reconciled"])) {
    return base::NewError("invalid termination acknowledgement");
  }
  return nullptr;
}

bool runtimeNeedsReconciliation(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                std::chrono::milliseconds limit) {
  const agent::DeviceClient copy = device.Copy(limit);
  auto resp = agent::DeviceCall(base::Context::WithoutCancel(ctx), copy.client, "GET", copy.URL("/reconciliation"),
                                copy.agent_token, std::nullopt, 200, kReconciliationAnswerLimit);
  // Every failure to ask or to read the answer says reconciliation is needed, so only a clear
  // false answer lets the caller skip it.
  if (!resp.ok() || resp->head.status != 200) return true;
  const auto& reply = resp->value;
  if (!reply || !reply->ok() || !(*reply)->is_object()) return true;
  auto it = (*reply)->find("required");
  if (it == (*reply)->end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

base::Error pendingTermination(const base::ContextPtr& ctx, const std::string& path,
                               const agent::DeviceClient& device) {
  // A FIFO or device in its place must not hold the start-up: it is no
  // record, and left for review like any malformed one.
  auto text = base::ReadRegularFile(path, kTerminationRecordLimit + 1, /*follow_links=*/true);
  if (!text.ok()) {
    if (base::IsNotExist(text.error())) return nullptr;
    // A read error that carries no errno, such as a path that is not a regular file, means review;
    // an errno-backed error is returned as it is, and the file stays.
    if (base::ErrnoOf(text.error()) == 0) return OwnerReview();
    return text.error();
  }
  if (text->size() > kTerminationRecordLimit) return OwnerReview();
  auto record = decodeTerminationRecord(*text);
  if (!record.ok()) return OwnerReview();
  // A record naming another device is never confirmed for this one.
  if (record->Device != device.device_id) return OwnerReview();
  if (!std::regex_match(record->Plan, kHashPattern) || !std::regex_match(record->Instance, kHashPattern)) {
    return OwnerReview();
  }
  // A failed confirmation returns before the removal, so the record is found again at the next
  // start.
  if (base::Error err = confirmRuntimeStopped(ctx, device, record->Plan, record->Instance)) return err;
  return Remove(path);
}

base::Error recordTermination(const base::ContextPtr& ctx, const std::string& path, const agent::DeviceClient& device,
                              const std::string& plan_hash, const std::string& instance) {
  // An empty instance writes no file and makes no call.
  if (instance.empty()) return nullptr;
  auto record = encodeTerminationRecord({device.device_id, plan_hash, instance});
  if (!record.ok()) return record.error();
  // On disk and flushed before the service is asked: an unconfirmed end is
  // found again at the next start.
  if (base::Error err = base::WriteFileExclusive(path, *record, 0600)) return err;
  // The record just written is read back and goes through the same checks as one found at
  // start-up.
  return pendingTermination(ctx, path, device);
}

base::Error recoverRuntimeOwnership(const base::ContextPtr& ctx, const std::string& path,
                                    const agent::DeviceClient& device) {
  auto record = adapters::ReadRuntimeOwnership(path);
  if (!record.ok()) {
    if (base::IsNotExist(record.error())) return nullptr;
    return OwnershipReview();
  }
  // The state must be exactly "stopped"; any other value goes to review.
  if (record->Device != device.device_id || record->State != "stopped") return OwnershipReview();
  if (base::Error err = confirmRuntimeStopped(ctx, device, record->Plan, record->Instance)) return err;
  return Remove(path);
}

base::Error retryRuntimeRecovery(const base::ContextPtr& ctx, const std::string& path,
                                 const agent::DeviceClient& device) {
  return retryRuntimeRecoveryEvery(ctx, kRecoveryRetryWait, path, device);
}

base::Error retryRuntimeRecoveryEvery(const base::ContextPtr& ctx, std::chrono::nanoseconds wait,
                                      const std::string& path, const agent::DeviceClient& device) {
  base::Error last;
  // With the defaults there are at most 5 attempts and 4 waits of 2 s, and each attempt reads the
  // file afresh.
  for (int attempt = 1; attempt <= kRecoveryAttempts; ++attempt) {
    last = recoverRuntimeOwnership(ctx, path, device);
    if (!last) return nullptr;
    // No wait follows the last attempt.
    if (attempt == kRecoveryAttempts) break;
    // A true result means ctx ended, which stops the retries with the latest error.
    if (ctx->WaitFor(wait)) break;
  }
  return last;
}

base::Error acknowledgeLegacyReplacement(const base::ContextPtr& ctx, const std::string& state_path,
                                         const agent::DeviceClient& device, const agent::Configuration& served,
                                         const preparedRuntime& runtime) {
  const base::json::Value* identity = planObject(served.Plan, "model_identity");
  const std::string name = planString(served.Plan, "runtime");
  const std::string model = identity ? planString(*identity, "runtime_model") : std::string();
  // Only a vLLM plan with this one runtime model is handled; every other plan returns no error.
  if (name != "vllm" || model != "qwen3:4b-instruct-2507") return nullptr;
  // The adapter must expose an owned instance identifier, and that identifier must be non-empty;
  // otherwise there is nothing to record.
  auto* owned = adapters::Find<adapters::OwnedInstanceIdentifier>(runtime.Adapter.get());
  if (owned == nullptr) return nullptr;
  const std::string instance = owned->OwnedInstanceID();
  if (instance.empty()) return nullptr;
  // An owned instance with no plan hash is an error: a record with an empty plan would fail the
  // hash pattern anyway.
  if (served.PlanHash.empty()) return base::NewError("completion_unknown: stopped runtime plan unavailable");
  return recordTermination(ctx, product::TerminationPath(state_path), device, served.PlanHash, instance);
}

}  // namespace deviceagent
