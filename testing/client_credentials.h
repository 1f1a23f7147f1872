#pragma once
// The service's client-credential calls, played on a ServiceSim: token pairs
// per grant, renewal by refresh token ("/device-client/v1/refresh",
// "/team-client/v1/refresh") where each renewal id is answered once and the
// same answer is given again to a repeated renewal, and the compatibility
// object of a device grant ("/device-client/v1/compatibility").
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "testing/service_sim.h"

namespace testing_support {

class ClientCredentialService {
 public:
  // Registers the calls on sim, which must outlive this object.
  explicit ClientCredentialService(ServiceSim& sim);
  ~ClientCredentialService();

  struct Pair {
    std::string access;
    std::string refresh;
    std::string expiresAt;  // RFC 3339
  };
  // A new pair for the grant, the access token valid for `lifetime`
  // (device: "ol_client_"/"ol_refresh_"; team: "ol_team_"/"ol_team_refresh_").
  Pair Issue(const std::string& grant, bool team, std::chrono::seconds lifetime = std::chrono::hours(1));
  // The grant's current pair.
  Pair Current(const std::string& grant) const;
  // How long renewed access tokens are valid (default one hour).
  void SetRenewedLifetime(std::chrono::seconds lifetime);
  // How long each renewal answer is held back, after the renewal is made.
  void SetRefreshDelay(std::chrono::milliseconds delay);
  // Answers the next refresh request with this instead of renewing.
  void ScriptNextRefresh(SimResponse response);
  // The compatibility reply of a device grant, given to its access token.
  void SetCompatibility(const std::string& grant, base::json::Value reply);

  struct Renewal {
    std::string grant;
    std::string renewalID;
    bool replayed = false;  // a renewal id answered before
    bool scripted = false;  // answered by ScriptNextRefresh
  };
  // The refresh requests that carried a known refresh token.
  std::vector<Renewal> Renewals() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
