#pragma once
// What one accepted inference request becomes: its chat-completions payload
// fitted to the approved budgets by the runtime's budgeter, the call to the
// local runtime, the error body that stands in for an answer whenever the
// request cannot be served, and the completion call that hands either back
// to the service. Every request that reaches forwarding ends in exactly one
// completion call.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace deviceagent {

// One polled request. Unknown members are ignored.
struct requestEnvelope {
  std::string Generation;  // "generation": fence of a qualified request, or ""
  std::string Deadline;    // "deadline": RFC 3339, read only with a generation
  std::string ID;          // "id": the service's request id
  struct {
    std::string BudgetPolicy;  // "budget_policy": "" means "strict"
    std::string Path;          // "path": the runtime API path the client called
    // "payload": the request body exactly as the service sent it (raw JSON
    // text, never re-encoded); empty when absent.
    std::string Payload;
  } Payload;
};

// Decodes the first JSON value of text as an envelope. null is an empty
// envelope; other JSON types, or members of the wrong type, fail.
base::Result<requestEnvelope> decodeRequestEnvelope(std::string_view text);
// The same for a first value already decoded from text (or its decoding
// error); text is that value's bytes, where the request body is taken from.
base::Result<requestEnvelope> decodeRequestEnvelope(const base::Result<base::json::Value>& decoded,
                                                    std::string_view text);

// A request id may go into a URL only when it is 1 to 128 characters of
// A-Z, a-z, 0-9, "_" and "-".
bool validRequestID(std::string_view id);

// The only runtime path served.
inline constexpr const char* kChatCompletionsPath = "/v1/chat/completions";
// At most this much of a runtime's answer is read.
inline constexpr size_t kRuntimeAnswerLimit = 4194304;

// {"error":{"code","limits","message","type":"compatibility_error"}}; limits
// null when absent.
base::json::Value compatibilityErrorBody(const std::string& code,
                                         const std::optional<std::map<std::string, int64_t>>& limits);

// Budgets, forwards and completes one request. client is the request's
// client (its time-out is the request's); adapter may be null; ctx is the
// request's context: the budget's calls and the runtime call end with it,
// the completion call does not. The result is the completion call's error;
// what happened at the runtime is the content of the completion, never an
// error here.
base::Error forwardBudgetedResponse(const base::HttpClient& client, adapters::RuntimeAdapter* adapter,
                                    const std::string& response_url, const std::string& token,
                                    const requestEnvelope& envelope, const base::ContextPtr& ctx);

// The unbudgeted forwarding of the legacy relay and the cloud-VM mode: the
// envelope's inner payload, byte for byte, to runtime_url +
// "/v1/chat/completions" (whatever the envelope's path and policy say), and
// the runtime's status and JSON object posted to response_url through
// sendRuntimeResponse; 502 with runtimeFailureBody() when the runtime cannot
// be reached or its answer is no JSON object within 4 MiB. ctx bounds the
// runtime call only. The result is the completion call's error.
// follow_redirects: the completion call follows client's redirects too.
base::Error forwardRuntimeResponse(const base::ContextPtr& ctx, const base::HttpClient& client,
                                   const std::string& runtime_url, const std::string& response_url,
                                   const std::string& token, const requestEnvelope& envelope,
                                   bool follow_redirects = false);

// {"error":{"message":"local runtime request failed"}}
base::json::Value runtimeFailureBody();

// The completion call: the fenced body {"generation","payload","status_code",
// "terminated"} through a 5 s copy of client when the envelope has a
// generation, else sendRuntimeResponse. 204 is success, anything else
// "request completion was not acknowledged". It runs on ctx's clock but does
// not end with ctx.
base::Error sendFencedResponse(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& url,
                               const std::string& token, int status, const base::json::Value& payload,
                               bool terminated, const requestEnvelope& envelope);

// The unfenced completion call {"payload","status_code"}, through client as
// given (its time-out applies); url is used exactly as given. 204 is
// success, anything else "response callback returned <status line>". It
// follows no redirect unless follow_redirects is set and client follows them.
// It runs on ctx's clock but does not end with ctx.
base::Error sendRuntimeResponse(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& url,
                                const std::string& token, int status, const base::json::Value& payload,
                                bool follow_redirects = false);

}  // namespace deviceagent
