/*
 * Checks a chat-completions body against the approved contract and fits its output into the
 * approved context. budgetPayload decodes the body and checks its shape. budgetCounted then checks
 * the context, the policy and the model name, picks the output cap and the output asked for, gets
 * the prompt's tokens from the counter it is given, and rewrites the body with the granted
 * "max_tokens". The two entry points refuse an unhealthy runtime and otherwise hand budgetCounted
 * a counter that asks the server: three runtimeJSON exchanges for llama-server, one for vLLM, each
 * through a client copy made with a five-second timeout.
 */
#include "adapters/budget.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace adapters {
namespace {

using base::json::Value;

// A key outside this set is refused as "unsupported_request_field" even when its value is null,
// because the key check only looks at names.
constexpr std::array<std::string_view, 13> kRequestKeys = {
    "model",  "messages",    "tools", "tool_choice",       "max_tokens",       "max_completion_tokens", "stream",
    "temperature", "top_p", "stop",  "frequency_penalty", "presence_penalty", "seed"};
constexpr std::array<std::string_view, 5> kMessageKeys = {"role", "content", "tool_calls", "tool_call_id", "name"};
constexpr std::array<std::string_view, 4> kRoles = {"system", "user", "assistant", "tool"};

// Passed to client.Copy by both counters, so a count is bounded by this and not by the caller
// client's own setting.
constexpr std::chrono::seconds kCountExchangeTimeout{5};
// vLLM's answer is read from at most 1 MiB, below runtimeJSON's default of 4194304 bytes.
constexpr size_t kVLLMTokenizeLimit = 1048576;

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

base::Error Refuse(const char* code) { return NewBudgetError(code); }

bool Present(const Value& obj, const char* key) { return obj.find(key) != obj.end(); }

// An output key's value as a whole number from 1 to 2^31-1. Numbers are
// read as doubles, so 100.0 and 1e2 both count as 100.
std::optional<int64_t> OutputValue(const Value& v) {
  // Booleans and strings are refused here, so "100" is not a count.
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // The negated form also refuses NaN, since every comparison with NaN is false; 0, 2.5 and
  // 2147483648 all fail.
  if (!(d >= 1 && d <= 2147483647.0) || d != std::trunc(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// An integer member as a decoder into a fixed-width integer reads it:
// missing or null is 0, anything but an integer that fits fails.
bool IntMember(const Value& obj, const char* key, int64_t& out) {
  out = 0;
  // A null object reads as 0 and succeeds; when /props has no "default_generation_settings", n_ctx
  // stays 0 and the context comparison then refuses it.
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  return base::json::GetInt(obj, key, out);
}

}  // namespace

base::Result<base::json::Value> runtimeJSON(const base::ContextPtr& ctx, const base::HttpClient& client,
                                            const std::string& url, const base::json::Value* request,
                                            size_t limit) {
  base::HttpRequest req;
  // Every exchange carries a JSON content type, even a GET with no body.
  req.method = request ? "POST" : "GET";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (request) {
    auto body = base::json::Canonical(*request);
    if (!body) return body.error();
    req.body = std::move(*body);
  }
  auto resp = client.DoJSON(ctx, req, 200, limit);
  if (!resp.ok()) return resp.error();
  // Any status but 200 is reported as "token_count_unavailable", not as a transport error.
  if (resp->head.status != 200) return Refuse("token_count_unavailable");
  // A value the limit cuts is unfinished, which fails here.
  return std::move(*resp->value);
}

base::Result<int64_t> llamaTokenCount(const base::ContextPtr& ctx, const base::HttpClient& client,
                                      const std::string& endpoint, int64_t context,
                                      const base::json::Value& request) {
  // All three exchanges share this copy.
  const base::HttpClient counting = client.Copy(kCountExchangeTimeout);
  // The count is only meaningful from the server that will answer: the
  // approved context with a single slot.
  auto props = runtimeJSON(ctx, counting, endpoint + "/props", nullptr);
  if (!props.ok()) return Refuse("token_count_unavailable");
  int64_t n_ctx = 0, slots = 0;
  Value settings;
  if (props->is_object() && props->contains("default_generation_settings")) {
    settings = (*props)["default_generation_settings"];
  }
  // For example, with context 8192, props reporting n_ctx 8192 and total_slots 1 pass; total_slots
  // 2, or n_ctx 4096, are refused.
  if (!IntMember(settings, "n_ctx", n_ctx) || !IntMember(*props, "total_slots", slots) || n_ctx != context ||
      slots != 1) {
    return Refuse("token_count_unavailable");
  }

  // The request object is sent as it is, so the server applies its own chat template to it.
  auto templated = runtimeJSON(ctx, counting, endpoint + "/apply-template", &request);
  if (!templated.ok() || !templated->is_object()) return Refuse("token_count_unavailable");
  auto prompt = templated->find("prompt");
  if (prompt == templated->end() || !prompt->is_string()) return Refuse("token_count_unavailable");

  Value tokenize = Value::object();
  // The templated prompt is tokenized with special tokens added and parsed, as the server would do
  // for generation.
  tokenize["add_special"] = true;
  tokenize["content"] = *prompt;
  tokenize["parse_special"] = true;
  auto tokens = runtimeJSON(ctx, counting, endpoint + "/tokenize", &tokenize);
  if (!tokens.ok() || !tokens->is_object()) return Refuse("token_count_unavailable");
  auto list = tokens->find("tokens");
  if (list == tokens->end() || !list->is_array()) return Refuse("token_count_unavailable");
  // Each entry must be null or an integer that fits int64; the count is the list length, so [1, 2,
  // null] counts 3.
  for (const Value& t : *list) {
    const bool fits = t.is_null() || (t.is_number_integer() &&
                                      !(t.is_number_unsigned() && t.get<uint64_t>() > uint64_t{INT64_MAX}));
    if (!fits) return Refuse("token_count_unavailable");
  }
  return static_cast<int64_t>(list->size());
}

base::Result<int64_t> vllmTokenCount(const base::ContextPtr& ctx, const base::HttpClient& client,
                                     const std::string& endpoint, int64_t context,
                                     const base::json::Value& request) {
  const base::HttpClient counting = client.Copy(kCountExchangeTimeout);
  Value ask = Value::object();
  ask["add_generation_prompt"] = true;
  // A missing "messages" or "model" is sent as null; only "tools" is left out when absent.
  ask["messages"] = request.contains("messages") ? request["messages"] : Value();
  ask["model"] = request.contains("model") ? request["model"] : Value();
  if (request.contains("tools")) ask["tools"] = request["tools"];
  auto answer = runtimeJSON(ctx, counting, endpoint + "/tokenize", &ask, kVLLMTokenizeLimit);
  int64_t count = 0, max_model_len = 0;
  // A negative count or a max_model_len that differs from the approved context is refused, so a
  // server started with another context cannot count.
  if (!answer.ok() || !IntMember(*answer, "count", count) || !IntMember(*answer, "max_model_len", max_model_len) ||
      count < 0 || max_model_len != context) {
    return Refuse("token_count_unavailable");
  }
  return count;
}

base::Result<base::json::Value> budgetPayload(std::string_view body) {
  // A body of exactly kBudgetBodyLimit bytes is still accepted.
  if (body.size() > kBudgetBodyLimit) return Refuse("invalid_request_contract");
  auto decoded = base::json::ParseExact(body);
  if (!decoded.ok() || !decoded->is_object()) return Refuse("invalid_request_contract");
  Value& obj = *decoded;
  // Top-level keys are checked before anything else, so an unknown key is reported even when
  // "messages" is also missing.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!OneOf(kRequestKeys, it.key())) return Refuse("unsupported_request_field");
  }
  auto given = [&obj](const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && !it->is_null();
  };
  // A null counts as not given here, but budgetCounted still reads a present null output key and
  // refuses it as "invalid_output_limit".
  if (given("max_tokens") && given("max_completion_tokens")) return Refuse("invalid_output_limit");

  auto messages = obj.find("messages");
  if (messages == obj.end() || !messages->is_array()) return Refuse("invalid_request_contract");
  for (const Value& message : *messages) {
    if (!message.is_object()) return Refuse("invalid_request_contract");
    for (auto it = message.begin(); it != message.end(); ++it) {
      if (!OneOf(kMessageKeys, it.key())) return Refuse("unsupported_request_field");
    }
    auto role = message.find("role");
    if (role == message.end() || !role->is_string() || !OneOf(kRoles, role->get_ref<const std::string&>())) {
      return Refuse("invalid_request_contract");
    }
    // Content given as a list of parts is not text.
    auto content = message.find("content");
    // Missing or null content is allowed, as in an assistant message that carries only tool calls.
    if (content != message.end() && !content->is_null() && !content->is_string()) {
      return Refuse("unsupported_content");
    }
  }
  auto tools = obj.find("tools");
  // A present "tools" must be an array; null is refused too.
  if (tools != obj.end() && !tools->is_array()) return Refuse("invalid_request_contract");
  return decoded;
}

base::Result<BudgetResult> budgetCounted(const std::string& model, int64_t context, const std::string& body,
                                         const std::string& policy, const TokenCounter& count,
                                         std::optional<int64_t> output_cap) {
  // Both checks come before the body is decoded, so a bad context or policy wins over a bad body.
  if (context < kBudgetMinContext) return Refuse("compatibility_contract_unavailable");
  if (policy != "strict" && policy != "adapt") return Refuse("compatibility_contract_unavailable");
  auto decoded = budgetPayload(body);
  if (!decoded.ok()) return decoded.error();
  Value& request = *decoded;
  auto named = request.find("model");
  if (named == request.end() || !named->is_string() || named->get_ref<const std::string&>() != model) {
    return Refuse("model_contract_mismatch");
  }

  // Default cap is a quarter of the context, at most 4096: context 8192 gives 2048, context 65536
  // gives 4096.
  int64_t cap = std::min(context / 4, kBudgetOutputCeiling);
  if (output_cap) {
    // A given output cap replaces the default entirely, even when it exceeds 4096.
    if (*output_cap < 1 || *output_cap > context) return Refuse("compatibility_contract_unavailable");
    cap = *output_cap;
  }
  // "max_completion_tokens" is read last, so it wins.
  int64_t asked = cap;
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    if (!Present(request, key)) continue;
    auto value = OutputValue(request[key]);
    if (!value) return Refuse("invalid_output_limit");
    asked = *value;
  }

  auto prompt = count(request);
  // The counter runs only after every shape, model and output check has passed.
  if (!prompt.ok() || *prompt < 0) return Refuse("token_count_unavailable");
  const int64_t prompt_tokens = *prompt;
  const int64_t remaining = context - prompt_tokens;
  // A prompt of exactly the context size leaves 0 and is refused as "context_budget_exceeded".
  if (remaining <= 0) {
    return NewBudgetError("context_budget_exceeded", std::map<std::string, int64_t>{
                                                         {"output_limit", 0},
                                                         {"context_limit", context},
                                                         {"prompt_tokens", prompt_tokens},
                                                     });
  }
  // For example, context 8192, prompt 7000, cap 2048 and 4000 asked leave 1192 remaining, so 1192
  // is granted; "strict" refuses it, "adapt" forwards it with "adjusted" 1.
  const int64_t granted = std::min({asked, cap, remaining});
  if (policy == "strict" && granted != asked) {
    return NewBudgetError("request_budget_exceeded", std::map<std::string, int64_t>{
                                                         {"context_limit", context},
                                                         {"prompt_tokens", prompt_tokens},
                                                         {"output_limit", granted},
                                                     });
  }

  // Only "max_tokens" is forwarded, so the runtime sees a single output key; streaming is always
  // turned off.
  request.erase("max_completion_tokens");
  request["max_tokens"] = granted;
  request["stream"] = false;
  auto encoded = base::json::Canonical(request);
  if (!encoded) return encoded.error();
  BudgetResult result;
  result.body = std::move(*encoded);
  result.limits = {
      {"context_limit", context},
      {"prompt_tokens", prompt_tokens},
      {"output_limit", granted},
      {"adjusted", granted != asked ? 1 : 0},
  };
  return result;
}

base::Result<BudgetResult> BudgetLlamaRequest(const base::ContextPtr& ctx, const base::HttpClient& client,
                                              bool healthy, const BudgetTarget& target, const std::string& body,
                                              const std::string& policy) {
  // An unhealthy runtime is refused before the body is even decoded.
  if (!healthy) return Refuse("token_count_unavailable");
  // No output cap is passed here, so llama-server always uses the default cap.
  return budgetCounted(target.Model, target.ContextLimit, body, policy, [&](const base::json::Value& request) {
    return llamaTokenCount(ctx, client, target.Endpoint, target.ContextLimit, request);
  });
}

base::Result<BudgetResult> BudgetVLLMRequest(const base::ContextPtr& ctx, const base::HttpClient& client,
                                             bool healthy, const BudgetTarget& target, const std::string& body,
                                             const std::string& policy) {
  if (!healthy) return Refuse("token_count_unavailable");
  return budgetCounted(
      target.Model, target.ContextLimit, body, policy,
      [&](const base::json::Value& request) {
        return vllmTokenCount(ctx, client, target.Endpoint, target.ContextLimit, request);
      },
      target.QualifiedOutput);
}

}  // namespace adapters
