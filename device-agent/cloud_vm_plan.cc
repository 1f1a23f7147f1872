// Signed cloud plans: what the service tells the VM to run, proven before
// anything acts on it.
#include "base/crypto.h"
#include "device-agent/cloud_vm.h"

namespace deviceagent {
namespace {

using base::json::Value;

// A session's stop_at may lie at most 90 minutes past the verification time. A plan whose stop
// time is further ahead counts as not current and is rejected.
constexpr std::chrono::minutes kMaxSessionAhead{90};

base::Error ContractError(const std::string& what) { return base::NewError("invalid cloud plan contract: " + what); }

// Names the offending key in quotes under the shared "invalid cloud plan contract" prefix.
base::Error TypeError(const std::string& key) { return ContractError("unexpected JSON type for " + base::Quote(key)); }

// The object at key: nullptr for a missing key or null, an error for
// another type.
base::Result<const Value*> ObjectMemberOrNull(const Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return static_cast<const Value*>(nullptr);
  if (!it->is_object()) return TypeError(key);
  return &*it;
}

// Reads each listed key into its string in the given order. It stops at the first key GetString
// refuses and returns a type error naming that key, so fields after it are left untouched.
base::Error Strings(const Value& v, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [key, out] : fields) {
    if (!base::json::GetString(v, key, *out)) return TypeError(key);
  }
  return nullptr;
}

// id and generation must pass GetString and GetInt. stop_at is optional: missing or null leaves
// s.StopAt unset, and verifyCloudContract then treats the session as not current.
base::Error DecodeSession(const Value& v, cloudVMSession& s) {
  if (auto err = Strings(v, {{"id", &s.ID}})) return err;
  if (!base::json::GetInt(v, "generation", s.Generation)) return TypeError("generation");
  auto it = v.find("stop_at");
  if (it == v.end() || it->is_null()) return nullptr;
  if (!it->is_string()) return TypeError("stop_at");
  auto t = base::ParseRFC3339(it->get<std::string>());
  // A string that is not RFC 3339 is a contract error, not a type error.
  if (!t) return ContractError("stop_at is not an RFC 3339 time");
  s.StopAt = *t;
  return nullptr;
}

// The six top-level strings are read first. model_source and runtime_settings are optional
// objects: missing or null leaves their fields at their defaults, but a present runtime_settings
// must carry all four of its members.
base::Error DecodeInputs(const Value& v, cloudVMInputs& in) {
  if (auto err = Strings(v, {{"target_ref", &in.TargetRef},
                             {"target_kind", &in.TargetKind},
                             {"aws_account_id", &in.AWSAccountID},
                             {"region", &in.Region},
                             {"model_id", &in.ModelID},
                             {"runtime_image", &in.RuntimeImage}})) {
    return err;
  }
  auto source = ObjectMemberOrNull(v, "model_source");
  if (!source.ok()) return source.error();
  if (*source != nullptr) {
    if (auto err = Strings(**source, {{"repository", &in.ModelSource.Repository},
                                      {"revision", &in.ModelSource.Revision}})) {
      return err;
    }
  }
  auto settings = ObjectMemberOrNull(v, "runtime_settings");
  if (!settings.ok()) return settings.error();
  if (*settings != nullptr) {
    const Value& rs = **settings;
    if (!base::json::GetInt(rs, "max_model_len", in.RuntimeSettings.MaxModelLen)) return TypeError("max_model_len");
    if (!base::json::GetDouble(rs, "gpu_memory_utilization", in.RuntimeSettings.GPUMemoryUtilization)) {
      return TypeError("gpu_memory_utilization");
    }
    if (auto err = Strings(rs, {{"quantization", &in.RuntimeSettings.Quantization},
                                {"tool_call_parser", &in.RuntimeSettings.ToolCallParser}})) {
      return err;
    }
  }
  return nullptr;
}

}  // namespace

// A JSON null answer yields a plan with three empty strings. verifyCloudContract turns it away,
// because a SHA-256 hex digest never equals an empty contract_hash.
base::Result<signedCloudPlan> decodeSignedCloudPlan(const Value& v) {
  signedCloudPlan plan;
  if (v.is_null()) return plan;
  if (!v.is_object()) return base::NewError("invalid signed cloud plan answer: not a JSON object");
  if (!base::json::GetString(v, "contract", plan.Contract) ||
      !base::json::GetString(v, "contract_hash", plan.ContractHash) ||
      !base::json::GetString(v, "signature", plan.Signature)) {
    return base::NewError("invalid signed cloud plan answer: unexpected JSON type");
  }
  return plan;
}

// ParseExact parses the signed text itself. A null document gives an empty contract, which
// verification rejects at the latest because its target kind is not gpu_vm.
base::Result<cloudVMContract> decodeCloudVMContract(std::string_view text) {
  auto doc = base::json::ParseExact(text);
  if (!doc.ok()) return base::WrapPrefix("invalid cloud plan contract", doc.error());
  cloudVMContract c;
  const Value& v = *doc;
  if (v.is_null()) return c;
  if (!v.is_object()) return ContractError("not a JSON object");
  if (auto err = Strings(v, {{"claim_id", &c.ClaimID},
                             {"job_id", &c.JobID},
                             {"plan_id", &c.PlanID},
                             {"plan_digest", &c.PlanDigest}})) {
    return err;
  }
  auto session = ObjectMemberOrNull(v, "session");
  if (!session.ok()) return session.error();
  if (*session != nullptr) {
    if (auto err = DecodeSession(**session, c.Session)) return err;
  }
  auto inputs = ObjectMemberOrNull(v, "inputs");
  if (!inputs.ok()) return inputs.error();
  if (*inputs != nullptr) {
    if (auto err = DecodeInputs(**inputs, c.Inputs)) return err;
  }
  return c;
}

// Checks run in this order: key, then hash and signature, then decoding, then binding to this VM,
// then immutable identity, then the session window. No field of the contract is trusted before the
// signature passes. now is a parameter so a caller can fix the clock.
base::Result<cloudVMContract> verifyCloudContract(const std::string& contract, const std::string& contract_hash,
                                                  const std::string& signature, const cloudVMState& state,
                                                  const std::string& verification_key, base::SysTime now) {
  auto key = base::Base64Decode(verification_key);
  // The key must decode to exactly 32 bytes, the Ed25519 public key size.
  if (!key || key->size() != 32) return base::NewError("invalid configuration verification key");

  // The signed message is the hash text, which must name these very bytes.
  const base::Error forged = base::NewError("invalid signed cloud plan");
  // All three signature checks return the same error.
  auto sig = base::Base64Decode(signature);
  if (!sig) return forged;
  // The hash is computed over the contract bytes as received, before parsing, and compared as an
  // exact string. An uppercase hex hash therefore fails even when it names the same digest.
  if (base::Sha256Hex(contract) != contract_hash) return forged;
  if (!base::Ed25519Verify(*key, contract_hash, *sig)) return forged;

  auto decoded = decodeCloudVMContract(contract);
  if (!decoded.ok()) return decoded.error();
  const cloudVMContract& c = *decoded;

  // Binds the plan to the agent, target, account and region stored in this VM's state, so a
  // validly signed plan for another claim is refused.
  if (c.ClaimID != state.AgentID || c.Inputs.TargetRef != state.TargetRef ||
      c.Inputs.AWSAccountID != state.AccountID || c.Inputs.Region != state.Region ||
      c.Inputs.TargetKind != "gpu_vm") {
    return base::NewError("cloud plan does not match this claimed VM");
  }
  // The digest must be 64 lowercase hex characters and the model revision 40. A revision such as
  // "main" fails here.
  if (!base::IsLowerHex(c.PlanDigest, 64) || !base::IsLowerHex(c.Inputs.ModelSource.Revision, 40)) {
    return base::NewError("cloud plan lacks immutable identity");
  }

  // Example: at 12:00, a stop_at of 13:30 is accepted. 13:31 is rejected, and so is 12:00, because
  // the stop must lie strictly after now.
  const base::Timestamp at = base::Timestamp::Of(now);
  const base::Timestamp latest =
      at.Plus(std::chrono::duration_cast<std::chrono::seconds>(kMaxSessionAhead));
  const cloudVMSession& s = c.Session;
  const bool current = !s.ID.empty() && s.Generation > 0 && s.StopAt && *s.StopAt > at && *s.StopAt <= latest;
  // Example with stored generation 3 and session "a": generation 4 is accepted with any id;
  // generation 3 is accepted only with id "a"; generation 2 is rejected. An empty stored session
  // id accepts any id at the same generation.
  const bool not_older = state.Generation < s.Generation ||
                         (state.Generation == s.Generation && (state.SessionID.empty() || state.SessionID == s.ID));
  if (!current || !not_older) return base::NewError("cloud session expired or superseded");
  return decoded;
}

base::Result<cloudVMContract> verifyCloudContract(const std::string& contract, const std::string& contract_hash,
                                                  const std::string& signature, const cloudVMState& state,
                                                  const std::string& verification_key) {
  // Uses the system clock's current time.
  return verifyCloudContract(contract, contract_hash, signature, state, verification_key,
                             std::chrono::system_clock::now());
}

}  // namespace deviceagent
