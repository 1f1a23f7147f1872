/*
 * Simulates the service's Pi gateway and the Pi compatibility report on a ServiceSim. A gateway
 * request is matched to one of five checks by the exact text of its first message. A per-check
 * scripted answer is used when set, otherwise a canned reply. Reports are checked against the
 * agent token and answered from a queue. Handlers share State and the report queue through shared
 * pointers, and the recorded requests are read back from the sim.
 */
#include "testing/pi_gateway.h"

namespace testing_support {

namespace {

using base::json::Value;

const char* const kGateway = "/device-client/v1/pi/chat/completions";

// The contents of the first messages of each check's request.
const std::map<std::string, std::string>& Prompts() {
  // Keys are whole first-message contents, matched exactly; any other text maps to no check.
  static const std::map<std::string, std::string> prompts = {
      {"Reply OK.", "authentication"},
      {"Return only: def add(a, b): return a + b", "coding"},
      {"Use olvenray_read_fixture for olvenray-check.", "automatic_tools"},
      {"Read the fixture.", "tool_result"},
      {"Reply exactly olvenray-stream-check", "streaming"},
  };
  return prompts;
}

// value() throws if the value cannot be written, which the fixed values built here are not
// expected to hit.
std::string Write(const Value& v) { return base::json::Write(v).value(); }

}  // namespace

// Holds the scripted answers; both the gateway handler and Script reach it, under mu.
struct PiGatewayService::State {
  std::mutex mu;
  std::map<std::string, Answer> scripted;  // check -> answer
};

PiGatewayService::PiGatewayService(ServiceSim& sim, std::string device_id, std::string agent_token)
    : sim_(sim),
      device_id_(std::move(device_id)),
      state_(std::make_shared<State>()),
      report_(std::make_shared<ScriptedAnswers>(SimResponse::Json(200, R"({"accepted":true})"))) {
  // The handler owns a copy of the shared pointer, so State lives as long as the sim keeps the
  // handler.
  auto state = state_;
  sim.On("POST", kGateway, [state](const RecordedRequest& r) {
    // Only the token's prefix is checked; any "Bearer ol_client_..." value passes.
    if (r.Header("Authorization").rfind("Bearer ol_client_", 0) != 0) {
      return SimResponse::Json(401, R"({"error":"invalid_token"})");
    }
    auto body = base::json::ParseExact(r.body);
    if (!body.ok() || !body->is_object()) return SimResponse::Json(400, R"({"error":"invalid_request"})");
    const std::string check = CheckOf(*body);
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      if (auto it = state->scripted.find(check); it != state->scripted.end()) answer = it->second;
    }
    // A scripted answer wins over both the canned one and the unknown-request 400, including one
    // scripted under "".
    if (answer) return answer(*body);
    if (check.empty()) return SimResponse::Json(400, R"({"error":"unknown_request"})");
    return Canned(check, *body);
  });
  auto report = report_;
  // The agent header must match exactly, unlike the gateway's prefix test.
  const std::string agent = "Bearer " + agent_token;
  // [^/]+ matches one grant path segment, any value.
  sim.On("POST", "/device-agent/v1/devices/" + device_id_ + "/pi/[^/]+/compatibility",
         [report, agent](const RecordedRequest& r) {
           if (r.Header("Authorization") != agent) return SimResponse::Json(401, R"({"error":"invalid_token"})");
           return report->Next(r);
         });
}

PiGatewayService::~PiGatewayService() = default;

std::string PiGatewayService::CheckOf(const Value& body) {
  auto messages = body.find("messages");
  // Returns "" unless messages is a non-empty array whose first element is an object with string
  // content.
  if (messages == body.end() || !messages->is_array() || messages->empty()) return "";
  const Value& first = (*messages)[0];
  if (!first.is_object() || !first.contains("content") || !first["content"].is_string()) return "";
  auto it = Prompts().find(first["content"].get<std::string>());
  return it == Prompts().end() ? "" : it->second;
}

void PiGatewayService::Script(const std::string& check, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->scripted[check] = std::move(answer);
}

void PiGatewayService::Script(const std::string& check, SimResponse answer) {
  // Wraps the fixed answer so every later request of the check gets a copy of it.
  Script(check, [answer](const Value&) { return answer; });
}

SimResponse PiGatewayService::Completion(const Value& message) {
  return SimResponse::Json(
      200, Write(Value{{"id", "chatcmpl-sim"},
                       {"object", "chat.completion"},
                       {"choices", Value::array({Value{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}}));
}

SimResponse PiGatewayService::Text(const std::string& text) {
  return Completion(Value{{"role", "assistant"}, {"content", text}});
}

// Pieces {"a","b"} with done give two "data: " events, each holding one choice delta, and then
// "data: [DONE]", each event followed by a blank line.
SimResponse PiGatewayService::Stream(const std::vector<std::string>& pieces, bool done) {
  std::string body;
  for (const std::string& piece : pieces) {
    body += "data: " + Write(Value{{"choices", Value::array({Value{{"index", 0}, {"delta", {{"content", piece}}}}})}}) +
            "\n\n";
  }
  if (done) body += "data: [DONE]\n\n";
  SimResponse r;
  r.body = body;
  r.headers = {{"Content-Type", "text/event-stream"}};
  return r;
}

SimResponse PiGatewayService::Canned(const std::string& check, const Value& body) {
  if (check == "authentication") return Text("OK");
  if (check == "coding") return Text("```python\ndef add(a, b): return a + b\n```");
  if (check == "automatic_tools") {
    return Completion(Value{
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", Value::array({Value{{"id", "call_fixture_1"},
                                           {"type", "function"},
                                           {"function", {{"name", "olvenray_read_fixture"},
                                                         {"arguments", R"({"name":"olvenray-check"})"}}}}})}});
  }
  if (check == "tool_result") {
    // The answer quotes what the tool returned, as a model would.
    std::string result;
    // The last tool message wins. Without one, the reply is "The fixture reads ."
    for (const Value& m : body["messages"]) {
      if (m.is_object() && m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string()) {
        result = m["content"].get<std::string>();
      }
    }
    return Text("The fixture reads " + result + ".");
  }
  if (check == "streaming") return Stream({"olvenray-", "stream-check"});
  return SimResponse::Json(400, R"({"error":"unknown_request"})");
}

std::vector<RecordedRequest> PiGatewayService::GatewayRequests(const std::string& check) const {
  std::vector<RecordedRequest> out;
  // Bodies are parsed again to filter by check; an unparsable body is kept only when all requests
  // are asked for.
  for (RecordedRequest& r : sim_.RequestsTo(kGateway)) {
    auto body = base::json::ParseExact(r.body);
    if (check.empty() || (body.ok() && body->is_object() && CheckOf(*body) == check)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> PiGatewayService::Reports() const {
  // Uses the report route's own pattern, so reports for any grant are included.
  return sim_.RequestsTo("/device-agent/v1/devices/" + device_id_ + "/pi/[^/]+/compatibility");
}

}  // namespace testing_support
