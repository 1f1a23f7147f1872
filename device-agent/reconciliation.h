#pragma once
// The end of a runtime the agent owned, settled with the service: the
// termination record beside the state path, the ownership record the
// guardian left, and the reconciliation resource that confirms a stopped
// runtime. Evidence is removed only once the service has acknowledged it;
// evidence that fails its checks stays for the owner to review.
#include <chrono>
#include <string>

#include "agent/api.h"
#include "agent/configuration.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device-agent/preparation.h"

namespace deviceagent {

// The whole-request limit of both reconciliation calls, and how much of an
// answer or of a termination record is read.
inline constexpr std::chrono::seconds kReconciliationTimeout{5};
inline constexpr size_t kReconciliationAnswerLimit = 1024;
inline constexpr size_t kTerminationRecordLimit = 1024;
// Recovery of an owned runtime: attempts and the wait between them.
inline constexpr int kRecoveryAttempts = 5;
inline constexpr std::chrono::seconds kRecoveryRetryWait{2};

// {"Device","Plan","Instance"} in state path + ".termination.json".
struct terminationRecord {
  std::string Device;
  std::string Plan;
  std::string Instance;
};
base::Result<std::string> encodeTerminationRecord(const terminationRecord& record);
// The whole file as one JSON object; keys in any letter case, unknown ones
// ignored, a field of another type than string (or null) fails.
base::Result<terminationRecord> decodeTerminationRecord(std::string_view text);

// POST {"plan_hash","process_stopped":true,"runtime_instance"} to
// .../devices/{id}/reconciliation on a 5 s copy of client, on ctx's clock
// but not ended with ctx; success needs 200 and {"reconciled": integer >= 0}.
// Tests of the answers give a wider limit than the 5 s.
base::Error confirmRuntimeStopped(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                  const std::string& plan_hash, const std::string& instance,
                                  std::chrono::milliseconds limit = kReconciliationTimeout);
// GET of the same resource, alike: false only for 200 {"required": false};
// every failure counts as required.
bool runtimeNeedsReconciliation(const base::ContextPtr& ctx, const agent::DeviceClient& device,
                                std::chrono::milliseconds limit = kReconciliationTimeout);

// Confirms and removes the termination record at path; no file is nothing
// pending. A record that fails its checks is refused with "termination
// record requires owner review" and stays, as does one the service does not
// acknowledge.
base::Error pendingTermination(const base::ContextPtr& ctx, const std::string& path,
                               const agent::DeviceClient& device);
// Writes the record exclusively and flushed (an empty instance: nothing to
// record), then settles it with pendingTermination.
base::Error recordTermination(const base::ContextPtr& ctx, const std::string& path, const agent::DeviceClient& device,
                              const std::string& plan_hash, const std::string& instance);

// Settles the ownership record at path: no file is nothing owned; a record
// that cannot be read, names another device or is not "stopped" is refused
// with "completion_unknown: owned runtime termination needs review";
// otherwise it is confirmed with the service and removed.
base::Error recoverRuntimeOwnership(const base::ContextPtr& ctx, const std::string& path,
                                    const agent::DeviceClient& device);
// recoverRuntimeOwnership up to 5 times, 2 s apart (each reads the record
// afresh); ends at once with the last error when ctx ends during a wait.
base::Error retryRuntimeRecovery(const base::ContextPtr& ctx, const std::string& path,
                                 const agent::DeviceClient& device);
// The same with the wait given (tests).
base::Error retryRuntimeRecoveryEvery(const base::ContextPtr& ctx, std::chrono::nanoseconds wait,
                                      const std::string& path, const agent::DeviceClient& device);

// Records and confirms the end of a legacy vLLM runtime that the served
// adapter owned; any other plan or adapter needs nothing.
base::Error acknowledgeLegacyReplacement(const base::ContextPtr& ctx, const std::string& state_path,
                                         const agent::DeviceClient& device, const agent::Configuration& served,
                                         const preparedRuntime& runtime);

}  // namespace deviceagent
