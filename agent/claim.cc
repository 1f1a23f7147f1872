#include "agent/claim.h"

#include "base/http_header.h"
#include "base/json.h"

namespace agent {

base::Result<State> claimWith(const base::ContextPtr& ctx, const base::HttpClient& client,
                              const std::string& base_url, const std::string& claim_code,
                              const std::string& display_name, const std::string& agent_identity,
                              const std::string& state_path, const ResubmitFunc& report) {
  const std::string base = TrimBaseURL(base_url);
  base::json::Value body = base::json::Value::object();
  body["agent_identity"] = agent_identity;
  body["claim_code"] = claim_code;
  body["display_name"] = display_name;
  auto text = base::json::Write(body);
  if (!text) return base::WrapPrefix("encode device claim", text.error());

  // DeviceCall never follows a redirect, so the claim code is not replayed
  // to wherever one points. The answer has no size limit of its own:
  // DeviceCall bounds it.
  auto resp = DeviceCall(ctx, client, "POST", base + "/claims/complete", "", *text, 201, 0);
  if (!resp) return resp.error();
  if (resp->head.status != 201) return base::NewError("device claim returned " + resp->head.Line());

  auto& answer = *resp->value;
  if (!answer) return answer.error();
  State state;
  if (!answer->is_null()) {
    if (!answer->is_object() || !base::json::GetString(*answer, "device_id", state.DeviceID) ||
        !base::json::GetString(*answer, "agent_token", state.AgentToken)) {
      return base::NewError("invalid device claim response");
    }
  }
  // The device id goes unescaped into every bearer-token path, and every
  // later call sends the token in a header, where a line break or another
  // control character cannot go.
  if (state.DeviceID.empty() || state.AgentToken.empty() || !ValidDeviceID(state.DeviceID) ||
      !base::ValidHeaderValue(state.AgentToken)) {
    return base::NewError("device claim response omitted device authority");
  }

  if (auto err = saveState(state_path, state)) return err;
  if (auto err = report(ctx, DeviceClient{client, base, state.DeviceID, state.AgentToken})) return err;
  return state;
}

base::Result<State> Claim(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& base_url,
                          const std::string& claim_code, const std::string& display_name,
                          const std::string& agent_identity, const std::string& state_path) {
  return claimWith(ctx, client, base_url, claim_code, display_name, agent_identity, state_path,
                   SubmitCapabilityProbe);
}

}  // namespace agent
