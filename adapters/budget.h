#pragma once
// Request budgets: a chat-completions request is checked against the
// approved contract (known fields only, the served model, text content) and
// its output is fitted into the approved context, the prompt being counted by
// the running server itself. Nothing is kept between requests.
//
// Every refusal is a BudgetError; its code is one of:
//   "compatibility_contract_unavailable" context below 256 or unknown policy
//   "invalid_request_contract"   body too large, not an object, bad shapes
//   "unsupported_request_field"  a key outside the accepted sets
//   "unsupported_content"        message content that is not text
//   "invalid_output_limit"       both output keys, or one not in 1..2^31-1
//   "model_contract_mismatch"    "model" is not the served model
//   "token_count_unavailable"    unhealthy runtime or no count
//   "context_budget_exceeded"    the prompt fills the context (with limits)
//   "request_budget_exceeded"    "strict" and the output asked cannot be
//                                granted in full (with limits)
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace adapters {

// Largest request body accepted, in bytes (exactly this much is accepted).
inline constexpr size_t kBudgetBodyLimit = 1048576;
// Smallest approved context a budget works with.
inline constexpr int64_t kBudgetMinContext = 256;
// Largest output cap granted without an explicit output key.
inline constexpr int64_t kBudgetOutputCeiling = 4096;

// The running runtime a budget counts against.
struct BudgetTarget {
  std::string Endpoint;      // loopback base URL, "http://127.0.0.1:<port>"
  std::string Model;         // the model name the runtime was prepared with
  int64_t ContextLimit = 0;  // the approved context in tokens
  // The qualified output ceiling; replaces the default cap (vLLM budget only).
  std::optional<int64_t> QualifiedOutput;
};

// The budget of a managed llama-server: "token_count_unavailable" unless the
// runtime's own health check passed (`healthy`), else budgetCounted with the
// prompt counted by the server's /props, /apply-template and /tokenize. ctx
// is the request's context: the counting calls end with it.
base::Result<BudgetResult> BudgetLlamaRequest(const base::ContextPtr& ctx, const base::HttpClient& client,
                                              bool healthy, const BudgetTarget& target, const std::string& body,
                                              const std::string& policy);

// The same rule for a supervised vLLM runtime: the qualified output ceiling,
// when set, must lie in 1..context and replaces the cap; the prompt is
// counted by one call of vLLM's /tokenize.
base::Result<BudgetResult> BudgetVLLMRequest(const base::ContextPtr& ctx, const base::HttpClient& client,
                                             bool healthy, const BudgetTarget& target, const std::string& body,
                                             const std::string& policy);

// Counts the prompt tokens of a validated request object.
using TokenCounter = std::function<base::Result<int64_t>(const base::json::Value& request)>;

// The budget rule, independent of the runtime. On success the body to
// forward is the request with "max_completion_tokens" removed, "max_tokens"
// the granted output and "stream" false, written compactly with sorted keys
// and every number as a double; the limits are "context_limit",
// "prompt_tokens", "output_limit" and "adjusted".
base::Result<BudgetResult> budgetCounted(const std::string& model, int64_t context, const std::string& body,
                                         const std::string& policy, const TokenCounter& count,
                                         std::optional<int64_t> output_cap = std::nullopt);

// The shape checks; the decoded request object or a BudgetError.
base::Result<base::json::Value> budgetPayload(std::string_view body);

// The prompt's tokens as the llama-server at endpoint counts them, after
// checking that it serves exactly `context` with one slot. Any failure is
// "token_count_unavailable".
base::Result<int64_t> llamaTokenCount(const base::ContextPtr& ctx, const base::HttpClient& client,
                                      const std::string& endpoint, int64_t context,
                                      const base::json::Value& request);

// The same through vLLM's /tokenize, which reports its context itself.
base::Result<int64_t> vllmTokenCount(const base::ContextPtr& ctx, const base::HttpClient& client,
                                     const std::string& endpoint, int64_t context,
                                     const base::json::Value& request);

// One JSON exchange with a runtime: GET without a request value, POST with
// one; 200 only; one value decoded from at most `limit` answer bytes.
base::Result<base::json::Value> runtimeJSON(const base::ContextPtr& ctx, const base::HttpClient& client,
                                            const std::string& url, const base::json::Value* request,
                                            size_t limit = 4194304);

}  // namespace adapters
