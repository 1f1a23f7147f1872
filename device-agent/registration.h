#pragma once
// The registration commands' parts that are worth testing on their own.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deviceagent {

// Device setup's standard input: {"claim_code", "display_name"}.
struct deviceSetupInput {
  std::string ClaimCode;
  std::string DisplayName;
};

// At most this many bytes of standard input are read.
constexpr size_t kSetupInputLimit = 4097;

// Decodes the bytes read (already bounded): one JSON object or null with
// only the two keys (any letter case), string or null members, white space
// around it. Fails with "invalid setup input". Fields are not yet trimmed.
base::Result<deviceSetupInput> decodeSetupInput(std::string_view bytes);
// Reads at most kSetupInputLimit bytes of `in`, then decodes them.
base::Result<deviceSetupInput> readSetupInput(std::FILE* in);

// "mac-" + 32 lowercase hex digits from 16 random bytes.
base::Result<std::string> newAgentIdentity();

// The owner's status page for an API URL, or "".
std::string dedicatedHardwareStatusURL(const std::string& api_url);

}  // namespace deviceagent
