/*
 * Plays the agent-setup intent API on a ServiceSim. A creation stores the intent's verifier hash
 * and client instance under a new id; each later action request is logged, checked against that
 * record and answered from a per-action queue of scripted answers. All of it lives in one State
 * behind a mutex, shared by both routes and the accessor methods, so tests can script and inspect
 * while requests run.
 */
#include "testing/host_setup.h"

#include <deque>
#include <map>
#include <mutex>

#include "base/crypto.h"

namespace testing_support {

namespace {

using base::json::Value;

const std::string kIntents = "/agent-setup/host-intents";

}  // namespace

// Held by shared pointer and captured by both routes, so the handlers the sim keeps stay valid
// after HostSetupService is destroyed.
struct HostSetupService::State {
  mutable std::mutex mu;
  std::deque<std::string> next_ids;
  std::deque<SimResponse> creation_answers;
  struct Intent {
    std::string verifier_hash, instance;
  };
  std::map<std::string, Intent> intents;
  std::vector<std::string> created;
  std::map<std::string, std::deque<Answer>> answers;  // action -> answers, the last kept
  std::vector<std::pair<std::string, RecordedRequest>> actions;
  std::vector<RecordedRequest> creations;

  SimResponse Create(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    // Logged before validation, so refused creations appear in Creations too.
    creations.push_back(r);
    auto body = base::json::ParseExact(r.body);
    if (!body.ok() || !body->is_object() || !(*body)["verifier_hash"].is_string() ||
        !(*body)["client_instance"].is_string()) {
      return Refusal(400, "invalid_request");
    }
    // Queued ids are used first, in order, then random UUIDs.
    std::string id = next_ids.empty() ? base::NewUUID().value() : next_ids.front();
    if (!next_ids.empty()) next_ids.pop_front();
    // Stored even when a scripted creation answer is returned, so later actions can still prove
    // themselves against this intent.
    intents[id] = {(*body)["verifier_hash"].get<std::string>(), (*body)["client_instance"].get<std::string>()};
    created.push_back(id);
    if (!creation_answers.empty()) {
      SimResponse answer = creation_answers.front();
      creation_answers.pop_front();
      return answer;
    }
    return Reply(Value{{"id", id}, {"authorization_url", Page(id, "authorize")}}, 201);
  }

  SimResponse Act(const RecordedRequest& r) {
    // For ".../host-intents/abc/hosts" the rest is "abc/hosts", the intent "abc" and the action
    // "hosts".
    const std::string rest = r.path.substr(kIntents.size() + 1);
    const size_t slash = rest.find('/');
    const std::string intent = rest.substr(0, slash);
    const std::string action = rest.substr(slash + 1);
    Answer answer;
    Value body;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Logged before the checks, so refused actions appear in Actions and ActionLog.
      actions.push_back({action, r});
      auto parsed = base::json::ParseExact(r.body);
      auto known = intents.find(intent);
      // client_instance is compared as a JSON value, so a non-string value or any other text
      // fails.
      if (!parsed.ok() || !parsed->is_object() || known == intents.end() || !(*parsed)["verifier"].is_string() ||
          base::Sha256Hex((*parsed)["verifier"].get<std::string>()) != known->second.verifier_hash ||
          (*parsed)["client_instance"] != known->second.instance) {
        return Refusal(403, "setup_unavailable");
      }
      body = std::move(*parsed);
      auto& queue = answers[action];
      if (queue.empty()) return Reply(Value::object());
      answer = queue.front();
      // The front is popped only while others remain, so the last answer repeats for every later
      // request.
      if (queue.size() > 1) queue.pop_front();
    }
    // Runs after the lock is released, so an Answer may call this service's methods, which take
    // the same mutex, without deadlocking.
    return answer(intent, body);
  }
};

HostSetupService::HostSetupService(ServiceSim& sim) : sim_(sim), state_(std::make_shared<State>()) {
  auto state = state_;
  sim.On("POST", kIntents, [state](const RecordedRequest& r) { return state->Create(r); });
  sim.On("POST", kIntents + "/[^/]+/[^/]+", [state](const RecordedRequest& r) { return state->Act(r); });
}

HostSetupService::~HostSetupService() = default;

std::string HostSetupService::Page(const std::string& intent, const std::string& stage) {
  return "https://" + ServiceHost() + kIntents + "/" + intent + "/" + stage;
}

SimResponse HostSetupService::Reply(const Value& object, int status) {
  return SimResponse::Json(status, base::json::Write(object).value());
}

SimResponse HostSetupService::Refusal(int status, const std::string& code) {
  return Reply(Value{{"error", code}}, status);
}

void HostSetupService::QueueIntent(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->next_ids.push_back(id);
}

void HostSetupService::ScriptCreation(SimResponse answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->creation_answers.push_back(std::move(answer));
}

void HostSetupService::Script(const std::string& action, std::vector<SimResponse> answers) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& queue = state_->answers[action];
  // Replaces the action's earlier answers; an empty list brings back the default 200 {}.
  queue.clear();
  for (SimResponse& a : answers) queue.push_back([a](const std::string&, const Value&) { return a; });
}

void HostSetupService::Script(const std::string& action, Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A single answer is never popped, so it serves every request of the action.
  state_->answers[action] = {std::move(answer)};
}

Value HostSetupService::Option(const std::string& digest, const std::string& demand, const std::string& model,
                               int64_t concurrent, int64_t queue, bool eligible) {
  return Value{{"eligible", eligible},       {"configuration_digest", digest}, {"demand_id", demand},
               {"model", model},             {"concurrent_requests", concurrent}, {"queue_limit", queue}};
}

Value HostSetupService::Host(const std::string& id, const std::string& name, Value options, bool ready, bool fresh) {
  return Value{{"id", id}, {"display_name", name}, {"options", std::move(options)}, {"ready", ready},
               {"assessment_fresh", fresh}};
}

std::vector<std::string> HostSetupService::Intents() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->created;
}

std::vector<RecordedRequest> HostSetupService::Creations() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->creations;
}

std::vector<RecordedRequest> HostSetupService::Actions(const std::string& action) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& [a, r] : state_->actions) {
    if (a == action) out.push_back(r);
  }
  return out;
}

std::vector<std::string> HostSetupService::ActionLog() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& [a, r] : state_->actions) out.push_back(a);
  return out;
}

}  // namespace testing_support
