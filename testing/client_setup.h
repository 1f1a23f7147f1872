#pragma once
// The service's side of connecting a coding client to the model on a Mac,
// played on a ServiceSim for one device: the readiness preflight of each
// client ("/device-agent/v1/devices/{id}/{client}/preflight") and the
// exchange of a one-time setup code for a device grant
// (".../{client}/exchange"). Issued grants go to a ClientCredentialService,
// which then answers their renewal and compatibility requests.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/client_credentials.h"
#include "testing/service_sim.h"

namespace testing_support {

class ClientSetupService {
 public:
  // Registers the calls on sim; both must outlive this object. Requests
  // that do not carry the device's agent token are answered 401.
  ClientSetupService(ServiceSim& sim, ClientCredentialService& credentials, std::string device_id,
                     std::string agent_token);
  ~ClientSetupService();

  // A preflight reply {"version":1,"state":...,"message":...} (no message
  // when empty).
  static SimResponse Preflight(const std::string& state, const std::string& message = "");
  // The answers to a client's preflight requests, in order; the last one is
  // given again to every later request. Without any: "ready".
  void SetPreflight(const std::string& client, std::vector<SimResponse> answers);

  // A compatibility object this build accepts, for the model and client.
  static base::json::Value Compatibility(const std::string& model, const std::string& client_id = "claude_code",
                                         int64_t context = 32768);

  // A setup code the exchange accepts once, issuing a new grant for the
  // model and its compatibility object (which the grant's compatibility
  // requests then answer too).
  void AcceptCode(const std::string& code, const std::string& model, base::json::Value compatibility);
  // Answers the next exchange with this instead (nothing is issued).
  void ScriptNextExchange(SimResponse response);

  struct Issued {
    std::string client;
    std::string code;
    std::string grant;
    ClientCredentialService::Pair pair;
  };
  std::vector<Issued> IssuedGrants() const;
  // The requests a client's preflight got.
  std::vector<RecordedRequest> Preflights(const std::string& client) const;

 private:
  struct State;
  ServiceSim& sim_;
  std::shared_ptr<State> state_;
};

// The service's side of team setup, played on a ServiceSim: the exchange of
// a five-minute team setup code for a team grant ("/team-client/v1/exchange",
// with no credential of its own). Issued grants go to a
// ClientCredentialService, which then answers their renewals.
class TeamSetupService {
 public:
  // Registers the call on sim; both must outlive this object.
  TeamSetupService(ServiceSim& sim, ClientCredentialService& credentials);
  ~TeamSetupService();

  // A code the exchange accepts once, issued for the client ("claude_code",
  // "opencode", "pi") and the organisation's model; it issues the grant
  // given, or a new one. Unknown and spent codes are answered 403.
  void AcceptCode(const std::string& code, const std::string& client, const std::string& model,
                  const std::string& grant = "");
  // A code whose five minutes are over: answered 410.
  void ExpireCode(const std::string& code);
  // Answers the next exchange through this instead: it gets the reply the
  // service would have sent (nothing for a refusal) and returns the answer.
  // It runs on the sim's thread while the app waits for the answer.
  using Answer = std::function<SimResponse(const std::optional<base::json::Value>& reply)>;
  void ScriptNextExchange(Answer answer);
  // The reply of an accepted code as a 200 answer.
  static SimResponse Reply(const base::json::Value& reply);

  std::vector<ClientSetupService::Issued> IssuedGrants() const;
  std::vector<RecordedRequest> Exchanges() const;

 private:
  struct State;
  ServiceSim& sim_;
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
