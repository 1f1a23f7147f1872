#pragma once
// The cloud-VM mode: the agent on an EC2 machine with GPUs, where the
// approved model runs under vLLM in one docker container. The machine proves
// its identity through the instance metadata service, claims or enrols with
// the service's cloud-VM agent API, keeps its record in the state file, and
// serves the signed plans it is given until their session ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/time.h"

namespace deviceagent {

// ---- State -------------------------------------------------------------------

// The cloud-VM record at the state path; keys written in field order.
struct cloudVMState {
  std::string AgentID;     // "agent_id": names the agent in every /agents/ path and its container
  std::string AgentToken;  // "agent_token": bearer token of every /agents/ call
  std::string TargetRef;   // "target_ref": "ec2:" + instance id
  std::string AccountID;   // "account_id"
  std::string Region;      // "region"
  int64_t Generation = 0;  // "generation" of the last session taken from a verified plan
  std::string SessionID;   // "session_id" of that session
};

base::Result<std::string> encodeCloudVMState(const cloudVMState& state);
// Sets the record's fields from the keys present in v (an object, or null
// for none); a key of another JSON type fails.
base::Error decodeCloudVMState(const base::json::Value& v, cloudVMState& state);
// A missing file is an empty record. A file that cannot be read or decoded
// is an error: enrolling again would replace an authority still on disk.
base::Result<cloudVMState> loadCloudVMState(const std::string& path);
// Replaces the file whole (0600, in a 0700 folder), so a cut write never
// loses the token.
base::Error persistCloudVMState(const std::string& path, const cloudVMState& state);
// Clears the agent's authority and session (the identity stays) and stores
// the record; "persist reset state: %w" when it cannot be stored.
base::Error resetCloudVMState(const std::string& path, cloudVMState& state);

// ---- Calls -------------------------------------------------------------------

// What a JSON call does with an answer it reads: takes the first JSON value
// of the body (read through at most 4 MiB), or why it could not be decoded,
// with that value's bytes as they came.
using cloudAnswerTarget =
    std::function<base::Error(const base::Result<base::json::Value>& value, std::string_view text)>;
// A target decoding the first JSON value of the body into *out.
cloudAnswerTarget cloudValueTarget(base::json::Value* out);

// One JSON call of the mode: the body (when given) encoded with sorted keys;
// "Content-Type: application/json" always, "Authorization: Bearer <token>"
// when token is set. A call that carries a credential (a token or a body)
// never follows a redirect. An answer from 200 to 299 but 204 is decoded
// into the target, when one is given. Returns the status.
base::Result<int> cloudJSON(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& method,
                            const std::string& url, const std::string& token, const base::json::Value* body,
                            const cloudAnswerTarget& target);

// The API client: 55 s per request, redirects followed as the standard
// policy does (only calls without credentials ever follow one).
base::HttpClient cloudAPIClient();
// The metadata client: 5 s per request, direct (never through a proxy from
// the environment), no redirects.
base::HttpClient cloudMetadataClient();

// ---- Instance identity -------------------------------------------------------

struct ec2Attestation {
  std::string Document;   // the identity document exactly as served
  std::string Signature;  // its signature exactly as served
  // The identity from the document: only TargetRef ("ec2:" + instanceId),
  // AccountID and Region are set.
  cloudVMState Identity;
  std::string InstanceID;
};

// The instance metadata service's base URL: its fixed link-local address;
// test builds take it from OLVENRAY_TEST_IMDS_URL and reach nothing without it.
std::string instanceMetadataURL();

// IMDSv2: a session token, then the identity document and its signature.
base::Result<ec2Attestation> attestEC2(const base::ContextPtr& ctx, const base::HttpClient& metadata,
                                       const std::string& base_url);

// ---- Capability report -------------------------------------------------------

// How the report measures this machine; the defaults measure it.
struct cloudProbeSources {
  std::function<base::json::Value()> facts;  // agent::ProbeFacts
  // docker's runtimes ("docker info --format {{json .Runtimes}}"), or an error.
  std::function<base::Result<std::string>(const base::ContextPtr&)> docker_runtimes;
};
cloudProbeSources defaultCloudProbeSources();

// The capability facts with "agent_protocol_version" "2" and, when docker
// knows the "nvidia" runtime, "adapter_availability" [{"name":"vllm"}].
base::json::Value cloudFacts(const base::ContextPtr& ctx, const cloudProbeSources& sources);
// POST {"facts"} to /agents/{agent_id}/capability-reports; 202 expected.
base::Error cloudProbe(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                       const cloudVMState& state, const cloudProbeSources& sources);

// ---- Signed plans --------------------------------------------------------------

// The configuration answer.
struct signedCloudPlan {
  std::string Contract;      // "contract": JSON text, verified and hashed as received
  std::string ContractHash;  // "contract_hash": SHA-256 of the text, 64 lowercase hex digits
  std::string Signature;     // "signature": Ed25519 over the hash text, standard base64
};
base::Result<signedCloudPlan> decodeSignedCloudPlan(const base::json::Value& v);

struct cloudVMSession {
  std::string ID;          // "id"
  int64_t Generation = 0;  // "generation"
  std::optional<base::Timestamp> StopAt;  // "stop_at"; none when absent or null
};

// "inputs", in the order of their keys (the runtime digest depends on it).
struct cloudVMInputs {
  std::string TargetRef;     // "target_ref"
  std::string TargetKind;    // "target_kind"
  std::string AWSAccountID;  // "aws_account_id"
  std::string Region;        // "region"
  std::string ModelID;       // "model_id"
  std::string RuntimeImage;  // "runtime_image"
  struct {
    std::string Repository;  // "repository"
    std::string Revision;    // "revision"
  } ModelSource;             // "model_source"
  struct {
    int64_t MaxModelLen = 0;            // "max_model_len"
    std::string Quantization;           // "quantization"
    double GPUMemoryUtilization = 0;    // "gpu_memory_utilization"
    std::string ToolCallParser;         // "tool_call_parser"
  } RuntimeSettings;                    // "runtime_settings"
};

struct cloudVMContract {
  cloudVMSession Session;  // "session"
  std::string ClaimID;     // "claim_id"
  std::string JobID;       // "job_id"
  std::string PlanID;      // "plan_id"
  std::string PlanDigest;  // "plan_digest"
  cloudVMInputs Inputs;    // "inputs"
};

// Decodes the contract text (exactly one JSON value; unknown keys ignored).
base::Result<cloudVMContract> decodeCloudVMContract(std::string_view text);

// Proves the plan: the operator's key, the hash and signature, this machine,
// immutable digests, a current session not older than the record's.
base::Result<cloudVMContract> verifyCloudContract(const std::string& contract, const std::string& contract_hash,
                                                  const std::string& signature, const cloudVMState& state,
                                                  const std::string& verification_key, base::SysTime now);
base::Result<cloudVMContract> verifyCloudContract(const std::string& contract, const std::string& contract_hash,
                                                  const std::string& signature, const cloudVMState& state,
                                                  const std::string& verification_key);

// ---- Container -----------------------------------------------------------------

// Where the container's vLLM server is published: 127.0.0.1:8000 (test
// builds may move the host port with OLVENRAY_TEST_CLOUD_RUNTIME_PORT).
int cloudRuntimePort();
// "http://127.0.0.1:<port>"
std::string cloudRuntimeBase();
// The docker program: "docker" from the search path (test builds run the
// fake one of the build).
std::string dockerProgram();
// "olvenray-vm-" + agent id.
std::string cloudContainerName(const std::string& agent_id);
// Where the tool-calling template lives inside the container.
inline constexpr const char* kContainerToolTemplate = "/tmp/olvenray-tool-template.jinja";
// The Llama 3.1 JSON tool-calling chat template, compiled in.
const char* llamaToolChatTemplate();

// docker's arguments for the contract, after the settings check.
base::Result<std::vector<std::string>> cloudDockerArgs(const cloudVMContract& contract);
// SHA-256 (64 lowercase hex digits) of the compact JSON of the contract's inputs.
base::Result<std::string> cloudRuntimeDigest(const cloudVMContract& contract);
// Creates (or reuses, when its runtime digest is equal) and starts the
// contract's container, within 20 minutes and before the session's end.
base::Error prepareCloudRuntime(const base::ContextPtr& ctx, const cloudVMContract& contract);
// "docker stop --time 10" for the container name, 20 s in all on ctx's
// clock (ctx's end does not cut it short); its outcome is not looked at.
void stopCloudContainer(const base::ContextPtr& ctx, const std::string& container_name);
void stopCloudRuntime(const std::string& agent_id);

// ---- Mode ------------------------------------------------------------------------

struct cloudVMSchedule {
  std::chrono::milliseconds EnrollRetry{10000};     // after an enrolment answered 204
  std::chrono::milliseconds ConflictPause{10000};   // after a configuration answered 409
  std::chrono::milliseconds ReadinessPause{10000};  // after a failed readiness check
  std::chrono::milliseconds PollPause{2000};        // after each poll answered 200 or 204
};

struct cloudVMOptions {
  std::string APIURL;  // one trailing "/" removed
  std::string ClaimCode;
  std::string AgentIdentity;  // the flag, "" when not given
  std::string StatePath;
  bool Probe = false;
  std::string VerificationKey;
  cloudVMSchedule Schedule;
  cloudProbeSources Sources = defaultCloudProbeSources();
};

// Re-enrolment after the service refused the stored authority: reset, one
// attestation, at most 6 enrolment attempts.
base::Error reclaimCloudVM(const base::ContextPtr& ctx, const base::HttpClient& client, const cloudVMOptions& options,
                           cloudVMState& state);
// The local vLLM server's health and models, reported as ready for the plan.
base::Error cloudReady(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                       const cloudVMState& state, const cloudVMContract& contract);
// Serves until an error ends it (never without one).
base::Error serveCloudVM(const base::ContextPtr& ctx, const base::HttpClient& client, const cloudVMOptions& options,
                         cloudVMState& state);
// The whole mode: claim, or enrolment, probe or serving.
base::Error runCloudVMWith(const base::ContextPtr& ctx, const cloudVMOptions& options);

}  // namespace deviceagent
