// The cloud-VM mode's start: its record, its JSON calls, the machine's
// identity from the instance metadata service, the claim, the enrolment and
// the capability report.
#include <cstdlib>

#include "agent/api.h"
#include "agent/capability.h"
#include "base/files.h"
#include "base/http_header.h"
#include "base/log.h"
#include "base/process.h"
#include "device-agent/cloud_vm.h"
#include "device-agent/modes.h"

namespace deviceagent {
namespace {

using base::json::Value;

// Per-request timeouts: this one for cloudAPIClient, the next for cloudMetadataClient.
constexpr std::chrono::seconds kAPITimeout{55};
constexpr std::chrono::seconds kMetadataTimeout{5};
// Read limit for every JSON answer of cloudJSON, 4 MiB.
constexpr size_t kAnswerLimit = 4194304;
// Read bounds for the metadata service: the session token, then each of the identity document and
// its signature.
constexpr size_t kTokenLimit = 4096;
constexpr size_t kIdentityLimit = 16384;
// Enrolment attempts in a reclaim; each 204 is followed by EnrollRetry, so with the default 10 s
// this waits about a minute in all.
constexpr int kReclaimAttempts = 6;
// docker's runtime list is a short JSON object; its query gets a bound of
// its own so a hung docker cannot hold the report.
constexpr std::chrono::seconds kDockerInfoTimeout{20};
constexpr size_t kDockerInfoLimit = 65536;
// Protocol version sent with each attestation and each capability report.
constexpr const char* kProtocolVersion = "2";

base::Error StateTypeError(const char* key) {
  return base::NewError(std::string("invalid cloud VM state: unexpected JSON type for ") + base::Quote(key));
}

// The answer's authority must be usable: the id goes unescaped into every
// /agents/ path and into the container's name, and every later call sends
// the token in a header, where a line break cannot go.
bool HasAuthority(const cloudVMState& state) {
  return !state.AgentToken.empty() && base::ValidHeaderValue(state.AgentToken) && agent::ValidDeviceID(state.AgentID);
}

// The id is joined as it is; HasAuthority or loadCloudVMState must have checked it before any path
// is built.
std::string AgentURL(const std::string& api_url, const cloudVMState& state, const std::string& leaf) {
  return api_url + "/agents/" + state.AgentID + leaf;
}

Value AttestationBody(const ec2Attestation& att, const std::string& identity) {
  Value body = Value::object();
  body["agent_identity"] = identity;
  body["agent_protocol_version"] = kProtocolVersion;
  // The document and signature go on exactly as served, so the service checks the signature over
  // the same bytes.
  body["attestation"] = Value{{"document", att.Document}, {"signature", att.Signature}};
  return body;
}

// Without the flag the identity is a fixed prefix plus the instance id, so it stays the same
// across enrolments of one instance.
std::string ChosenIdentity(const std::string& flag, const ec2Attestation& att) {
  return flag.empty() ? "olvenray-" + att.InstanceID : flag;
}

// GET or PUT to the metadata service; the answer's body through `limit`.
base::Result<base::HttpResponse> Metadata(const base::ContextPtr& ctx, const base::HttpClient& client,
                                          const std::string& method, const std::string& url, base::Headers headers,
                                          size_t limit) {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  return client.Do(ctx, req, limit);
}

// One enrolment call with this attestation. On 201 `state` holds the
// answer, with the attested identity over it.
base::Result<int> Enroll(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                         const ec2Attestation& att, const std::string& identity, cloudVMState& state) {
  Value body = AttestationBody(att, identity);
  // Enrolment names the attested target; a claim sends its claim code instead.
  body["target_ref"] = att.Identity.TargetRef;
  Value answer;
  auto status = cloudJSON(ctx, client, "POST", api_url + "/claims/enroll", "", &body, cloudValueTarget(&answer));
  if (!status.ok()) return status.error();
  // Other statuses, such as 204, which both callers retry, go back to the caller with state
  // unchanged.
  if (*status != 201) return *status;
  // Decoded into a copy so a failed or incomplete answer leaves the caller's record untouched.
  cloudVMState enrolled = state;
  if (auto err = decodeCloudVMState(answer, enrolled)) return err;
  // The attested identity overrides anything the answer said about target, account and region.
  enrolled.TargetRef = att.Identity.TargetRef;
  enrolled.AccountID = att.Identity.AccountID;
  enrolled.Region = att.Identity.Region;
  if (!HasAuthority(enrolled)) return base::NewError("cloud VM enrollment response omitted agent authority");
  state = enrolled;
  return *status;
}

base::Error EnrollmentStatus(int status) {
  return base::NewError("cloud VM enrollment returned " + std::to_string(status));
}

base::Error Claim(const base::ContextPtr& ctx, const base::HttpClient& client, const cloudVMOptions& options) {
  auto att = attestEC2(ctx, cloudMetadataClient(), instanceMetadataURL());
  if (!att.ok()) return att.error();
  // The record starts from the attested target, account and region.
  cloudVMState state = att->Identity;
  // Here the flag is sent as given, even empty; enrolment instead derives an identity when the
  // flag is empty.
  Value body = AttestationBody(*att, options.AgentIdentity);
  body["claim_code"] = options.ClaimCode;
  Value answer;
  auto status =
      cloudJSON(ctx, client, "POST", options.APIURL + "/claims/complete", "", &body, cloudValueTarget(&answer));
  if (!status.ok()) return status.error();
  // Keys in the answer win over the attested ones.
  if (*status == 201) {
    if (auto err = decodeCloudVMState(answer, state)) return err;
  }
  // A 201 without a usable id and token counts as a rejection too, and nothing is stored.
  if (*status != 201 || !HasAuthority(state)) {
    return base::NewError("cloud VM claim rejected (" + std::to_string(*status) + ")");
  }
  // Stored before the report, so a failed report does not lose the new authority.
  if (auto err = persistCloudVMState(options.StatePath, state)) return err;
  return cloudProbe(ctx, client, options.APIURL, state, options.Sources);
}

}  // namespace

// ---- State -------------------------------------------------------------------

base::Result<std::string> encodeCloudVMState(const cloudVMState& s) {
  // Keys are set in field order; Write is called here without the sorted key order that cloudJSON
  // asks for.
  Value v = Value::object();
  v["agent_id"] = s.AgentID;
  v["agent_token"] = s.AgentToken;
  v["target_ref"] = s.TargetRef;
  v["account_id"] = s.AccountID;
  v["region"] = s.Region;
  v["generation"] = s.Generation;
  v["session_id"] = s.SessionID;
  return base::json::Write(v);
}

base::Error decodeCloudVMState(const Value& v, cloudVMState& s) {
  // null stands for no keys: the record stays as it was.
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return base::NewError("invalid cloud VM state: not a JSON object");
  struct Text {
    const char* key;
    std::string* field;
  };
  for (const Text& t : {Text{"agent_id", &s.AgentID}, Text{"agent_token", &s.AgentToken},
                        Text{"target_ref", &s.TargetRef}, Text{"account_id", &s.AccountID},
                        Text{"region", &s.Region}, Text{"session_id", &s.SessionID}}) {
    // A key absent from v leaves its field as it was, which lets Claim and Enroll lay an answer
    // over an existing record; only a wrong type fails.
    if (!base::json::GetString(v, t.key, *t.field)) return StateTypeError(t.key);
  }
  if (!base::json::GetInt(v, "generation", s.Generation)) return StateTypeError("generation");
  return nullptr;
}

// The record is a few short strings; no real one comes near this size.
constexpr size_t kCloudVMStateLimit = 64 * 1024;

base::Result<cloudVMState> loadCloudVMState(const std::string& path) {
  // A save cut short may have left the token in a stray copy.
  base::RemoveAtomicWriteLeftovers(path);
  // Only a save puts a file here, by rename: anything else in its place (a
  // FIFO, a link, a huge file) is refused without being waited on.
  auto data = base::ReadRegularFile(path, kCloudVMStateLimit + 1, /*follow_links=*/false);
  if (!data.ok()) {
    if (base::IsNotExist(data.error())) return cloudVMState{};
    return base::WrapPrefix("could not read cloud VM state", data.error());
  }
  if (data->size() > kCloudVMStateLimit) return base::NewError("could not read cloud VM state: the file is too large");
  auto doc = base::json::ParseExact(*data);
  if (!doc.ok()) return base::WrapPrefix("invalid cloud VM state", doc.error());
  cloudVMState state;
  if (auto err = decodeCloudVMState(*doc, state)) return err;
  // The id goes unescaped into every /agents/ path.
  if (!state.AgentID.empty() && !agent::ValidDeviceID(state.AgentID)) {
    return base::NewError("invalid cloud VM state: agent id is not valid");
  }
  return state;
}

base::Error persistCloudVMState(const std::string& path, const cloudVMState& state) {
  auto text = encodeCloudVMState(state);
  if (!text.ok()) return text.error();
  // The folder is created with 0700 when missing.
  if (auto err = base::MkdirAll(base::Dirname(path), 0700)) return err;
  return base::WriteFileAtomic(path, *text, 0600);
}

base::Error resetCloudVMState(const std::string& path, cloudVMState& state) {
  // TargetRef, AccountID and Region stay; the next enrolment overwrites them from a fresh
  // attestation.
  state.AgentID.clear();
  state.AgentToken.clear();
  state.SessionID.clear();
  state.Generation = 0;
  if (auto err = persistCloudVMState(path, state)) return base::WrapPrefix("persist reset state", err);
  return nullptr;
}

// ---- Calls -------------------------------------------------------------------

cloudAnswerTarget cloudValueTarget(Value* out) {
  // A decode failure becomes the call's error; this target does not use the raw text.
  return [out](const base::Result<Value>& value, std::string_view) -> base::Error {
    if (!value.ok()) return value.error();
    *out = *value;
    return nullptr;
  };
}

base::Result<int> cloudJSON(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& method,
                            const std::string& url, const std::string& token, const Value* body,
                            const cloudAnswerTarget& target) {
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  if (body != nullptr) {
    // Sorted keys give the same bytes for the same body on every call.
    auto text = base::json::Write(*body, base::json::KeyOrder::kSorted);
    if (!text.ok()) return base::WrapPrefix("encode request", text.error());
    req.body = std::move(*text);
  }
  // A malformed URL returns its parse error before any request is made.
  if (auto parsed = base::ParseUrl(url); !parsed.ok()) return parsed.error();
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // A token, a claim code or an attestation never follows a redirect.
  const bool credential = !token.empty() || body != nullptr;
  // Calls without a credential use the client as given; credential calls on a redirecting client
  // go through a copy made with the client's timeout.
  const base::HttpClient& use =
      credential && client.options().redirects != base::RedirectPolicy::kNone ? client.Copy(client.options().timeout)
                                                                               : client;
  // Only a success with content is read, and only when it has a target.
  auto read = [&target](int status) { return target && status >= 200 && status <= 299 && status != 204; };
  // A null ctx runs on the background context.
  auto resp = use.DoJSON(ctx ? ctx : base::Context::Background(), req, read, kAnswerLimit);
  if (!resp.ok()) return resp.error();
  // value is set only when read() accepted the status; the target then sees either the decoded
  // value or its decode error.
  if (resp->value) {
    if (auto err = target(*resp->value, resp->text)) return err;
  }
  // The status comes back for failures too; callers compare it themselves.
  return resp->head.status;
}

base::HttpClient cloudAPIClient() {
  base::HttpClientOptions options;
  options.timeout = kAPITimeout;
  options.redirects = base::RedirectPolicy::kStandard;
  return base::HttpClient(options);
}

base::HttpClient cloudMetadataClient() {
  base::HttpClientOptions options;
  options.timeout = kMetadataTimeout;
  options.redirects = base::RedirectPolicy::kNone;
  options.direct = true;
  return base::HttpClient(options);
}

// ---- Instance identity -------------------------------------------------------

std::string instanceMetadataURL() {
#ifdef OLVENRAY_TEST_HOOKS
  // Tests never reach the real service: without the setting nothing is.
  const char* url = std::getenv("OLVENRAY_TEST_IMDS_URL");
  return url ? url : "";
#else
  return "http://169.254.169.254";
#endif
}

base::Result<ec2Attestation> attestEC2(const base::ContextPtr& ctx, const base::HttpClient& metadata,
                                       const std::string& base_url) {
  // Test builds without the address stop here.
  if (base_url.empty()) return base::NewError("instance metadata service address is not set");
  // IMDSv2 session token with a 60-second lifetime, used only for the two reads below.
  auto token = Metadata(ctx, metadata, "PUT", base_url + "/latest/api/token",
                        {{"X-aws-ec2-metadata-token-ttl-seconds", "60"}}, kTokenLimit);
  if (!token.ok()) return token.error();
  if (token->status != 200) return base::NewError("IMDSv2 token unavailable");

  ec2Attestation att;
  // The token body is sent back exactly as returned, without trimming.
  const base::Headers auth = {{"X-aws-ec2-metadata-token", token->body}};
  // Document first, then signature; any answer other than 200 ends the attestation.
  for (auto [leaf, out] : {std::pair{"document", &att.Document}, std::pair{"signature", &att.Signature}}) {
    auto resp = Metadata(ctx, metadata, "GET", base_url + "/latest/dynamic/instance-identity/" + leaf, auth,
                         kIdentityLimit);
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) return base::NewError("AWS signed identity unavailable");
    *out = resp->body;
  }

  // Parsed only to read the identity; att.Document keeps the served bytes unchanged.
  auto doc = base::json::ParsePrefix(att.Document);
  if (!doc.ok()) return base::WrapPrefix("invalid instance identity document", doc.error());
  std::string account, region;
  // Each of instanceId, accountId and region must be a string when present; the target then
  // becomes "ec2:" plus the instance id, e.g. "ec2:i-0abc".
  if (!doc->is_null() &&
      (!doc->is_object() || !base::json::GetString(*doc, "instanceId", att.InstanceID) ||
       !base::json::GetString(*doc, "accountId", account) || !base::json::GetString(*doc, "region", region))) {
    return base::NewError("invalid instance identity document: unexpected JSON type");
  }
  att.Identity.TargetRef = "ec2:" + att.InstanceID;
  att.Identity.AccountID = account;
  att.Identity.Region = region;
  return att;
}

// ---- Capability report -------------------------------------------------------

cloudProbeSources defaultCloudProbeSources() {
  cloudProbeSources s;
  s.facts = [] { return agent::ProbeFacts(); };
  s.docker_runtimes = [](const base::ContextPtr& ctx) -> base::Result<std::string> {
    auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, kDockerInfoTimeout);
    base::ProcessSpec cmd;
    cmd.path = dockerProgram();
    cmd.args = {"info", "--format", "{{json .Runtimes}}"};
    base::RunOptions opts;
    opts.stdout_limit = kDockerInfoLimit;
    opts.stderr_limit = 4096;
    auto res = base::RunProcess(run_ctx, cmd, opts);
    // Cancelled right after the run so the timer is released before any return.
    cancel();
    if (!res.ok()) return res.error();
    if (res->exit_code != 0) return base::NewError("docker info: exit status " + std::to_string(res->exit_code));
    return res->out;
  };
  return s;
}

Value cloudFacts(const base::ContextPtr& ctx, const cloudProbeSources& sources) {
  Value facts = sources.facts();
  facts["agent_protocol_version"] = kProtocolVersion;
  auto runtimes = sources.docker_runtimes(ctx);
  // A plain text search for the quoted name in docker's output; any docker error only leaves vllm
  // out of the report rather than failing it.
  if (runtimes.ok() && runtimes->find("\"nvidia\"") != std::string::npos) {
    facts["adapter_availability"] = Value::array({Value{{"name", "vllm"}}});
  }
  return facts;
}

base::Error cloudProbe(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& api_url,
                       const cloudVMState& state, const cloudProbeSources& sources) {
  Value body = Value::object();
  body["facts"] = cloudFacts(ctx, sources);
  auto status = cloudJSON(ctx, client, "POST", AgentURL(api_url, state, "/capability-reports"), state.AgentToken,
                          &body, nullptr);
  if (!status.ok()) return status.error();
  if (*status != 202) return base::NewError("cloud capability report returned " + std::to_string(*status));
  return nullptr;
}

// ---- Mode start ----------------------------------------------------------------

base::Error reclaimCloudVM(const base::ContextPtr& ctx, const base::HttpClient& client, const cloudVMOptions& options,
                           cloudVMState& state) {
  // The reset is stored before attesting, so the refused token is off disk even if enrolment then
  // fails.
  if (auto err = resetCloudVMState(options.StatePath, state)) return err;
  auto att = attestEC2(ctx, cloudMetadataClient(), instanceMetadataURL());
  if (!att.ok()) return att.error();
  // Chosen once and reused for every attempt.
  const std::string identity = ChosenIdentity(options.AgentIdentity, *att);
  // Each 204 waits EnrollRetry before the next try; six 204s end with an error, and any status
  // other than 201 or 204 ends at once.
  for (int attempt = 0; attempt < kReclaimAttempts; ++attempt) {
    auto status = Enroll(ctx, client, options.APIURL, *att, identity, state);
    if (!status.ok()) return status.error();
    if (*status == 201) {
      if (auto err = persistCloudVMState(options.StatePath, state)) return err;
      return cloudProbe(ctx, client, options.APIURL, state, options.Sources);
    }
    if (*status != 204) return EnrollmentStatus(*status);
    if (auto err = base::Sleep(ctx, options.Schedule.EnrollRetry)) return err;
  }
  return base::NewError("no issued claim became available");
}

base::Error runCloudVMWith(const base::ContextPtr& ctx, const cloudVMOptions& options) {
  const base::HttpClient client = cloudAPIClient();
  // A claim code takes over the run: after claiming and reporting, the mode returns without
  // serving.
  if (!options.ClaimCode.empty()) return Claim(ctx, client, options);

  auto loaded = loadCloudVMState(options.StatePath);
  if (!loaded.ok()) return loaded.error();
  cloudVMState state = *loaded;

  std::string identity;
  // Loops until enrolment yields an id; unlike reclaim there is no attempt cap, only ctx ending a
  // sleep or a failure. Each round attests again.
  while (state.AgentID.empty()) {
    auto att = attestEC2(ctx, cloudMetadataClient(), instanceMetadataURL());
    if (!att.ok()) return att.error();
    // The identity from the first attestation is kept for later rounds.
    if (identity.empty()) identity = ChosenIdentity(options.AgentIdentity, *att);
    auto status = Enroll(ctx, client, options.APIURL, *att, identity, state);
    if (!status.ok()) return status.error();
    if (*status == 201) {
      if (auto err = persistCloudVMState(options.StatePath, state)) return err;
      if (auto err = cloudProbe(ctx, client, options.APIURL, state, options.Sources)) return err;
      break;
    }
    if (*status != 204) return EnrollmentStatus(*status);
    if (auto err = base::Sleep(ctx, options.Schedule.EnrollRetry)) return err;
  }

  // Probe mode reports and returns; the verification key is required only for serving.
  if (options.Probe) return cloudProbe(ctx, client, options.APIURL, state, options.Sources);
  if (options.VerificationKey.empty()) return base::NewError("configuration verification key is required");
  return serveCloudVM(ctx, client, options, state);
}

base::Error runCloudVM(const std::string& api_url, const std::string& claim_code, const std::string& agent_identity,
                       const std::string& state_path, bool probe, const std::string& verification_key) {
  cloudVMOptions options;
  // Trims the raw flag here; Main only tested a copy with one trailing slash removed.
  options.APIURL = agent::TrimBaseURL(api_url);
  options.ClaimCode = claim_code;
  options.AgentIdentity = agent_identity;
  options.StatePath = state_path;
  options.Probe = probe;
  options.VerificationKey = verification_key;
  return runCloudVMWith(base::Context::Background(), options);
}

}  // namespace deviceagent
