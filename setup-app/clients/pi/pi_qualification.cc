/*
 * Runs the gateway half of the client's qualification and sends the compatibility report. The
 * constructor seeds every check the contract requires as "not_run". gateway() then runs five
 * checks in a fixed order through run(), and each check posts a chat-completions request with the
 * client's token. run() records "passed" or "failed" and turns any exception into the check's
 * failure message, so the first failing check stops the sequence. "tool_result" replays the call
 * that "automatic_tools" captured, so that order is required. reasonCode() and reportBody() read
 * the checks map and stage, and report() posts the body with the agent token.
 */
#include "setup-app/clients/pi/pi_qualification.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/bundle/bundle.h"
#include "setup-app/core/uuid.h"

namespace setupapp {

namespace {

using base::json::Value;

const char* const kGateway = "/device-client/v1/pi/chat/completions";
const char* const kFixtureTool = "olvenray_read_fixture";
const char* const kStreamWord = "olvenray-stream-check";
// gateway() sends the smaller of this and the contract's output limit: a contract output of 16384
// sends 256, and one of 100 sends 100.
constexpr int64_t kCheckOutputCap = 256;  // tokens of the first four checks
constexpr int64_t kStreamOutput = 128;    // tokens of the streamed check

// Never shown: the failing check's message replaces it.
struct PiCheckError : std::runtime_error {
  // Thrown by a check's lambda when the answer misses what it must contain; run() catches it as a
  // std::exception, so this text reaches only the logged cause.
  PiCheckError() : std::runtime_error("the answer does not meet the check's acceptance rule") {}
};

// The checks the Pi flow runs: the gateway's five and the workflow's four.
// A required check outside them (an older contract's "client_workflow" or
// "client_compaction") can never pass here, so it is reported as not run
// rather than as the reason the qualification failed.
const std::set<std::string> kPiFlowChecks = {
    "authentication", "coding", "automatic_tools", "tool_result", "streaming",
    "client_read",    "client_implemented",        "client_tested", "client_verified"};

// The value when it is an array whose elements are all objects.
const Value* ArrayOfObjects(const Value& v) {
  if (!v.is_array()) return nullptr;
  for (const Value& e : v) {
    if (!e.is_object()) return nullptr;
  }
  return &v;
}

using base::json::Member;

// The first element of object[key] when that is a non-empty array of objects.
const Value* FirstOf(const Value& object, const char* key) {
  const Value* v = Member(object, key);
  // ArrayOfObjects accepts an empty array (no element fails the test), so the emptiness test is
  // what keeps [0] from indexing past the end.
  if (v == nullptr || ArrayOfObjects(*v) == nullptr || v->empty()) return nullptr;
  return &(*v)[0];
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Value Message(const std::string& role, Value content) { return Value{{"role", role}, {"content", std::move(content)}}; }

// Both tool checks send this same single-function definition, whose one required argument is a
// string "name", so the second request describes the tool the model called in the first.
Value FixtureTool() {
  return Value{{"type", "function"},
               {"function",
                {{"name", kFixtureTool},
                 {"description", "Read a named fixture"},
                 {"parameters",
                  {{"type", "object"},
                   {"properties", {{"name", {{"type", "string"}}}}},
                   {"required", Value::array({"name"})}}}}}};
}

}  // namespace

// Underscores become spaces, so "automatic_tools" yields "Pi automatic tools verification failed.
// …".
std::string piCheckFailure(const std::string& check) {
  std::string shown = check;
  std::replace(shown.begin(), shown.end(), '_', ' ');
  return "Pi " + shown + " verification failed. Pi was not connected. Review the check in Olvenray.";
}

PiQualification::PiQualification(ClientContract contract, std::string device, std::string grant,
                                 std::string agentToken)
    : contract(std::move(contract)),
      device(std::move(device)),
      grant(std::move(grant)),
      agentToken(std::move(agentToken)),
      agentVersion(bundle::Bundle::Main().ShortVersion().value_or("unknown")) {
  // Only the contract's checks are seeded; a gateway check the contract does not list still gets
  // an entry once run() writes its outcome, and duplicate names collapse to one key.
  for (const std::string& check : this->contract.requiredChecks) checks[check] = "not_run";
}

void PiQualification::run(const std::string& check, const std::function<void()>& body) {
  // Set before the body runs, so after a sequence stops, stage names the last check that was
  // started; reasonCode falls back to it.
  stage = check;
  // Whatever failed underneath, the owner is told which check it was; the
  // log keeps the underlying failure.
  base::Error cause;
  try {
    body();
    checks[check] = "passed";
    return;
  } catch (const ClaudeSetupFailure& f) {
    // A ClaudeSetupFailure without an underlying error is logged through an error made from its
    // own message.
    cause = f.cause ? f.cause : base::NewError(f.message);
  } catch (const PlatformFailure& f) {
    cause = f.error;
  } catch (const std::exception& e) {
    cause = base::NewError(e.what());
  } catch (...) {
    // Even a throw that is not a std::exception fails the check instead of escaping unrecorded.
    cause = base::NewError("the check's acceptance rule was not met");
  }
  // The outcome is recorded before throwing, so a later report still lists this check as "failed".
  checks[check] = "failed";
  throw setupFailure(cause, piCheckFailure(check));
}

void PiQualification::gateway(const std::string& token, const std::string& model) {
  ClaudeTransport transport;
  // Copies the configured timeouts; report() builds its own transport the same way.
  transport.timeouts = this->transport;
  const int64_t maxTokens = std::min(contract.output, kCheckOutputCap);
  // Every gateway body gets the model and the capped max_tokens set here, overwriting any such
  // keys the caller put in.
  auto post = [&](Value body) {
    body["model"] = model;
    body["max_tokens"] = maxTokens;
    return transport.post(kGateway, token, body);
  };

  // Passes on any answer the transport accepts; the reply's content is not inspected.
  run("authentication", [&] { (void)post(Value{{"messages", Value::array({Message("user", "Reply OK.")})}}); });

  run("coding", [&] {
    const std::string text =
        piText(post(Value{{"messages", Value::array({Message("user", "Return only: def add(a, b): return a + b")})}}));
    // Both fragments may appear anywhere in the text, so an answer wrapped in a code fence or with
    // extra words still passes.
    if (!Contains(text, "def add(a, b):") || !Contains(text, "return a + b")) throw PiCheckError{};
  });

  // Outlives the lambdas: "tool_result" reads what "automatic_tools" stored. If that check fails,
  // run() throws, so "tool_result" never sees it empty.
  Value toolCall;
  run("automatic_tools", [&] {
    const Value answer = post(Value{{"tools", Value::array({FixtureTool()})},
                                    {"tool_choice", "auto"},
                                    {"messages", Value::array({Message(
                                                     "user", "Use olvenray_read_fixture for olvenray-check.")})}});
    // Walks choices[0].message.tool_calls[0].function.name; any missing or mistyped link leaves a
    // null pointer, which the name test below rejects.
    const Value* choice = FirstOf(answer, "choices");
    const Value* message = choice != nullptr ? Member(*choice, "message") : nullptr;
    const Value* call = message != nullptr && message->is_object() ? FirstOf(*message, "tool_calls") : nullptr;
    const Value* function = call != nullptr ? Member(*call, "function") : nullptr;
    const Value* name = function != nullptr && function->is_object() ? Member(*function, "name") : nullptr;
    if (name == nullptr || !name->is_string() || *name != kFixtureTool) throw PiCheckError{};
    // Keeps the whole call object, including its id and arguments, for the replay below.
    toolCall = *call;
  });

  run("tool_result", [&] {
    // A fresh value per run, so only an answer built on this tool result can contain it.
    const std::string nonce = newUUID(true);
    const Value* id = Member(toolCall, "id");
    // A call without a string id is answered with an empty tool_call_id rather than failing here.
    const std::string callID = id != nullptr && id->is_string() ? id->get<std::string>() : "";
    // The assistant turn has null content plus the model's own tool call, followed by a "tool"
    // message answering it; the reply must then repeat the nonce.
    Value assistant = Message("assistant", nullptr);
    assistant["tool_calls"] = Value::array({toolCall});
    const Value answer = post(Value{
        {"tools", Value::array({FixtureTool()})},
        {"messages", Value::array({Message("user", "Read the fixture."), std::move(assistant),
                                   Value{{"role", "tool"}, {"tool_call_id", callID}, {"content", nonce}}})}});
    if (!Contains(piText(answer), nonce)) throw PiCheckError{};
  });

  // Uses send, not the post lambda, so model and max_tokens are set directly and the stream's
  // token limit is not capped by the contract's output.
  run("streaming", [&] {
    const std::string stream =
        transport.send(kGateway, token,
                       Value{{"model", model},
                             {"max_tokens", kStreamOutput},
                             {"stream", true},
                             {"messages", Value::array({Message("user", "Reply exactly olvenray-stream-check")})}});
    // Requires the stream's closing "data: [DONE]" line as well as the expected word in the joined
    // delta pieces.
    if (!Contains(stream, "data: [DONE]") || !Contains(piStreamText(stream), kStreamWord)) throw PiCheckError{};
  });
}

// The map iterates by check name, so the alphabetically first "failed" check is reported. A
// "not_run" check outside kPiFlowChecks never blocks "none". For example, if all five gateway
// checks passed and "client_read" is still "not_run", the result is stage + "_failed", such as
// "streaming_failed".
std::string PiQualification::reasonCode() const {
  bool passed = true;
  for (const auto& [check, outcome] : checks) {
    if (outcome == "failed") return check + "_failed";
    if (outcome != "passed" && (outcome != "not_run" || kPiFlowChecks.count(check) != 0)) passed = false;
  }
  return passed ? "none" : stage + "_failed";
}

// The checks table is copied as it stands, so checks never run appear as "not_run" next to the
// passed and failed ones.
Value PiQualification::reportBody() const {
  Value table = Value::object();
  for (const auto& [check, outcome] : checks) table[check] = outcome;
  return Value{{"version", contract.version},         {"client_id", "pi"},
               {"client_version", clientVersion},     {"agent_version", agentVersion},
               {"plan_hash", contract.plan},          {"checks", std::move(table)},
               {"reason_code", reasonCode()}};
}

// The path puts the device and the grant into the URL, and authenticates with the agent token
// rather than the client's token.
void PiQualification::report() {
  ClaudeTransport transport;
  transport.timeouts = this->transport;
  (void)transport.post("/device-agent/v1/devices/" + device + "/pi/" + grant + "/compatibility", agentToken,
                       reportBody());
}

// Any missing or mistyped step in choices[0].message.content yields "", which the callers'
// Contains tests then reject.
std::string piText(const Value& answer) {
  const Value* choice = FirstOf(answer, "choices");
  if (choice == nullptr) return "";
  const Value* message = Member(*choice, "message");
  if (message == nullptr || !message->is_object()) return "";
  const Value* content = Member(*message, "content");
  return content != nullptr && content->is_string() ? content->get<std::string>() : "";
}

// Lines are split on '\n' only. A last line without a newline is still read, because end falls
// back to the stream's size.
std::string piStreamText(const std::string& stream) {
  // The words looked for are ASCII, and the JSON reader replaces invalid
  // UTF-8 inside strings, so the bytes are read as they came: decoding them
  // first would find the same lines and pieces.
  std::string joined;
  size_t begin = 0;
  while (begin < stream.size()) {
    size_t end = stream.find('\n', begin);
    if (end == std::string::npos) end = stream.size();
    const std::string_view line(stream.data() + begin, end - begin);
    begin = end + 1;
    // Lines without the "data: " prefix (blank lines, event names, comments) and the terminator
    // are skipped; substr(6) drops that prefix.
    if (line.rfind("data: ", 0) != 0 || line == "data: [DONE]") continue;
    auto event = base::json::ParseExact(line.substr(6));
    // An event that is not exact JSON is skipped, not treated as a failure; only the joined text
    // decides the check.
    if (!event.ok()) continue;
    const Value* choice = FirstOf(*event, "choices");
    const Value* delta = choice != nullptr ? Member(*choice, "delta") : nullptr;
    const Value* content = delta != nullptr && delta->is_object() ? Member(*delta, "content") : nullptr;
    // Pieces join in arrival order, so a word split across events, such as "olv" and "enray…", is
    // found whole.
    if (content != nullptr && content->is_string()) joined += content->get<std::string>();
  }
  return joined;
}

}  // namespace setupapp
