/*
 * Turns one polled request envelope into exactly one completion call back to the service.
 * decodeRequestEnvelope reads the envelope and keeps the inner request body as raw bytes.
 * forwardBudgetedResponse passes that body through the adapter's RequestBudgeter, posts the fitted
 * body to the runtime with ChatCompletion, and hands either the answer or a compatibility_error
 * body to sendFencedResponse. forwardRuntimeResponse skips budgeting and posts the raw body as it
 * is. Both completion senders encode with sorted keys and detach from the caller's cancellation,
 * so a request whose context has ended is still answered.
 */
#include "device-agent/forwarding.h"

#include <chrono>
#include <exception>

#include "agent/api.h"
#include "device-agent/receipts.h"

namespace deviceagent {
namespace {

using base::json::Value;
using Limits = std::map<std::string, int64_t>;

// Time-out of the client copy made for each fenced completion call, which replaces the time-out of
// the request's client.
constexpr std::chrono::seconds kFencedCompletionTimeout{5};

// Message for any refusal code the chain below does not match, including
// compatibility_contract_unavailable.
constexpr const char* kDefaultSentence =
    "This request uses an unsupported client or runtime contract. Review connection compatibility and update the "
    "Device Agent; no content was shortened.";

// Only context_budget_exceeded with limits present uses the figures, and a missing key reads as 0:
// limits {prompt_tokens: 9000} give "require 9000 input tokens; the approved context is 0 total".
std::string RefusalMessage(const std::string& code, const std::optional<Limits>& limits) {
  if (code == "context_budget_exceeded") {
    if (limits) {
      auto figure = [&limits](const char* key) {
        auto it = limits->find(key);
        return std::to_string(it == limits->end() ? 0 : it->second);
      };
      return "Client instructions, messages and tools require " + figure("prompt_tokens") +
             " input tokens; the approved context is " + figure("context_limit") +
             " total. Review a larger qualified plan in Olvenray. No content was shortened.";
    }
    return "Instructions, messages and tools fill the approved context. Reduce the input or review a larger model "
           "plan; no content was shortened.";
  }
  if (code == "request_budget_exceeded") {
    return "Requested output exceeds the response ceiling or remaining context. Reduce max_tokens or explicitly "
           "enable adaptive response budgeting.";
  }
  if (code == "token_count_unavailable") {
    return "The runtime tokenizer could not verify this request. Check the Device Agent and approved runtime before "
           "retrying.";
  }
  if (code == "runtime_response_unavailable") {
    return "The local runtime did not return a usable response. Review device status in Olvenray.";
  }
  return kDefaultSentence;
}

// Absent limits become JSON null rather than an empty object, so the error body always has a
// limits member.
Value LimitsValue(const std::optional<Limits>& limits) {
  if (!limits) return Value();
  Value v = Value::object();
  for (const auto& [k, n] : *limits) v[k] = n;
  return v;
}

// Completion bodies are written with sorted keys and every number through
// double precision, as the service decodes them.
base::Result<std::string> Encode(const Value& body) {
  auto text = base::json::Canonical(body);
  if (!text) return base::WrapPrefix("could not encode request completion", text.error());
  return text;
}

base::Error Refuse(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& response_url,
                   const std::string& token,
                   const requestEnvelope& envelope, const std::string& code,
                   const std::optional<Limits>& limits = std::nullopt) {
  const Value body = compatibilityErrorBody(code, limits);
  // Only an unusable runtime answer leaves the request open for the
  // service; every other refusal is final.
  const bool terminated = code != "runtime_response_unavailable";
  // Every refusal is status 422 and goes through the fenced sender, so an envelope without a
  // generation gets the unfenced form.
  return sendFencedResponse(ctx, client, response_url, token, 422, body, terminated, envelope);
}

// True when GetString reports failure for key; otherwise the text is stored in out.
bool ShapeError(const Value& v, const char* key, std::string& out) { return !base::json::GetString(v, key, out); }

// The runtime's HTTP status, which is passed on unchanged, and its decoded JSON object.
struct RuntimeAnswer {
  int status = 0;
  Value object;
};

// POSTs body to the runtime's chat completions. Any status counts as an
// answer as long as the body is a JSON object; none when the runtime cannot
// be reached or the body is no object (one cut at the limit fails to
// decode).
std::optional<RuntimeAnswer> ChatCompletion(const base::ContextPtr& ctx, const base::HttpClient& client,
                                            const std::string& runtime_url, const std::string& body) {
  base::HttpRequest call;
  call.method = "POST";
  call.url = runtime_url + kChatCompletionsPath;
  call.headers.emplace_back("Content-Type", "application/json");
  call.body = body;
  auto answer = client.DoJSON(ctx, call, base::kAnyStatus, kRuntimeAnswerLimit);
  if (!answer.ok() || !answer->value) return std::nullopt;
  auto& decoded = *answer->value;
  if (!decoded.ok() || !decoded->is_object()) return std::nullopt;
  return RuntimeAnswer{answer->head.status, std::move(*decoded)};
}

}  // namespace

// Checks the id before it is put into a completion URL. "req_7-A" passes, while "", "a/b", "a b"
// or a 129-character id fail. The check works byte by byte, so any non-ASCII byte fails too.
bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<requestEnvelope> decodeRequestEnvelope(std::string_view text) {
  return decodeRequestEnvelope(base::json::ParsePrefix(text), text);
}

base::Result<requestEnvelope> decodeRequestEnvelope(const base::Result<base::json::Value>& decoded,
                                                    std::string_view text) {
  if (!decoded.ok()) return base::WrapPrefix("invalid request envelope", decoded.error());
  requestEnvelope envelope;
  const Value& v = *decoded;
  // A null envelope gives all-empty fields and no error, and its empty ID is one that
  // validRequestID rejects.
  if (v.is_null()) return envelope;
  if (!v.is_object()) return base::NewError("invalid request envelope: not a JSON object");
  if (ShapeError(v, "generation", envelope.Generation) || ShapeError(v, "deadline", envelope.Deadline) ||
      ShapeError(v, "id", envelope.ID)) {
    return base::NewError("invalid request envelope: a member is not text");
  }
  auto payload = v.find("payload");
  // A missing or null payload still gives a valid envelope, with empty Payload fields.
  if (payload == v.end() || payload->is_null()) return envelope;
  if (!payload->is_object()) return base::NewError("invalid request envelope: payload is not a JSON object");
  if (ShapeError(*payload, "budget_policy", envelope.Payload.BudgetPolicy) ||
      ShapeError(*payload, "path", envelope.Payload.Path)) {
    return base::NewError("invalid request envelope: a payload member is not text");
  }
  // The request body itself is kept as the very bytes the service sent.
  if (payload->contains("payload")) {
    auto outer = base::json::RawMember(text, "payload");
    auto inner = outer ? base::json::RawMember(*outer, "payload") : std::nullopt;
    if (inner) envelope.Payload.Payload = std::string(*inner);
  }
  return envelope;
}

base::json::Value compatibilityErrorBody(const std::string& code, const std::optional<Limits>& limits) {
  Value error = Value::object();
  error["type"] = "compatibility_error";
  error["code"] = code;
  error["message"] = RefusalMessage(code, limits);
  error["limits"] = LimitsValue(limits);
  Value body = Value::object();
  body["error"] = std::move(error);
  return body;
}

base::Error forwardBudgetedResponse(const base::HttpClient& client, adapters::RuntimeAdapter* adapter,
                                    const std::string& response_url, const std::string& token,
                                    const requestEnvelope& envelope, const base::ContextPtr& request_ctx) {
  const base::ContextPtr& ctx = request_ctx;
  const std::string policy = envelope.Payload.BudgetPolicy.empty() ? "strict" : envelope.Payload.BudgetPolicy;
  // The budgeter is looked up on the adapter itself. With no adapter, no budgeter, or a path other
  // than /v1/chat/completions, the request gets a final compatibility_contract_unavailable
  // refusal.
  auto* budgeter = adapter ? adapters::Find<adapters::RequestBudgeter>(adapter) : nullptr;
  if (budgeter == nullptr || envelope.Payload.Path != kChatCompletionsPath) {
    return Refuse(ctx, client, response_url, token, envelope, "compatibility_contract_unavailable");
  }

  // The budgeter's own calls run on the request's context, so they end when
  // the request is cancelled or times out.
  auto budget = budgeter->Budget(ctx, client, envelope.Payload.Payload, policy);
  if (!budget.ok()) {
    // A BudgetError carries its own code and limits into the refusal, such as
    // context_budget_exceeded with prompt_tokens and context_limit. Any other budgeter failure
    // becomes compatibility_contract_unavailable.
    if (const adapters::BudgetError* refusal = adapters::AsBudgetError(budget.error())) {
      return Refuse(ctx, client, response_url, token, envelope, refusal->Code, refusal->Limits);
    }
    return Refuse(ctx, client, response_url, token, envelope, "compatibility_contract_unavailable");
  }

  auto answer = ChatCompletion(ctx, client, adapter->Endpoint(), budget->body);
  // This refusal is the only one sent with terminated false.
  if (!answer) return Refuse(ctx, client, response_url, token, envelope, "runtime_response_unavailable");
  Value& object = answer->object;
  // The answer is observed before the budget member is added, so the observer sees the object the
  // runtime returned.
  observeRuntimeResponse(envelope.ID, answer->status, object);
  // Empty budget limits are written as null rather than {}, and a member of that name from the
  // runtime is overwritten.
  object["_olvenray_budget"] = budget->limits.empty() ? Value() : LimitsValue(budget->limits);
  // The runtime's own status, even 4xx or 5xx, goes to the service, and this completion is always
  // terminated.
  return sendFencedResponse(ctx, client, response_url, token, answer->status, object, true, envelope);
}

base::json::Value runtimeFailureBody() {
  Value body = Value::object();
  body["error"] = Value{{"message", "local runtime request failed"}};
  return body;
}

base::Error forwardRuntimeResponse(const base::ContextPtr& ctx, const base::HttpClient& client,
                                   const std::string& runtime_url, const std::string& response_url,
                                   const std::string& token, const requestEnvelope& envelope,
                                   bool follow_redirects) {
  // A null ctx is replaced by the background context, so both calls still have a context to run
  // on.
  const base::ContextPtr run_ctx = ctx ? ctx : base::Context::Background();
  auto answer = ChatCompletion(run_ctx, client, runtime_url, envelope.Payload.Payload);
  if (!answer) {
    // The envelope's generation, path and policy play no part here. A failed runtime call becomes
    // a 502 with the generic failure body.
    return sendRuntimeResponse(run_ctx, client, response_url, token, 502, runtimeFailureBody(), follow_redirects);
  }
  return sendRuntimeResponse(run_ctx, client, response_url, token, answer->status, answer->object, follow_redirects);
}

base::Error sendFencedResponse(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& url,
                               const std::string& token, int status, const base::json::Value& payload,
                               bool terminated, const requestEnvelope& envelope) {
  // With no generation the unfenced body is sent through client itself. It then has the client's
  // own time-out rather than the 5-second copy, and it follows no redirects.
  if (envelope.Generation.empty()) return sendRuntimeResponse(ctx, client, url, token, status, payload);
  Value body = Value::object();
  body["generation"] = envelope.Generation;
  body["payload"] = payload;
  body["status_code"] = status;
  body["terminated"] = terminated;
  auto encoded = Encode(body);
  if (!encoded.ok()) return encoded.error();
  // Not ended with the request's context: a cancelled or timed-out request
  // is still completed.
  const base::HttpClient completion = client.Copy(kFencedCompletionTimeout);
  // The answer is not read.
  auto resp =
      agent::DeviceCall(base::Context::WithoutCancel(ctx), completion, "POST", url, token, *encoded, 0, 0);
  if (!resp.ok()) return resp.error();
  // Only 204 counts, so a 200 is still reported as not acknowledged.
  if (resp->head.status != 204) return base::NewError("request completion was not acknowledged");
  return nullptr;
}

base::Error sendRuntimeResponse(const base::ContextPtr& ctx, const base::HttpClient& client, const std::string& url,
                                const std::string& token, int status, const base::json::Value& payload,
                                bool follow_redirects) {
  Value body = Value::object();
  body["payload"] = payload;
  body["status_code"] = status;
  auto encoded = Encode(body);
  if (!encoded.ok()) return encoded.error();
  // Not ended with the caller's context, as the fenced completion; the
  // answer is not read.
  auto call = follow_redirects ? agent::DeviceCallFollowingRedirects : agent::DeviceCall;
  auto resp = call(base::Context::WithoutCancel(ctx), client, "POST", url, token, *encoded, 0, 0);
  if (!resp.ok()) return resp.error();
  if (resp->head.status != 204) return base::NewError("response callback returned " + resp->head.Line());
  return nullptr;
}

}  // namespace deviceagent
