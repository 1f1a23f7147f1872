#pragma once
// Content-free receipts of served runtime answers: with the flag
// "diagnostic-runtime-receipts" one log line per answer holds digests of the
// request id, the completion id and the tool calls, a count and the status,
// so an operator can tie them together without any text of either side.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace deviceagent {

struct runtimeReceipt {
  std::string Request;     // "request_sha256"
  std::string Completion;  // "completion_sha256"
  std::string Tools;       // "tool_calls_sha256"
  int64_t Count = 0;       // "tool_count"
  int Status = 0;          // "status"
};

// Set once at start from the flag; off by default.
void setRuntimeReceipts(bool enabled);

// SHA-256 of the text's bytes, 64 lowercase hex digits.
std::string identityHash(const std::string& text);

// The receipt of a chat-completions answer, or nullopt when the answer does
// not meet the receipt's rules (id, choices, unique non-empty tool-call ids
// and function names, status 100-599).
std::optional<runtimeReceipt> makeRuntimeReceipt(const std::string& request_id, int status,
                                                 const base::json::Value& answer);
// {"request_sha256",...,"status"} in this order.
base::Result<std::string> encodeRuntimeReceipt(const runtimeReceipt& receipt);

// Logs "runtime_response_receipt <json>" when receipts are on and one can be
// made; never fails.
void observeRuntimeResponse(const std::string& request_id, int status, const base::json::Value& answer);

}  // namespace deviceagent
