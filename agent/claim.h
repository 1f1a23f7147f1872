#pragma once
// Device claim: a claim code becomes the device identity in state.json,
// followed by the first capability report.
#include <string>

#include "agent/api.h"
#include "agent/capability.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace agent {

// Posts the claim (never following a redirect: the body carries the claim
// code), saves the state, then submits the capability report with the
// caller's client. A failed report returns its error; the state file stays.
base::Result<State> Claim(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& base_url,
                          const std::string& claim_code, const std::string& display_name,
                          const std::string& agent_identity, const std::string& state_path);
// Claim with the report step given.
base::Result<State> claimWith(const base::ContextPtr& ctx, const base::HttpClient& client,
                              const std::string& base_url, const std::string& claim_code,
                              const std::string& display_name, const std::string& agent_identity,
                              const std::string& state_path, const ResubmitFunc& report);

}  // namespace agent
