/*
 * Tests the request budget for llama and vLLM runtimes against local fake servers. Each request
 * body is checked against a contract, its prompt is counted through the runtime, and an output
 * limit is granted, lowered or refused under the "adapt" or "strict" policy. A table pairs bodies
 * with either a refusal code and its limits, or the granted limits and the exact forwarded bytes.
 * The other tests cover the 1 MiB edge, the canonical bytes and the calls made to the runtime,
 * runtimes whose answers cannot be used, unreachable or unhealthy runtimes, cancellation through
 * the request context, and the vLLM counting path with its qualified ceiling.
 */
#include "adapters/budget.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/fake_runtime.h"

namespace adapters {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing_support::FakeLlamaServer;
using testing_support::FakeReply;
using testing_support::LocalHttpServer;
using Limits = std::map<std::string, int64_t>;

// Every fake server is started with this name and every request names it; any other name, or none,
// is refused as model_contract_mismatch.
constexpr const char* kModel = "qwen3-coder:30b-a3b-instruct-q4_k_m";

// The 30 s timeout is deliberately far above the hanging-count test's 300 ms context, so that test
// can tell which of the two ended the call.
base::HttpClient Client() {
  base::HttpClientOptions o;
  o.timeout = 30s;
  return base::HttpClient(o);
}

// {"model", "messages":[{"role":"user","content": n words}]} plus `extra`'s
// members, as JSON text. Its prompt counts words + 6 tokens.
std::string Request(int64_t words, const std::string& extra = "") {
  // `extra` is spliced in as raw text after the messages array, so it must be one or more JSON
  // members without braces; an empty `extra` adds nothing and keeps the body at exactly model and
  // messages.
  std::string body = std::string(R"({"model":")") + kModel + R"(","messages":[{"role":"user","content":")" +
                     FakeLlamaServer::Words(words) + "\"}]";
  if (!extra.empty()) body += "," + extra;
  return body + "}";
}
// Words of a one-message request whose prompt has exactly `tokens` tokens.
int64_t WordsFor(int64_t tokens) { return tokens - FakeLlamaServer::PromptTokens({0}); }

// The forwarded body for Request(words, ...) under the budget's rewrite.
std::string Forwarded(int64_t words, const std::string& extra_sorted, int64_t max_tokens) {
  // Keys appear in bytewise order: extra_sorted first, then max_tokens, messages (content before
  // role), model and stream forced to false. Because extra_sorted is placed before max_tokens, it
  // only fits members whose keys sort before "max_tokens"; every caller passes "".
  std::string out = std::string(R"({)") + (extra_sorted.empty() ? "" : extra_sorted + ",") +
                    R"("max_tokens":)" + std::to_string(max_tokens) +
                    R"(,"messages":[{"content":")" + FakeLlamaServer::Words(words) + R"(","role":"user"}],"model":")" +
                    kModel + R"(","stream":false})";
  return out;
}

// A non-empty code means the request must be refused; limits then holds the refusal's limits
// (nullopt demands none), otherwise the granted ones.
struct Want {
  std::string code;                  // refusal; empty for an accepted request
  std::optional<Limits> limits;      // a refusal's limits, or the granted ones
  std::string body;                  // accepted: the exact forwarded bytes ("" = not checked)
};

// Refused without limits describes a refusal made before counting; the table loop relies on this
// to expect no /tokenize call.
Want Refused(std::string code, std::optional<Limits> limits = std::nullopt) { return {std::move(code), limits, ""}; }
Want Granted(Limits limits, std::string body = "") { return {"", limits, std::move(body)}; }

// For a refusal, the error must be a BudgetError whose Code and whose text both equal the wanted
// code, and whose Limits equal the optional exactly. For a grant, the limits map must match in
// full, including "adjusted", and the body is compared only when one is given.
void Check(const base::Result<BudgetResult>& got, const Want& want) {
  if (!want.code.empty()) {
    ASSERT_FALSE(got.ok()) << got->body;
    const BudgetError* err = AsBudgetError(got.error());
    ASSERT_NE(err, nullptr) << base::Text(got.error());
    EXPECT_EQ(err->Code, want.code);
    EXPECT_EQ(base::Text(got.error()), want.code);
    EXPECT_EQ(err->Limits, want.limits);
    return;
  }
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(got->limits, *want.limits);
  if (!want.body.empty()) {
    EXPECT_EQ(got->body, want.body);
  }
}

TEST(LlamaBudget, Table) {
  // WordsFor(1000) makes the prompt exactly 1000 tokens, the baseline for the policy cases.
  const int64_t w1000 = WordsFor(1000);
  // context is both the fake server's n_ctx and the target's context, so the runtime always agrees
  // with the target here; a disagreement is covered in RuntimesThatCannotCountRefuseEveryRequest.
  struct Case {
    std::string name;
    int64_t context;
    std::string policy;
    std::string body;
    Want want;
  };
  // The cap without an output key is a quarter of the context, but at most 4096: 8192 gives 2048,
  // 256 gives 64, 32768 gives 4096. A grant is further bounded by context minus prompt, so an
  // 8191-token prompt leaves 1. Adapt lowers what was asked (or the cap) and sets adjusted to 1.
  // Strict refuses with request_budget_exceeded when what was asked exceeds what is left: with no
  // key it asks for the cap, so 8192 − 7000 = 1192 < 2048 is refused. A prompt of at least the
  // context is refused with output_limit 0, and a context below 256 is refused outright.
  const std::vector<Case> cases = {
      // Output limits under the two policies.
      {"adapt, no output key: the cap", 32768, "adapt", Request(w1000),
       Granted({{"context_limit", 32768}, {"prompt_tokens", 1000}, {"output_limit", 4096}, {"adjusted", 0}},
               Forwarded(w1000, "", 4096))},
      {"adapt cuts to a quarter of the context", 8192, "adapt", Request(w1000, R"("max_tokens":3000)"),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 1000}, {"output_limit", 2048}, {"adjusted", 1}},
               Forwarded(w1000, "", 2048))},
      {"strict refuses what it cannot grant", 8192, "strict", Request(w1000, R"("max_tokens":3000)"),
       Refused("request_budget_exceeded", Limits{{"context_limit", 8192}, {"prompt_tokens", 1000}, {"output_limit", 2048}})},
      {"strict grants what fits", 8192, "strict", Request(w1000, R"("max_tokens":2048)"),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 1000}, {"output_limit", 2048}, {"adjusted", 0}})},
      {"strict without output key asks for the cap", 8192, "strict", Request(w1000),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 1000}, {"output_limit", 2048}, {"adjusted", 0}})},
      {"strict without output key, remaining below the cap", 8192, "strict", Request(WordsFor(7000)),
       Refused("request_budget_exceeded", Limits{{"context_limit", 8192}, {"prompt_tokens", 7000}, {"output_limit", 1192}})},
      // Context edges.
      {"prompt of exactly the context", 8192, "adapt", Request(WordsFor(8192)),
       Refused("context_budget_exceeded", Limits{{"output_limit", 0}, {"context_limit", 8192}, {"prompt_tokens", 8192}})},
      {"prompt beyond the context", 8192, "strict", Request(WordsFor(9000)),
       Refused("context_budget_exceeded", Limits{{"output_limit", 0}, {"context_limit", 8192}, {"prompt_tokens", 9000}})},
      {"one token left, adapt", 8192, "adapt", Request(WordsFor(8191)),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 8191}, {"output_limit", 1}, {"adjusted", 1}},
               Forwarded(WordsFor(8191), "", 1))},
      {"one token left, strict", 8192, "strict", Request(WordsFor(8191)),
       Refused("request_budget_exceeded", Limits{{"context_limit", 8192}, {"prompt_tokens", 8191}, {"output_limit", 1}})},
      {"one token left, strict asking exactly 1", 8192, "strict", Request(WordsFor(8191), R"("max_tokens":1)"),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 8191}, {"output_limit", 1}, {"adjusted", 0}})},
      {"smallest context", 256, "adapt", Request(10),
       Granted({{"context_limit", 256}, {"prompt_tokens", 16}, {"output_limit", 64}, {"adjusted", 0}})},
      {"context below 256", 255, "adapt", Request(10), Refused("compatibility_contract_unavailable")},
      // Output keys.
      {"both output keys", 8192, "adapt", Request(10, R"("max_tokens":100,"max_completion_tokens":200)"),
       Refused("invalid_output_limit")},
      {"max_tokens null beside max_completion_tokens", 8192, "adapt",
       Request(10, R"("max_tokens":null,"max_completion_tokens":200)"), Refused("invalid_output_limit")},
      {"max_completion_tokens alone becomes max_tokens", 8192, "strict",
       Request(10, R"("max_completion_tokens":200)"),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 16}, {"output_limit", 200}, {"adjusted", 0}},
               Forwarded(10, "", 200))},
      {"largest output key, cut by adapt", 8192, "adapt", Request(10, R"("max_tokens":2147483647)"),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 16}, {"output_limit", 2048}, {"adjusted", 1}})},
      {"100.0 is 100", 8192, "strict", Request(10, R"("max_tokens":100.0)"),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 16}, {"output_limit", 100}, {"adjusted", 0}},
               Forwarded(10, "", 100))},
      {"1e2 is 100", 8192, "strict", Request(10, R"("max_completion_tokens":1e2)"),
       Granted({{"context_limit", 8192}, {"prompt_tokens", 16}, {"output_limit", 100}, {"adjusted", 0}},
               Forwarded(10, "", 100))},
      {"2^31", 8192, "adapt", Request(10, R"("max_tokens":2147483648)"), Refused("invalid_output_limit")},
      {"fraction", 8192, "adapt", Request(10, R"("max_tokens":1.5)"), Refused("invalid_output_limit")},
      {"zero", 8192, "adapt", Request(10, R"("max_tokens":0)"), Refused("invalid_output_limit")},
      {"negative", 8192, "adapt", Request(10, R"("max_completion_tokens":-5)"), Refused("invalid_output_limit")},
      {"text", 8192, "adapt", Request(10, R"("max_tokens":"100")"), Refused("invalid_output_limit")},
      {"null alone", 8192, "adapt", Request(10, R"("max_tokens":null)"), Refused("invalid_output_limit")},
      // Contract and shapes.
      {"content as parts", 8192, "adapt",
       std::string(R"({"model":")") + kModel + R"(","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       Refused("unsupported_content")},
      {"content as number", 8192, "adapt",
       std::string(R"({"model":")") + kModel + R"(","messages":[{"role":"user","content":5}]})",
       Refused("unsupported_content")},
      {"sixth message key", 8192, "adapt",
       std::string(R"({"model":")") + kModel + R"(","messages":[{"role":"user","content":"a","reasoning":"x"}]})",
       Refused("unsupported_request_field")},
      {"fourteenth top-level key", 8192, "adapt", Request(10, R"("n":2)"), Refused("unsupported_request_field")},
      {"unknown key beats both output keys", 8192, "adapt",
       Request(10, R"("max_tokens":1,"max_completion_tokens":2,"logprobs":true)"), Refused("unsupported_request_field")},
      {"missing role", 8192, "adapt", std::string(R"({"model":")") + kModel + R"(","messages":[{"content":"a"}]})",
       Refused("invalid_request_contract")},
      {"unknown role", 8192, "adapt",
       std::string(R"({"model":")") + kModel + R"(","messages":[{"role":"developer","content":"a"}]})",
       Refused("invalid_request_contract")},
      {"message not an object", 8192, "adapt", std::string(R"({"model":")") + kModel + R"(","messages":["hi"]})",
       Refused("invalid_request_contract")},
      {"messages missing", 8192, "adapt", std::string(R"({"model":")") + kModel + R"("})",
       Refused("invalid_request_contract")},
      {"messages an object", 8192, "adapt", std::string(R"({"model":")") + kModel + R"(","messages":{}})",
       Refused("invalid_request_contract")},
      {"tools null", 8192, "adapt", Request(10, R"("tools":null)"), Refused("invalid_request_contract")},
      {"tools an object", 8192, "adapt", Request(10, R"("tools":{})"), Refused("invalid_request_contract")},
      {"empty messages", 8192, "adapt", std::string(R"({"model":")") + kModel + R"(","messages":[]})",
       Granted({{"context_limit", 8192}, {"prompt_tokens", 3}, {"output_limit", 2048}, {"adjusted", 0}})},
      {"null content and tool fields pass", 8192, "strict",
       std::string(R"({"model":")") + kModel +
           R"(","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c"}]},{"role":"tool","tool_call_id":"c","name":"f","content":"ok"}]})",
       Granted({{"context_limit", 8192}, {"prompt_tokens", 1 + 3 + 4 + 2}, {"output_limit", 2048}, {"adjusted", 0}})},
      {"model of another name", 8192, "adapt",
       R"({"model":"other","messages":[{"role":"user","content":"a"}]})", Refused("model_contract_mismatch")},
      {"model missing", 8192, "adapt", R"({"messages":[{"role":"user","content":"a"}]})",
       Refused("model_contract_mismatch")},
      {"model not text", 8192, "adapt", R"({"model":7,"messages":[]})", Refused("model_contract_mismatch")},
      {"not JSON", 8192, "adapt", "model=qwen", Refused("invalid_request_contract")},
      {"an array", 8192, "adapt", "[]", Refused("invalid_request_contract")},
      {"null", 8192, "adapt", "null", Refused("invalid_request_contract")},
      {"empty body", 8192, "adapt", "", Refused("invalid_request_contract")},
      {"trailing text", 8192, "adapt", Request(10) + "{}", Refused("invalid_request_contract")},
      {"number out of range", 8192, "adapt", Request(10, R"("temperature":1e400)"), Refused("invalid_request_contract")},
      {"deep nesting", 8192, "adapt", Request(10, R"("stop":)" + std::string(20000, '[') + std::string(20000, ']')),
       Refused("invalid_request_contract")},
      {"body past 1 MiB", 8192, "adapt", Request(10) + std::string(kBudgetBodyLimit, ' '),
       Refused("invalid_request_contract")},
      // Policies.
      {"policy Strict", 8192, "Strict", Request(10), Refused("compatibility_contract_unavailable")},
      {"empty policy", 8192, "", Request(10), Refused("compatibility_contract_unavailable")},
  };
  // Each case gets its own server, so request counts start at zero and match one call of the
  // budget.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlamaServer server(kModel, c.context);
    // The third argument is true here; with false the budget refuses with token_count_unavailable
    // without contacting the server at all (see UnhealthyOrUnreachableRuntime).
    auto got = BudgetLlamaRequest(base::Context::Background(), Client(), true, {server.URL(), kModel, c.context},
                                  c.body, c.policy);
    Check(got, c.want);
    // Only a request that passed its checks is counted, and nothing is ever
    // sent for generation by the budget itself.
    const bool counted = c.want.code.empty() || c.want.limits.has_value();
    EXPECT_EQ(server.Count("/tokenize"), counted ? 1u : 0u);
    EXPECT_EQ(server.Count("/v1/chat/completions"), 0u);
  }
}

// The table's "body past 1 MiB" case pads far past kBudgetBodyLimit; this one pins the edge
// itself, with a body of exactly the limit passing.
TEST(LlamaBudget, ExactlyOneMebibyteIsAccepted) {
  FakeLlamaServer server(kModel, 8192);
  std::string body = Request(10);
  // Trailing spaces are JSON whitespace, so only the size changes; Request(10) is far below the
  // limit, so the unsigned subtraction stays positive.
  body += std::string(kBudgetBodyLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kBudgetBodyLimit);
  auto got = BudgetLlamaRequest(base::Context::Background(), Client(), true, {server.URL(), kModel, 8192}, body, "strict");
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
}

// max_completion_tokens is renamed max_tokens and keeps its 50 because that fits. 0.70 and 1e0
// come out as 0.7 and 1, so numbers are re-written rather than copied.
TEST(LlamaBudget, ForwardedBytesAndWhatTheRuntimeWasAsked) {
  FakeLlamaServer server(kModel, 8192);
  // Keys come out sorted bytewise at every level, numbers through double
  // precision (seed above 2^53 rounds), "<" escaped, the stream forced off.
  const std::string body = std::string(R"({"stream":true,"seed":9007199254740993,"temperature":0.70,"top_p":1e0,)") +
                           R"("stop":["</s>"],"model":")" + kModel +
                           R"(","messages":[{"role":"user","content":"hi there"}],"max_completion_tokens":50,)" +
                           R"("tools":[{"type":"function","function":{"name":"f","parameters":{"b":1,"a":2}}}]})";
  auto got = BudgetLlamaRequest(base::Context::Background(), Client(), true, {server.URL(), kModel, 8192}, body, "adapt");
  ASSERT_TRUE(got.ok()) << base::Text(got.error());
  EXPECT_EQ(got->body, std::string(R"({"max_tokens":50,"messages":[{"content":"hi there","role":"user"}],"model":")") +
                           kModel +
                           R"(","seed":9007199254740992,"stop":["\u003c/s\u003e"],"stream":false,"temperature":0.7,)" +
                           R"("tools":[{"function":{"name":"f","parameters":{"a":2,"b":1}},"type":"function"}],"top_p":1})");

  // The template was asked for the request as decoded, before the rewrite.
  auto reqs = server.Requests();
  // The budget makes exactly three calls in this order: GET /props, POST /apply-template, POST
  // /tokenize. No completion request is among them.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/props");
  // Even the bodiless props GET carries a JSON content type.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].path, "/apply-template");
  // The template body has the same canonical encoding as the forwarded body, yet it keeps stream
  // true and the max_completion_tokens key.
  EXPECT_EQ(reqs[1].body, std::string(R"({"max_completion_tokens":50,"messages":[{"content":"hi there","role":"user"}],"model":")") +
                              kModel +
                              R"(","seed":9007199254740992,"stop":["\u003c/s\u003e"],"stream":true,"temperature":0.7,)" +
                              R"("tools":[{"function":{"name":"f","parameters":{"a":2,"b":1}},"type":"function"}],"top_p":1})");
  auto templated = base::json::ParseExact(reqs[1].body);
  ASSERT_TRUE(templated.ok());
  const std::string prompt = FakeLlamaServer::Template(*templated);
  // The count asks for special tokens to be added and parsed on the templated prompt, and
  // prompt_tokens must equal the fake's own count under the same add_special setting.
  Value tokenize = {{"add_special", true}, {"content", prompt}, {"parse_special", true}};
  EXPECT_EQ(reqs[2].path, "/tokenize");
  EXPECT_EQ(reqs[2].body, base::json::Write(tokenize).value());
  EXPECT_EQ(got->limits.at("prompt_tokens"), FakeLlamaServer::CountTokens(prompt, true));
}

// Each script spoils one of the three runtime answers, and every case must end in
// token_count_unavailable rather than a contract error. Props must report one slot and exactly the
// target's context as an integer: 8192.0 is refused here, although max_tokens 100.0 is accepted as
// 100. Error statuses, redirects, non-JSON bodies and any tokens value other than an array of ids
// are all refused the same way.
TEST(LlamaBudget, RuntimesThatCannotCountRefuseEveryRequest) {
  struct Case {
    std::string name;
    std::function<void(FakeLlamaServer&)> script;
  };
  const std::vector<Case> cases = {
      {"two slots", [](FakeLlamaServer& s) { s.SetProps(8192, 2); }},
      {"another context", [](FakeLlamaServer& s) { s.SetProps(16384, 1); }},
      {"context as a fraction", [](FakeLlamaServer& s) {
         s.On("GET", "/props", FakeReply::Json(200, R"({"default_generation_settings":{"n_ctx":8192.0},"total_slots":1})"));
       }},
      {"props without settings", [](FakeLlamaServer& s) { s.On("GET", "/props", FakeReply::Json(200, R"({"total_slots":1})")); }},
      {"props 500", [](FakeLlamaServer& s) { s.On("GET", "/props", FakeReply::Json(500, R"({"default_generation_settings":{"n_ctx":8192},"total_slots":1})")); }},
      {"props 302", [](FakeLlamaServer& s) { s.On("GET", "/props", FakeReply::Status(302)); }},
      {"props garbage", [](FakeLlamaServer& s) { s.On("GET", "/props", FakeReply::Text(200, "<html>")); }},
      {"props cut at 4 MiB", [](FakeLlamaServer& s) {
         // This reply never ends, so the budget must stop reading props on its own and refuse
         // rather than wait or buffer without bound.
         s.On("GET", "/props", FakeReply::Endless(200, R"({"default_generation_settings":{"n_ctx":8192},"total_slots":1,"x":")", "a"));
       }},
      {"template without prompt", [](FakeLlamaServer& s) { s.On("POST", "/apply-template", FakeReply::Json(200, R"({})")); }},
      {"template prompt null", [](FakeLlamaServer& s) { s.On("POST", "/apply-template", FakeReply::Json(200, R"({"prompt":null})")); }},
      {"template prompt a number", [](FakeLlamaServer& s) { s.On("POST", "/apply-template", FakeReply::Json(200, R"({"prompt":1})")); }},
      {"template 404", [](FakeLlamaServer& s) { s.On("POST", "/apply-template", FakeReply::Status(404)); }},
      {"tokens null", [](FakeLlamaServer& s) { s.On("POST", "/tokenize", FakeReply::Json(200, R"({"tokens":null})")); }},
      {"tokens as pieces", [](FakeLlamaServer& s) {
         s.On("POST", "/tokenize", FakeReply::Json(200, R"({"tokens":[{"id":1,"piece":"a"}]})"));
       }},
      {"tokens an array answer", [](FakeLlamaServer& s) { s.On("POST", "/tokenize", FakeReply::Json(200, R"([1,2])")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlamaServer server(kModel, 8192);
    c.script(server);
    auto got = BudgetLlamaRequest(base::Context::Background(), Client(), true, {server.URL(), kModel, 8192},
                                  Request(10), "adapt");
    Check(got, Refused("token_count_unavailable"));
  }
}

// With false, nothing at all may reach the server; the second half shows that an address with
// nothing listening also ends as token_count_unavailable rather than another error.
TEST(LlamaBudget, UnhealthyOrUnreachableRuntime) {
  FakeLlamaServer server(kModel, 8192);
  auto got = BudgetLlamaRequest(base::Context::Background(), Client(), false, {server.URL(), kModel, 8192},
                                Request(10), "adapt");
  Check(got, Refused("token_count_unavailable"));
  EXPECT_TRUE(server.Requests().empty());

  std::string gone;
  {
    // The server is destroyed at the end of this block, so `gone` is a URL that no longer answers.
    LocalHttpServer closed;
    gone = closed.URL();
  }
  got = BudgetLlamaRequest(base::Context::Background(), Client(), true, {gone, kModel, 8192}, Request(10), "adapt");
  Check(got, Refused("token_count_unavailable"));
}

// The tokenize call never replies; the 300 ms request context must end it. The 20 s bound is below
// the client's 30 s timeout, so passing it proves the context, not the client, ended the call.
TEST(LlamaBudget, TheRequestContextEndsAHangingCount) {
  FakeLlamaServer server(kModel, 8192);
  server.On("POST", "/tokenize", FakeReply::Hang());
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = BudgetLlamaRequest(ctx, Client(), true, {server.URL(), kModel, 8192}, Request(10), "adapt");
  cancel();
  Check(got, Refused("token_count_unavailable"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the client's 30 s
}

// vLLM is counted with a single POST /tokenize whose count must be non-negative and whose
// max_model_len must equal the target's context. When the target's fourth field is set, it
// replaces the quarter cap: 6000 is granted in adapt without adjustment; strict 8000 is refused
// because only 8192 − 1000 = 7192 remain; 8192 in adapt is cut to 7192 with adjusted 1; 0, and
// 8193 (above the context), are refused as compatibility_contract_unavailable.
TEST(VLLMBudget, CountsThroughTokenizeAndHonoursTheQualifiedCeiling) {
  LocalHttpServer server;
  int64_t count = 1000;
  int64_t max_model_len = 8192;
  // The handler captures count and max_model_len by reference, so the assignments further down
  // change the following replies without a new server.
  server.On("POST", "/tokenize", [&](const testing_support::FakeRequest&) {
    return FakeReply::Json(200, "{\"count\":" + std::to_string(count) + ",\"max_model_len\":" +
                                    std::to_string(max_model_len) + ",\"tokens\":[]}");
  });
  auto run = [&](std::optional<int64_t> qualified, const std::string& body, const std::string& policy) {
    BudgetTarget target{server.URL(), kModel, 8192, qualified};
    return BudgetVLLMRequest(base::Context::Background(), Client(), true, target, body, policy);
  };

  Check(run(std::nullopt, Request(3, R"("tools":[{"type":"function"}],"temperature":0.5)"), "adapt"),
        Granted({{"context_limit", 8192}, {"prompt_tokens", 1000}, {"output_limit", 2048}, {"adjusted", 0}}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Only messages, model and tools go to tokenize, with keys sorted and add_generation_prompt
  // true; temperature is left out of the count request.
  EXPECT_EQ(reqs[0].body, std::string(R"({"add_generation_prompt":true,"messages":[{"content":"w1 w2 w3","role":"user"}],)") +
                              R"("model":")" + kModel + R"(","tools":[{"type":"function"}]})");

  Check(run(6000, Request(3), "adapt"),
        Granted({{"context_limit", 8192}, {"prompt_tokens", 1000}, {"output_limit", 6000}, {"adjusted", 0}}));
  Check(run(8000, Request(3), "strict"),
        Refused("request_budget_exceeded", Limits{{"context_limit", 8192}, {"prompt_tokens", 1000}, {"output_limit", 7192}}));
  // A zero ceiling and one above the context are both refused before counting.
  Check(run(0, Request(3), "adapt"), Refused("compatibility_contract_unavailable"));
  Check(run(8193, Request(3), "adapt"), Refused("compatibility_contract_unavailable"));
  Check(run(8192, Request(3), "adapt"),
        Granted({{"context_limit", 8192}, {"prompt_tokens", 1000}, {"output_limit", 7192}, {"adjusted", 1}}));

  // A model length other than the target's context makes the count unusable.
  max_model_len = 4096;
  Check(run(std::nullopt, Request(3), "adapt"), Refused("token_count_unavailable"));
  max_model_len = 8192;
  // A negative count is refused, while zero below is a valid count that still leaves the 2048 cap.
  count = -1;
  Check(run(std::nullopt, Request(3), "adapt"), Refused("token_count_unavailable"));
  count = 0;
  Check(run(std::nullopt, Request(3), "adapt"),
        Granted({{"context_limit", 8192}, {"prompt_tokens", 0}, {"output_limit", 2048}, {"adjusted", 0}}));
  // As for llama, false refuses the request without a usable count.
  Check(BudgetVLLMRequest(base::Context::Background(), Client(), false, {server.URL(), kModel, 8192}, Request(3), "adapt"),
        Refused("token_count_unavailable"));
}

}  // namespace
}  // namespace adapters
