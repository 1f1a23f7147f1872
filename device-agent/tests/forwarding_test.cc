/*
 * Tests forwardBudgetedResponse end to end against a fake runtime and a recording request service.
 * Each call budgets the envelope's payload through the adapter, posts the budgeted body to the
 * runtime, and posts exactly one completion to the response URL, even when it refuses. Fenced
 * envelopes, which carry a Generation, get generation and terminated keys in that completion, and
 * unfenced ones do not. The tables cover runtime answers, refusals made before the runtime is
 * reached, acknowledgement status and time-outs, cancellation, and receipt logging, which must
 * hold only hashes and counts. decodeRequestEnvelope and validRequestID are tested at the end.
 */
#include "device-agent/forwarding.h"

#include <gtest/gtest.h>

#include "adapters/unmanaged.h"
#include "base/crypto.h"
#include "device-agent/receipts.h"
#include "device-agent/tests/request_fixture.h"
#include "device-agent/tests/service_fixture.h"

namespace deviceagent {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using deviceagent_test::ChatRequest;
using deviceagent_test::kContext;
using deviceagent_test::kGeneration;
using deviceagent_test::kModel;
using deviceagent_test::kToken;
using deviceagent_test::RequestBench;
using testing_support::FakeLlamaServer;
using testing_support::FakeReply;
using testing_support::SimResponse;
using Limits = std::map<std::string, int64_t>;

// Expected message for every contract-level refusal in RefusalsTable, whatever its code, from a
// missing adapter to an unknown field or another model.
const std::string kDefaultSentence =
    "This request uses an unsupported client or runtime contract. Review connection compatibility and update the "
    "Device Agent; no content was shortened.";
// Expected message whenever the runtime's answer cannot be served and the completion is a
// runtime_response_unavailable refusal.
const std::string kUnavailableSentence =
    "The local runtime did not return a usable response. Review device status in Olvenray.";

// The ID is always "req_1", so it matches bench.ResponseURL("req_1") and the completion path the
// tests check. Policy and path default to the accepted "adapt" and chat-completions path, so a
// case changes only what it tests.
requestEnvelope Envelope(const std::string& payload, bool fenced, const std::string& policy = "adapt",
                         const std::string& path = kChatCompletionsPath) {
  requestEnvelope e;
  e.ID = "req_1";
  // An unfenced envelope keeps Generation empty, and ExpectRefusal then expects only payload and
  // status_code in the completion.
  if (fenced) e.Generation = kGeneration;
  e.Payload.BudgetPolicy = policy;
  e.Payload.Path = path;
  e.Payload.Payload = payload;
  return e;
}

// A request client as the poller makes it: the request's time-out.
base::HttpClient RequestClient(std::chrono::milliseconds timeout = 10s) {
  base::HttpClientOptions o;
  // The whole request, including the completion post, is bounded by this client's time-out unless
  // the forwarder sets its own, as it does for fenced acknowledgements.
  o.timeout = timeout;
  return base::HttpClient(o);
}

// Objects compared whatever their key order.
std::string Norm(const Value& v) { return base::json::Canonical(v).value(); }

// Keys of a completion body, as written.
std::vector<std::string> Keys(const Value& v) {
  std::vector<std::string> out;
  // Keeps the body's own key order, so comparing against an alphabetical list checks both the key
  // set and that the completion was written with sorted keys.
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// Checks the full shape of a refusal: status 422, a compatibility_error with the given code,
// limits compared by canonical encoding, and a payload holding nothing but "error". An empty
// message skips the text check. terminated is checked only when fenced: it is true for refusals
// made before the runtime and false when the runtime already had the request.
void ExpectRefusal(const Value& completion, const std::string& code, const Value& limits, bool fenced,
                   bool terminated, const std::string& message = "") {
  EXPECT_EQ(completion["status_code"], 422);
  const Value& error = completion["payload"]["error"];
  EXPECT_EQ(error["type"], "compatibility_error");
  EXPECT_EQ(error["code"], code);
  EXPECT_EQ(Norm(error["limits"]), Norm(limits));
  if (!message.empty()) {
    EXPECT_EQ(error["message"], message);
  }
  // No other payload keys, so a refusal never leaks part of a runtime answer.
  EXPECT_EQ(Keys(completion["payload"]), std::vector<std::string>{"error"});
  if (fenced) {
    // Fenced completions add exactly generation and terminated, in sorted order.
    EXPECT_EQ(Keys(completion), (std::vector<std::string>{"generation", "payload", "status_code", "terminated"}));
    EXPECT_EQ(completion["generation"], kGeneration);
    EXPECT_EQ(completion["terminated"], terminated);
  } else {
    EXPECT_EQ(Keys(completion), (std::vector<std::string>{"payload", "status_code"}));
  }
}

TEST(Forwarding, RuntimeAnswersTable) {
  // 4 MiB of filler alone, so the object built around it is past the read limit.
  const std::string big_content(4u << 20, 'x');
  // An object whose encoding is exactly the read limit.
  const std::string exact_prefix = R"({"id":"c","choices":[{"message":{"content":")";
  // The filler length makes the total exactly the limit: the prefix plus the filler plus the 5
  // closing characters `"}}]}`. For example, with a 4194304-byte limit and a 37-byte prefix, the
  // filler is 4194262 bytes.
  const std::string exact = exact_prefix + std::string(kRuntimeAnswerLimit - exact_prefix.size() - 5, 'y') + R"("}}]})";
  ASSERT_EQ(exact.size(), kRuntimeAnswerLimit);
  struct Case {
    std::string name;
    FakeReply reply;
    // 200, 500 or 404 mean the runtime's object is served with its own status.
    int want_status;  // 422: refused as runtime_response_unavailable
  };
  // Any JSON object is served whatever its status, and text after the object is ignored. Arrays,
  // scalars, non-JSON, empty or cut bodies, bodies over the limit, endless bodies, deep nesting
  // and no answer at all all become 422.
  const std::vector<Case> cases = {
      {"200 object", FakeReply::Json(200, FakeLlamaServer::CompletionJSON("c1", "hello")), 200},
      {"500 object is served", FakeReply::Json(500, R"({"error":{"message":"boom"}})"), 500},
      {"404 object is served", FakeReply::Json(404, R"({"error":"no"})"), 404},
      {"object then trailing text", FakeReply::Json(200, R"({"id":"c"} and more)"), 200},
      {"object of exactly 4 MiB", FakeReply::Json(200, exact), 200},
      {"slow but in time", FakeReply::Slow(300ms, FakeReply::Json(200, R"({"id":"c"})")), 200},
      {"array", FakeReply::Json(200, R"([{"id":"c"}])"), 422},
      {"null", FakeReply::Json(200, "null"), 422},
      {"number", FakeReply::Json(200, "42"), 422},
      {"not JSON", FakeReply::Text(200, "<html>bad gateway</html>"), 422},
      {"empty body", FakeReply::Status(200), 422},
      {"cut object", FakeReply::Json(200, R"({"id":"c","choices":[)"), 422},
      {"longer than 4 MiB", FakeReply::Json(200, R"({"id":"c","content":")" + big_content + R"("})"), 422},
      {"endless", FakeReply::Endless(200, R"({"id":"c","content":")", "z"), 422},
      {"deeply nested", FakeReply::Json(200, R"({"a":)" + std::string(50000, '[') + std::string(50000, ']') + "}"), 422},
      {"never answers", FakeReply::Hang(), 422},
  };
  // One bench serves all 32 runs, so the runtime's and the service's records accumulate. served
  // tracks how many of each there should be by now.
  RequestBench bench;
  size_t served = 0;
  // Each case runs unfenced and then fenced, which changes only the completion's outer keys.
  for (bool fenced : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (fenced ? " (fenced)" : " (unfenced)"));
      bench.runtime.SetCompletion(c.reply);
      // Only a runtime that never answers is ended by time; every other
      // answer, however slowly a busy machine reads it, ends by itself
      // (an endless one by the read limit).
      const auto limit = c.reply.hang ? 3s : 120s;
      // The context bounds only the hanging case in practice; the 120 s gives slow machines room
      // to read the other answers.
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
      base::Error err = forwardBudgetedResponse(RequestClient(limit), &bench.adapter, bench.ResponseURL("req_1"),
                                                kToken, Envelope(ChatRequest(10), fenced), ctx);
      // Releases the time-out's timer before the next case.
      cancel();
      // A 422 refusal is still a delivered completion, so the call reports no error in every case.
      EXPECT_FALSE(err) << base::Text(err);
      // The runtime got exactly the budgeted body, and the service one
      // completion.
      ++served;
      auto sent = bench.runtime.CompletionBodies();
      // Every case, including those ending in 422, reached the runtime with exactly one body.
      ASSERT_EQ(sent.size(), served);
      // The budgeted body is re-encoded with sorted keys, has stream set to false and gains
      // max_tokens 2048 from the budget.
      EXPECT_EQ(sent.back(), std::string(R"({"max_tokens":2048,"messages":[{"content":")") +
                                 FakeLlamaServer::Words(10) + R"(","role":"user"}],"model":")" + kModel +
                                 R"(","stream":false})");
      auto completions = bench.requests.Completions();
      ASSERT_EQ(completions.size(), served);
      EXPECT_EQ(completions.back().path, "/device-agent/v1/devices/dev-1/requests/req_1/response");
      EXPECT_EQ(completions.back().Header("Authorization"), std::string("Bearer ") + kToken);
      EXPECT_EQ(completions.back().Header("Content-Type"), "application/json");
      auto parsed = base::json::ParseExact(completions.back().body);
      ASSERT_TRUE(parsed.ok());
      Value completion = *parsed;
      if (c.want_status == 422) {
        // terminated is false here, because the runtime already had the request when the answer
        // proved unusable.
        ExpectRefusal(completion, "runtime_response_unavailable", Value(), fenced, false, kUnavailableSentence);
        continue;
      }
      EXPECT_EQ(completion["status_code"], c.want_status);
      if (fenced) {
        // A served answer ends the fenced request.
        EXPECT_EQ(completion["terminated"], true);
      }
      // Parses only the first JSON value of the reply, mirroring the forwarder's handling of
      // trailing text.
      auto answer = base::json::ParsePrefix(c.reply.body);
      ASSERT_TRUE(answer.ok());
      Value want = *answer;
      // The forwarder adds its budget record to every served object: nothing adjusted, the
      // context, the 2048 output ceiling and 16 prompt tokens for ChatRequest(10).
      want["_olvenray_budget"] = {{"adjusted", 0}, {"context_limit", kContext}, {"output_limit", 2048},
                                  {"prompt_tokens", 16}};
      EXPECT_EQ(Norm(completion["payload"]), Norm(want));
    }
  }
}

TEST(Forwarding, CompletionBytesAreSortedWithNumbersAsDoubles) {
  RequestBench bench;
  bench.runtime.SetCompletion(FakeReply::Json(
      200, R"({"z":1.0,"id":"c","big":12345678901234567890,"_olvenray_budget":"theirs","s":"<b>","a":[2,1]})"));
  base::Error err = forwardBudgetedResponse(RequestClient(), &bench.adapter, bench.ResponseURL("req_1"), kToken,
                                            Envelope(ChatRequest(10), true), base::Context::Background());
  ASSERT_FALSE(err) << base::Text(err);
  auto completions = bench.requests.Completions();
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0].body,
            R"({"generation":")" + kGeneration +
                R"(","payload":{"_olvenray_budget":{"adjusted":0,"context_limit":8192,"output_limit":2048,"prompt_tokens":16},)"
                R"("a":[2,1],"big":12345678901234567000,"id":"c","s":"\u003cb\u003e","z":1},"status_code":200,"terminated":true})");
}

// A runtime whose budgeter answers as scripted.
class ScriptedBudgeter : public testing_support::BudgetedRuntime {
 public:
  ScriptedBudgeter(std::string endpoint, base::Result<adapters::BudgetResult> result)
      : BudgetedRuntime(std::move(endpoint), kModel, kContext), result_(std::move(result)) {}
  // Records each body and policy it is given, so tests can check what forwardBudgetedResponse
  // passes. It returns the same scripted result, grant or error, on every call.
  base::Result<adapters::BudgetResult> Budget(const base::ContextPtr&, const base::HttpClient&,
                                              const std::string& body, const std::string& policy) override {
    bodies.push_back(body);
    policies.push_back(policy);
    return result_;
  }
  std::vector<std::string> bodies;
  std::vector<std::string> policies;

 private:
  // Copied into each Budget answer; it is never changed after construction.
  base::Result<adapters::BudgetResult> result_;
};

// Every case is refused before the runtime gets a completion body, so each fenced refusal has
// terminated true.
TEST(Forwarding, RefusalsTable) {
  using Make = std::function<std::unique_ptr<adapters::RuntimeAdapter>(RequestBench&)>;
  // A budgeting adapter against the bench's fake runtime, which counts tokens and applies the
  // policy for real.
  auto real = [](RequestBench& b) {
    return std::make_unique<testing_support::BudgetedRuntime>(b.runtime.URL(), kModel, kContext);
  };
  // Wraps a fixed error in a factory, so a case can script the budgeter's failure without a
  // runtime that produces it.
  auto scripted = [](base::Error err) {
    return [err](RequestBench& b) { return std::make_unique<ScriptedBudgeter>(b.runtime.URL(), err); };
  };
  struct Case {
    std::string name;
    // A null factory makes forwardBudgetedResponse receive a null adapter.
    Make adapter;  // null: no adapter at all
    std::string payload;
    std::string policy;
    std::string path;
    std::string code;
    Value limits;
    std::string message;
  };
  // The path must match exactly, so a trailing slash is refused. Policy words are case-sensitive:
  // "Strict" is refused while an empty policy is treated as strict. A refusal missing the context
  // figure shows it as 0, and one with no limits gets its own sentence. A budgeter error that is
  // not a budget error is reported as compatibility_contract_unavailable.
  const std::vector<Case> cases = {
      {"no adapter", nullptr, ChatRequest(10), "adapt", kChatCompletionsPath, "compatibility_contract_unavailable",
       Value(), kDefaultSentence},
      {"adapter without budget",
       [](RequestBench& b) {
         // A plain adapter pointed at the runtime, without the budget step, which the forwarder
         // refuses before forwarding.
         auto a = std::make_unique<adapters::LlamaCPP>();
         a->LoopbackURL = b.runtime.URL();
         return a;
       },
       ChatRequest(10), "adapt", kChatCompletionsPath, "compatibility_contract_unavailable", Value(), kDefaultSentence},
      {"another path", real, ChatRequest(10), "adapt", "/v1/completions", "compatibility_contract_unavailable",
       Value(), kDefaultSentence},
      {"path with a trailing slash", real, ChatRequest(10), "adapt", "/v1/chat/completions/",
       "compatibility_contract_unavailable", Value(), kDefaultSentence},
      {"budgeter fails without a budget error", scripted(base::NewError("socket closed")), ChatRequest(10), "adapt",
       kChatCompletionsPath, "compatibility_contract_unavailable", Value(), kDefaultSentence},
      {"prompt beyond the context", real, ChatRequest(9000 - 6), "adapt", kChatCompletionsPath,
       "context_budget_exceeded", Value{{"context_limit", 8192}, {"output_limit", 0}, {"prompt_tokens", 9000}},
       "Client instructions, messages and tools require 9000 input tokens; the approved context is 8192 total. "
       "Review a larger qualified plan in Olvenray. No content was shortened."},
      {"context refusal without the context figure",
       scripted(adapters::NewBudgetError("context_budget_exceeded", Limits{{"prompt_tokens", 9000}})), ChatRequest(10),
       "adapt", kChatCompletionsPath, "context_budget_exceeded", Value{{"prompt_tokens", 9000}},
       "Client instructions, messages and tools require 9000 input tokens; the approved context is 0 total. "
       "Review a larger qualified plan in Olvenray. No content was shortened."},
      {"context refusal without limits", scripted(adapters::NewBudgetError("context_budget_exceeded")),
       ChatRequest(10), "adapt", kChatCompletionsPath, "context_budget_exceeded", Value(),
       "Instructions, messages and tools fill the approved context. Reduce the input or review a larger model plan; "
       "no content was shortened."},
      {"empty policy is strict", real, ChatRequest(10, R"("max_tokens":3000)"), "", kChatCompletionsPath,
       "request_budget_exceeded", Value{{"context_limit", 8192}, {"output_limit", 2048}, {"prompt_tokens", 16}},
       "Requested output exceeds the response ceiling or remaining context. Reduce max_tokens or explicitly enable "
       "adaptive response budgeting."},
      {"unhealthy runtime", real, ChatRequest(10), "adapt", kChatCompletionsPath, "token_count_unavailable", Value(),
       "The runtime tokenizer could not verify this request. Check the Device Agent and approved runtime before "
       "retrying."},
      {"other policy word", real, ChatRequest(10), "Strict", kChatCompletionsPath,
       "compatibility_contract_unavailable", Value(), kDefaultSentence},
      {"payload not JSON", real, "not json", "adapt", kChatCompletionsPath, "invalid_request_contract", Value(),
       kDefaultSentence},
      {"no payload", real, "", "adapt", kChatCompletionsPath, "invalid_request_contract", Value(), kDefaultSentence},
      {"payload past 1 MiB", real, ChatRequest(10) + std::string(1u << 20, ' '), "adapt", kChatCompletionsPath,
       "invalid_request_contract", Value(), kDefaultSentence},
      {"deeply nested payload", real, "{\"stop\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "adapt", kChatCompletionsPath, "invalid_request_contract", Value(), kDefaultSentence},
      {"unknown field", real, ChatRequest(10, R"("n":1)"), "adapt", kChatCompletionsPath, "unsupported_request_field",
       Value(), kDefaultSentence},
      {"parts content", real,
       std::string(R"({"model":")") + kModel + R"(","messages":[{"role":"user","content":[]}]})", "adapt",
       kChatCompletionsPath, "unsupported_content", Value(), kDefaultSentence},
      {"bad output limit", real, ChatRequest(10, R"("max_tokens":0)"), "adapt", kChatCompletionsPath,
       "invalid_output_limit", Value(), kDefaultSentence},
      {"another model", real, R"({"model":"x","messages":[]})", "adapt", kChatCompletionsPath,
       "model_contract_mismatch", Value(), kDefaultSentence},
  };
  for (bool fenced : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (fenced ? " (fenced)" : " (unfenced)"));
      // A fresh bench per case, so OnlyCompletion sees this case's single completion.
      RequestBench bench;
      // A failing health check is what makes this case's token count unavailable.
      if (c.name == "unhealthy runtime") bench.runtime.On("GET", "/health", FakeReply::Json(503, "{}"));
      std::unique_ptr<adapters::RuntimeAdapter> adapter = c.adapter ? c.adapter(bench) : nullptr;
      base::Error err = forwardBudgetedResponse(RequestClient(), adapter.get(), bench.ResponseURL("req_1"), kToken,
                                                Envelope(c.payload, fenced, c.policy, c.path),
                                                base::Context::Background());
      EXPECT_FALSE(err) << base::Text(err);
      // Fenced refusals made before forwarding always report terminated true.
      ExpectRefusal(bench.OnlyCompletion(), c.code, c.limits, fenced, true, c.message);
      // Nothing reached the runtime's completion endpoint in any refusal.
      EXPECT_TRUE(bench.runtime.CompletionBodies().empty());
    }
  }
}

TEST(Forwarding, TheBudgeterGetsTheRawPayloadAndStrictForAnEmptyPolicy) {
  RequestBench bench;
  // The grant's body replaces the request outright, and its empty limits yield a null budget
  // record.
  adapters::BudgetResult granted{R"({"model":"m"})", {}};
  ScriptedBudgeter budgeter(bench.runtime.URL(), granted);
  // Served as the budgeter rewrote it; no limits record means null.
  EXPECT_FALSE(forwardBudgetedResponse(RequestClient(), &budgeter, bench.ResponseURL("req_1"), kToken,
                                       Envelope("  {\"a\" :1}  ", false, ""), base::Context::Background()));
  EXPECT_EQ(budgeter.policies, std::vector<std::string>{"strict"});
  EXPECT_EQ(budgeter.bodies, std::vector<std::string>{"  {\"a\" :1}  "});
  ASSERT_EQ(bench.runtime.CompletionBodies(), std::vector<std::string>{R"({"model":"m"})"});
  Value completion = bench.OnlyCompletion();
  EXPECT_TRUE(completion["payload"].contains("_olvenray_budget"));
  // The budget key is present but null when the grant has no limits.
  EXPECT_TRUE(completion["payload"]["_olvenray_budget"].is_null());
}

// Only 204 counts as acknowledged. Unfenced failures name the status, while fenced ones share one
// message. Each completion is posted once, never retried.
TEST(Forwarding, CompletionAcknowledgements) {
  struct Case {
    std::string name;
    SimResponse ack;
    bool fenced;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"204 unfenced", SimResponse::Status(204), false, ""},
      {"204 fenced", SimResponse::Status(204), true, ""},
      {"200 unfenced", SimResponse::Json(200, "{}"), false, "response callback returned 200 OK"},
      {"200 fenced", SimResponse::Json(200, "{}"), true, "request completion was not acknowledged"},
      {"500 unfenced", SimResponse::Status(500), false, "response callback returned 500 Internal Server Error"},
      {"409 fenced", SimResponse::Status(409), true, "request completion was not acknowledged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBench bench;
    bench.requests.SetCompletionAnswer(c.ack);
    base::Error err = forwardBudgetedResponse(RequestClient(), &bench.adapter, bench.ResponseURL("req_1"), kToken,
                                              Envelope(ChatRequest(10), c.fenced), base::Context::Background());
    EXPECT_EQ(base::Text(err), c.want);
    EXPECT_EQ(bench.requests.Completions().size(), 1u);  // never retried
  }
}

TEST(Forwarding, SlowAcknowledgementsFailWithTheirTimeOut) {
  // Unfenced: the request client's own time-out; fenced: 5 s.
  RequestBench bench;
  bench.requests.SetCompletionAnswer([](const testing_support::RecordedRequest&) {
    // Answered only long after either time-out.
    SimResponse r = SimResponse::Status(204);
    // Far past both time-outs, so the measured time shows which time-out ended the call.
    r.delay = 120s;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  // Unfenced, the 1 s client time-out applies.
  base::Error err = forwardBudgetedResponse(RequestClient(1s), &bench.adapter, bench.ResponseURL("req_1"), kToken,
                                            Envelope(ChatRequest(10), false), base::Context::Background());
  EXPECT_TRUE(base::Is(err, base::ErrHttpTimeout)) << base::Text(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);

  start = std::chrono::steady_clock::now();
  // Fenced with a 60 s client. The call must end near the forwarder's own 5 s (at least 4.5 s) and
  // well before 60 s. req_2 keeps its post apart from the first.
  err = forwardBudgetedResponse(RequestClient(60s), &bench.adapter, bench.ResponseURL("req_2"), kToken,
                                Envelope(ChatRequest(10), true), base::Context::Background());
  EXPECT_TRUE(base::Is(err, base::ErrHttpTimeout)) << base::Text(err);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 60s);  // the 5 s, not the client's 60 s
}

// Cancelling the context after the runtime has the request still yields a fenced
// runtime_response_unavailable completion with terminated false, and no error from the call.
TEST(Forwarding, ACancelledRequestIsStillCompleted) {
  RequestBench bench;
  bench.runtime.SetCompletion(FakeReply::Slow(120s, FakeReply::Json(200, R"({"id":"c"})")));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled once the runtime has the request.
  std::thread canceller([&bench, cancel = cancel] {
    deviceagent_test::WaitUntil([&] { return !bench.runtime.CompletionBodies().empty(); }, 60s);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // A 300 s client and a 120 s runtime delay, so only the cancellation can end the call within 90
  // s.
  base::Error err = forwardBudgetedResponse(RequestClient(300s), &bench.adapter, bench.ResponseURL("req_1"), kToken,
                                            Envelope(ChatRequest(10), true), ctx);
  canceller.join();
  EXPECT_FALSE(err) << base::Text(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);  // not the runtime's 120 s
  ExpectRefusal(bench.OnlyCompletion(), "runtime_response_unavailable", Value(), true, false);
}

TEST(Forwarding, ReceiptsCarryNoRequestOrAnswerText) {
  RequestBench bench;
  bench.runtime.SetCompletion(FakeReply::Json(
      200, R"({"id":"chatcmpl-secret-id","choices":[{"message":{"role":"assistant","content":"SECRET-ANSWER",)"
           R"("tool_calls":[{"id":"call-secret","type":"function","function":{"name":"secret_tool","arguments":"{\"path\":\"SECRET-PATH\"}"}}]}}]})"));
  deviceagent_test::ScopedLogCapture log;
  // A process-wide switch, turned off again right after the call so other tests log no receipts.
  setRuntimeReceipts(true);
  requestEnvelope e = Envelope(std::string(R"({"model":")") + kModel +
                                   R"(","messages":[{"role":"user","content":"SECRET-PROMPT words"}]})",
                               false);
  e.ID = "request-secret-id";
  base::Error err = forwardBudgetedResponse(RequestClient(), &bench.adapter, bench.ResponseURL(e.ID), kToken, e,
                                           base::Context::Background());
  setRuntimeReceipts(false);
  ASSERT_FALSE(err) << base::Text(err);
  const std::string text = log.sink->Text();
  // The receipt names the request and the completion only by SHA-256 hashes of their IDs.
  EXPECT_NE(text.find("runtime_response_receipt {\"request_sha256\":\"" + base::Sha256Hex("request-secret-id") +
                      "\",\"completion_sha256\":\"" + base::Sha256Hex("chatcmpl-secret-id") + "\""),
            std::string::npos)
      << text;
  // Counts such as the number of tool calls and the status are logged in place of content.
  EXPECT_NE(text.find("\"tool_count\":1,\"status\":200}"), std::string::npos) << text;
  // Neither prompt, answer, tool names, role nor model name may appear anywhere in the log.
  for (const char* secret : {"SECRET", "secret", "words", "assistant", kModel}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST(RequestEnvelope, DecodeKeepsThePayloadBytes) {
  auto e = decodeRequestEnvelope(
      R"({"id":"r1","generation":"g","deadline":"2030-01-01T00:00:00Z","extra":[1],)"
      R"("payload":{"budget_policy":"adapt","path":"/v1/chat/completions","payload": {"b" : 1.50,"a":"\u00e9"} ,"x":1}} trailing)");
  ASSERT_TRUE(e.ok()) << base::Text(e.error());
  EXPECT_EQ(e->ID, "r1");
  EXPECT_EQ(e->Generation, "g");
  EXPECT_EQ(e->Deadline, "2030-01-01T00:00:00Z");
  EXPECT_EQ(e->Payload.BudgetPolicy, "adapt");
  EXPECT_EQ(e->Payload.Path, "/v1/chat/completions");
  EXPECT_EQ(e->Payload.Payload, R"({"b" : 1.50,"a":"\u00e9"})");

  // JSON null decodes to an empty envelope rather than an error.
  auto empty = decodeRequestEnvelope("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ID, "");
  auto no_payload = decodeRequestEnvelope(R"({"id":"r1","payload":{"path":"/x"}})");
  ASSERT_TRUE(no_payload.ok());
  EXPECT_EQ(no_payload->Payload.Payload, "");
  // A missing payload decodes to "", while an explicit null is kept as the bytes "null".
  auto null_payload = decodeRequestEnvelope(R"({"id":"r1","payload":{"payload":null}})");
  ASSERT_TRUE(null_payload.ok());
  EXPECT_EQ(null_payload->Payload.Payload, "null");

  // Empty or non-JSON input, a non-object top level, wrongly typed fields and a cut envelope are
  // all rejected.
  for (const char* bad : {"", "not json", "[]", "\"r1\"", R"({"id":5})", R"({"id":"r","payload":"x"})",
                          R"({"id":"r","payload":{"path":1}})", R"({"generation":true})", R"({"id":"r")"}) {
    EXPECT_FALSE(decodeRequestEnvelope(bad).ok()) << bad;
  }
}

TEST(RequestEnvelope, RequestIdentity) {
  // Letters, digits, underscore and hyphen are accepted, up to 128 characters.
  for (const std::string& id : std::vector<std::string>{"a", "req_1-X", std::string(128, 'z')}) {
    EXPECT_TRUE(validRequestID(id)) << id;
  }
  // Refused: empty, 129 characters, dots, spaces, slashes, percent escapes, query and fragment
  // marks, non-ASCII bytes and newlines.
  for (const std::string& id : {std::string(), std::string(129, 'z'), std::string("a.b"), std::string("a b"),
                               std::string("../x"), std::string("a/b"), std::string("a%2fb"), std::string("a?b"),
                               std::string("a#b"), std::string("\xc3\xa9"), std::string("a\nb")}) {
    EXPECT_FALSE(validRequestID(id)) << id;
  }
}

}  // namespace
}  // namespace deviceagent
