#pragma once
// The service's agent-setup API, played on a ServiceSim: creation of host
// intents ("/agent-setup/host-intents") and their actions
// (".../host-intents/{intent}/{action}"), scriptable per test: host lists,
// previews, installation states over time, assigned offers, cloud
// continuations, refusals.
//
// As the service does, it checks every action's proofs against the intent's
// creation: the verifier's SHA-256 must be the "verifier_hash" given then and
// "client_instance" the same text; otherwise, and for an intent it never
// created, it answers 403 {"error":"setup_unavailable"}.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/service_sim.h"

namespace testing_support {

class HostSetupService {
 public:
  // An action's answer made from its request: the intent and the body.
  using Answer = std::function<SimResponse(const std::string& intent, const base::json::Value& body)>;

  // Registers the calls on sim, which must outlive this object.
  explicit HostSetupService(ServiceSim& sim);
  ~HostSetupService();

  // The service's page of an intent at a stage ("authorize", "review",
  // "capacity"), in its production form.
  static std::string Page(const std::string& intent, const std::string& stage);
  static SimResponse Reply(const base::json::Value& object, int status = 200);
  // A refusal as the service words it: {"error": code}.
  static SimResponse Refusal(int status, const std::string& code);

  // The id the next creation hands out (then fresh random ones), and its
  // answer: by default 201 {"id", "authorization_url": its "authorize" page}.
  void QueueIntent(const std::string& id);
  void ScriptCreation(SimResponse answer);

  // The answers of an action (any intent), in order; the last is given again
  // to every later request. Without any: 200 {}.
  void Script(const std::string& action, std::vector<SimResponse> answers);
  void Script(const std::string& action, Answer answer);

  // Wire records of the host list.
  static base::json::Value Option(const std::string& digest, const std::string& demand, const std::string& model,
                                  int64_t concurrent = 2, int64_t queue = 4, bool eligible = true);
  static base::json::Value Host(const std::string& id, const std::string& name,
                                base::json::Value options = base::json::Value::array(), bool ready = true,
                                bool fresh = true);

  std::vector<std::string> Intents() const;  // created, in order
  std::vector<RecordedRequest> Creations() const;
  // Every request of an action, for any intent, in order.
  std::vector<RecordedRequest> Actions(const std::string& action) const;
  // Every action request, in order, as "action" words.
  std::vector<std::string> ActionLog() const;

 private:
  struct State;
  ServiceSim& sim_;
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
